#pragma once
// The endpoints a stream or listing test runs on, behind the enumerator seam.
// Each endpoint has an audio client of its own, of the endpoint's flow, as
// IMMDevice::Activate hands out on Windows; the enumerator lists the outputs
// and inputs in the order given and finds each by id. The first output and
// the first input are the defaults until set_default says otherwise.
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_audio_client.h"
#include "fakes/fake_devices.h"

struct FakeEndpointSpec {
    std::u16string id;
    EDataFlow flow;
    std::u16string friendly_name;
};

class FakeEndpoints {
public:
    // An output "{out}", a second output "{other}" and an input "{in}".
    FakeEndpoints();
    explicit FakeEndpoints(const std::vector<FakeEndpointSpec>& endpoints);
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

private:
    struct Endpoint {
        Endpoint(const FakeEndpointSpec& spec);
        FakeAudioClient client;
        FakeDevice device;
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
