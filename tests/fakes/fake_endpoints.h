#pragma once
// The endpoints a stream or listing test runs on, behind the enumerator seam.
// Each endpoint has an audio client of its own, of the endpoint's flow, as
// IMMDevice::Activate hands out on Windows; the enumerator lists the outputs
// and inputs in the order given and finds each by id. The first output and
// the first input are the defaults until set_default says otherwise. A test
// may put a client of its own on an endpoint, or have the endpoint hand out a
// fresh client for each activation.
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_audio_client.h"
#include "fakes/fake_devices.h"

struct FakeEndpointInfo {
    std::u16string id;
    EDataFlow flow;
    std::u16string friendly_name;
};

class FakeEndpoints {
public:
    // An output "{out}", a second output "{other}" and an input "{in}".
    FakeEndpoints();
    explicit FakeEndpoints(const std::vector<FakeEndpointInfo>& endpoints);
    FakeEndpoints(const FakeEndpoints&) = delete;
    FakeEndpoints& operator=(const FakeEndpoints&) = delete;

    FakeDevice& device(std::u16string_view id);
    FakeAudioClient& client(std::u16string_view id);
    // The first output and the first input given, with their clients.
    FakeDevice& output();
    FakeDevice& input();
    FakeAudioClient& output_client();
    FakeAudioClient& input_client();
    // Every client's, before the streams open.
    void set_mix_format(const WAVEFORMATEXTENSIBLE& format);
    // Every client's engine (FakeAudioClient::run_engine).
    void run_engines(std::chrono::milliseconds period, const FakeAudioClient::PeriodHook& on_period = {});

    // The endpoint's activations hand out client (such as a test's subclass)
    // in place of the endpoint's own, which client(id) still names. client
    // must outlive every stream opened on the endpoint.
    void use_client(std::u16string_view id, FakeAudioClient& client);
    // Each later activation of the endpoint's audio client hands out a client
    // of its own, made by make with the number made before it, as for an
    // endpoint many streams play to at once. The rig keeps them until it goes.
    using ClientMaker = std::function<std::unique_ptr<FakeAudioClient>(size_t made_before)>;
    void make_client_per_activation(std::u16string_view id, ClientMaker make);
    // The clients make_client_per_activation made so far, in the order made.
    size_t made_clients(std::u16string_view id);
    FakeAudioClient& made_client(std::u16string_view id, size_t index);

    // Makes the endpoint the default output and delivers the notifications
    // Windows sends for it (FakeDeviceEnumerator::switch_default_output); the
    // number of registered clients told of the console default.
    size_t switch_default_output(std::u16string_view id);

private:
    // A device that can make a client per activation.
    class EndpointDevice : public FakeDevice {
    public:
        using FakeDevice::FakeDevice;
        void make_client_per_activation(ClientMaker make);
        size_t made_clients();
        FakeAudioClient& made_client(size_t index);
        HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** out) override;

    private:
        // Held from making a client to handing it out, so that activations
        // at once each get their own.
        std::mutex activation_lock_;
        ClientMaker make_;
        std::deque<std::unique_ptr<FakeAudioClient>> made_;
    };
    struct Endpoint {
        Endpoint(const FakeEndpointInfo& info);
        FakeAudioClient client;
        EndpointDevice device;
    };
    Endpoint& find(std::u16string_view id);
    Endpoint& first(EDataFlow flow);
    // Before the collections and the enumerator, so it outlives them.
    std::deque<Endpoint> endpoints_;

public:
    FakeDeviceCollection outputs{"outputs"};
    FakeDeviceCollection inputs{"inputs"};
    FakeDeviceEnumerator enumerator;
    ScopedFakeEnumerator scope{&enumerator};
};
