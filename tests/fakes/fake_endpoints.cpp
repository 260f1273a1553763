/*
 * Builds a ready-wired set of audio endpoints, each a fake device paired with a fake audio client,
 * and hangs them on one enumerator through an output and an input collection. Tests pick an
 * endpoint by id or take the first of a flow, then script its device or client. Activating a
 * device for IAudioClient gives its paired client, unless a test puts another in its place or has
 * a new one made for each activation.
 */
#include "fakes/fake_endpoints.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {
std::string narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }
}  // namespace

void FakeEndpoints::EndpointDevice::make_client_per_activation(ClientMaker make) {
    std::lock_guard guard(activation_lock_);
    make_ = std::move(make);
}

size_t FakeEndpoints::EndpointDevice::made_clients() {
    std::lock_guard guard(activation_lock_);
    return made_.size();
}

FakeAudioClient& FakeEndpoints::EndpointDevice::made_client(size_t index) {
    std::lock_guard guard(activation_lock_);
    if (index >= made_.size()) {
        // A reference must be returned and there is none to give, so the test program stops here
        // after recording the reason.
        ADD_FAILURE() << "the endpoint made no client " << index;
        std::abort();
    }
    return *made_[index];
}

HRESULT FakeEndpoints::EndpointDevice::Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** out) {
    // Held until the base call returns, so a second activation cannot replace the new client
    // before this one has looked it up.
    std::lock_guard guard(activation_lock_);
    if (make_ && IsEqualIID(iid, __uuidof(IAudioClient))) {
        // make_ gets the number of clients made so far: 0 for the first, 1 for the next. This
        // comes before the activate script, so an activation scripted to fail still makes and
        // counts a client.
        FakeAudioClient& client = *made_.emplace_back(make_(made_.size()));
        client.endpoint_flow = static_cast<EDataFlow>(data_flow);
        set_activation(iid, static_cast<IAudioClient*>(&client));
    }
    return FakeDevice::Activate(iid, context, params, out);
}

FakeEndpoints::Endpoint::Endpoint(const FakeEndpointInfo& info)
    : client("audio client of " + narrow(info.id)), device(info.id, info.flow, info.friendly_name) {
    client.endpoint_flow = info.flow;
    device.set_activation(__uuidof(IAudioClient), static_cast<IAudioClient*>(&client));
}

FakeEndpoints::FakeEndpoints()
    : FakeEndpoints({{u"{out}", eRender, u"Alto-falantes"},
                     {u"{other}", eRender, u"Fones"},
                     {u"{in}", eCapture, u"Microfone"}}) {}

FakeEndpoints::FakeEndpoints(const std::vector<FakeEndpointInfo>& endpoints) {
    for (const FakeEndpointInfo& info : endpoints) {
        // The collections and activations keep plain pointers into endpoints_, so its elements
        // must not move as it grows.
        Endpoint& endpoint = endpoints_.emplace_back(info);
        (info.flow == eRender ? outputs : inputs).devices.push_back(&endpoint.device);
    }
    enumerator.outputs = &outputs;
    enumerator.inputs = &inputs;
    // The first endpoint of each flow becomes the default, {out} and {in} in the standard set. A
    // flow without endpoints keeps none, and asking for its default gives kFakeNotFound.
    if (!outputs.devices.empty()) enumerator.set_default(eRender, outputs.devices.front());
    if (!inputs.devices.empty()) enumerator.set_default(eCapture, inputs.devices.front());
}

FakeEndpoints::Endpoint& FakeEndpoints::find(std::u16string_view id) {
    for (Endpoint& endpoint : endpoints_) {
        if (endpoint.device.id == id) return endpoint;
    }
    ADD_FAILURE() << "the rig has no endpoint " << narrow(id);
    std::abort();
}

FakeEndpoints::Endpoint& FakeEndpoints::first(EDataFlow flow) {
    for (Endpoint& endpoint : endpoints_) {
        // Compares the value a test can change: with data_flow of {out} set to something illegal,
        // output() returns {other}, while {out} stays in the outputs collection.
        if (endpoint.device.data_flow == flow) return endpoint;
    }
    ADD_FAILURE() << "the rig has no endpoint of flow " << flow;
    std::abort();
}

FakeDevice& FakeEndpoints::device(std::u16string_view id) { return find(id).device; }
FakeAudioClient& FakeEndpoints::client(std::u16string_view id) { return find(id).client; }
FakeDevice& FakeEndpoints::output() { return first(eRender).device; }
FakeDevice& FakeEndpoints::input() { return first(eCapture).device; }
FakeAudioClient& FakeEndpoints::output_client() { return first(eRender).client; }
FakeAudioClient& FakeEndpoints::input_client() { return first(eCapture).client; }

void FakeEndpoints::set_mix_format(const WAVEFORMATEXTENSIBLE& format) {
    // Reaches the paired clients only, not those from use_client or a maker.
    for (Endpoint& endpoint : endpoints_) endpoint.client.set_mix_format(format);
}

void FakeEndpoints::run_engines(std::chrono::milliseconds period, const FakeAudioClient::PeriodHook& on_period) {
    for (Endpoint& endpoint : endpoints_) endpoint.client.run_engine(period, on_period);
}

void FakeEndpoints::use_client(std::u16string_view id, FakeAudioClient& client) {
    // Replaces just what activation hands out; client(id) still returns the paired client.
    find(id).device.set_activation(__uuidof(IAudioClient), static_cast<IAudioClient*>(&client));
}

void FakeEndpoints::make_client_per_activation(std::u16string_view id, ClientMaker make) {
    find(id).device.make_client_per_activation(std::move(make));
}

size_t FakeEndpoints::made_clients(std::u16string_view id) { return find(id).device.made_clients(); }

FakeAudioClient& FakeEndpoints::made_client(std::u16string_view id, size_t index) {
    return find(id).device.made_client(index);
}

size_t FakeEndpoints::switch_default_output(std::u16string_view id) {
    return enumerator.switch_default_output(&device(id));
}
