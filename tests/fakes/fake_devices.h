#pragma once
// Fake MMDevice objects: enumerator, collection, device (with IMMEndpoint) and
// property store. Every method can be scripted through its MethodScript; the
// fakes live on the test's stack and are wired together by plain pointers.
#include <windows.h>
#include <mmdeviceapi.h>
#include <propsys.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_com.h"

class FakeDevice;

class FakePropertyStore : public FakeUnknown<IPropertyStore> {
public:
    explicit FakePropertyStore(std::string name) : FakeUnknown(std::move(name)) {}

    // The friendly name handed out as VT_LPWSTR (may hold an unpaired surrogate).
    std::u16string friendly_name;
    // VT_EMPTY instead of a text, as for a property that is not set.
    bool friendly_name_missing = false;
    MethodScript get_value, get_count, get_at, set_value, commit;

    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override;
    HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override;
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override;
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT value) override;
    HRESULT STDMETHODCALLTYPE Commit() override;
};

class FakeDevice : public FakeUnknown<IMMDevice, IMMEndpoint> {
public:
    FakeDevice(std::u16string id, EDataFlow flow, std::u16string friendly_name);

    std::u16string id;
    // What GetDataFlow reports; any int, so that an illegal value can be scripted.
    int data_flow;
    FakePropertyStore store;

    MethodScript activate, open_property_store, get_id, get_state, get_data_flow;
    // The last Activate call's arguments.
    IID activated_iid{};
    DWORD activated_context = 0;
    bool activated_with_params = false;
    DWORD opened_store_access = 0;

    // Activate for iid hands out object->QueryInterface(iid).
    void set_activation(REFIID iid, IUnknown* object);
    // Activate for iid hands out a new object from make() each time (as
    // Windows hands out a new session manager for every activation).
    void set_activation_maker(REFIID iid, std::function<IUnknown*()> make);

    // IMMDevice
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** out) override;
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** store) override;
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override;
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override;
    // IMMEndpoint
    HRESULT STDMETHODCALLTYPE GetDataFlow(EDataFlow* flow) override;

private:
    std::mutex lock_;
    std::vector<std::pair<IID, IUnknown*>> activations_;
    std::vector<std::pair<IID, std::function<IUnknown*()>>> makers_;
};

class FakeDeviceCollection : public FakeUnknown<IMMDeviceCollection> {
public:
    explicit FakeDeviceCollection(std::string name, std::vector<FakeDevice*> devices = {})
        : FakeUnknown(std::move(name)), devices(std::move(devices)) {}

    std::vector<FakeDevice*> devices;
    MethodScript get_count;
    // Item at index fails (or yields nothing) as scripted here; others succeed.
    std::map<UINT, MethodScript> item_at;

    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override;
};

class FakeDeviceEnumerator : public FakeUnknown<IMMDeviceEnumerator> {
public:
    explicit FakeDeviceEnumerator(std::string name = "enumerator") : FakeUnknown(std::move(name)) {}

    // What EnumAudioEndpoints hands out per flow (null: E_NOTFOUND).
    FakeDeviceCollection* outputs = nullptr;
    FakeDeviceCollection* inputs = nullptr;
    MethodScript enum_audio_endpoints, get_default_audio_endpoint, get_device, register_callback,
        unregister_callback;

    // The default endpoint per flow; null means none (E_NOTFOUND). Safe to
    // change while a worker calls GetDefaultAudioEndpoint.
    void set_default(EDataFlow flow, FakeDevice* device);
    // GetDevice finds these and every device of the two collections by id.
    void add_device(FakeDevice* device);

    // Arguments seen, for checks.
    struct DefaultRequest {
        EDataFlow flow;
        ERole role;
    };
    std::vector<DefaultRequest> default_requests() const;
    std::vector<std::u16string> get_device_requests() const;
    DWORD last_state_mask = 0;

    // Endpoint notifications. As Microsoft documents, registration neither
    // adds nor releases a reference: the registered client must keep itself
    // alive. As Wine does, a delivery holds the lock that registration and
    // unregistration take, so an unregistration waits for a callback in
    // progress, and a callback that blocked would hold them up.
    size_t registered_clients() const;
    // Calls OnDefaultDeviceChanged(flow, role, id) on every registered client
    // from a thread of its own, as Windows does, and returns once it is done;
    // the number of clients called.
    size_t deliver_default_change(EDataFlow flow, ERole role, const std::u16string& id);
    // set_default, then the notifications Windows sends for a new default
    // output: the console, multimedia and communications roles. Returns the
    // number of clients told of the console default.
    size_t switch_default_output(FakeDevice* device);
    // Calls OnDeviceStateChanged(id, state) on every registered client from
    // a thread of its own, as Windows does when an endpoint is unplugged,
    // disabled or comes back; the number of clients called.
    size_t deliver_state_change(const std::u16string& id, DWORD state);
    // Runs at the start of every UnregisterEndpointNotificationCallback,
    // outside the fake's locks: a callback delivered from here is one that
    // comes while the client is on its way out.
    std::function<void()> before_unregister;

    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** devices) override;
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) override;
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override;
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient* client) override;
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override;

private:
    mutable std::mutex lock_;
    FakeDevice* default_render_ = nullptr;
    FakeDevice* default_capture_ = nullptr;
    std::vector<FakeDevice*> extra_devices_;
    std::vector<DefaultRequest> default_requests_;
    std::vector<std::u16string> get_device_requests_;
    mutable std::mutex notification_lock_;
    std::vector<IMMNotificationClient*> notification_clients_;
};

// Makes the library's enumerator creation hand out the fake for the guard's
// lifetime (through ScopedEntryPoints); creation can be scripted to fail or
// to succeed without an object. Only one may be alive at a time.
class ScopedFakeEnumerator {
public:
    explicit ScopedFakeEnumerator(FakeDeviceEnumerator* enumerator);
    ~ScopedFakeEnumerator();
    ScopedFakeEnumerator(const ScopedFakeEnumerator&) = delete;
    ScopedFakeEnumerator& operator=(const ScopedFakeEnumerator&) = delete;

    MethodScript creation;

private:
    struct Installed;
    Installed* installed_;
};

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND), which Windows gives for an unknown id.
inline constexpr HRESULT kFakeNotFound = static_cast<HRESULT>(0x80070490);
