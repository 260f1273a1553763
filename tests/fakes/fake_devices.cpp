/*
 * Plays the Windows audio device API in memory, with outcomes a MethodScript can change. A
 * ScopedFakeEnumerator swaps the library's creation function for one that hands out the test's
 * enumerator; from there a device is reached by flow, by id or through a collection, and leads on
 * to its property store or to the object a test set for activation. The enumerator guards its
 * defaults and request logs with one mutex and its notification clients with another, so a client
 * may ask for the default device from inside a notification.
 */
#include "fakes/fake_devices.h"

// Defines PKEY_Device_FriendlyName in this file.
#include <initguid.h>
#include <functiondiscoverykeys_devpkey.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstring>

#include "windows/entry_points_win.h"

// --- FakePropertyStore ---

HRESULT FakePropertyStore::GetCount(DWORD* count) { return get_count.answer_value(count, 1); }

// The script runs before the index check, so a call with a bad index is counted too. Index 0 is
// the only valid one, matching the count of 1 from GetCount.
HRESULT FakePropertyStore::GetAt(DWORD index, PROPERTYKEY* key) {
    if (key == nullptr) return E_POINTER;
    const MethodScript::Outcome outcome = get_at.next();
    if (outcome.failed()) return outcome.hr;
    if (index != 0) return E_INVALIDARG;
    *key = PKEY_Device_FriendlyName;
    return S_OK;
}

HRESULT FakePropertyStore::GetValue(REFPROPERTYKEY key, PROPVARIANT* value) {
    if (value == nullptr) return E_POINTER;
    // Initialising comes before the script, so a failed call leaves VT_EMPTY and the caller can
    // run PropVariantClear whatever the result.
    PropVariantInit(value);
    const MethodScript::Outcome outcome = get_value.next();
    if (outcome.failed()) return outcome.hr;
    if (outcome.without_object || friendly_name_missing) return S_OK;  // VT_EMPTY
    if (!IsEqualPropertyKey(key, PKEY_Device_FriendlyName)) return S_OK;
    value->vt = VT_LPWSTR;
    value->pwszVal = co_task_copy(friendly_name);
    return value->pwszVal ? S_OK : E_OUTOFMEMORY;
}

// A store opened for reading refuses writes unless scripted otherwise.
HRESULT FakePropertyStore::SetValue(REFPROPERTYKEY, REFPROPVARIANT) {
    // Scripting fail(S_OK) sets without_object, and the write then reports S_OK though nothing is
    // stored. A success code from succeed_with sets neither flag, so the answer stays
    // STG_E_ACCESSDENIED.
    const MethodScript::Outcome outcome = set_value.next();
    return outcome.failed() || outcome.without_object ? outcome.hr : STG_E_ACCESSDENIED;
}

HRESULT FakePropertyStore::Commit() {
    const MethodScript::Outcome outcome = commit.next();
    return outcome.failed() || outcome.without_object ? outcome.hr : STG_E_ACCESSDENIED;
}

// --- FakeDevice ---

FakeDevice::FakeDevice(std::u16string id_text, EDataFlow flow, std::u16string friendly_name)
    : FakeUnknown("device " + std::string(id_text.begin(), id_text.end())),
      id(std::move(id_text)),
      data_flow(flow),
      store("property store of " + name()) {
    store.friendly_name = std::move(friendly_name);
}

// Keeps one entry per iid, so a second call replaces the object. The pointer is stored without a
// reference; a null one makes Activate answer E_NOINTERFACE unless a maker is set for that iid.
void FakeDevice::set_activation(REFIID iid, IUnknown* object) {
    std::lock_guard guard(lock_);
    for (auto& [known, target] : activations_) {
        if (IsEqualIID(known, iid)) {
            target = object;
            return;
        }
    }
    activations_.push_back({iid, object});
}

void FakeDevice::set_activation_maker(REFIID iid, std::function<IUnknown*()> make) {
    std::lock_guard guard(lock_);
    makers_.push_back({iid, std::move(make)});
}

HRESULT FakeDevice::Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    IUnknown* target = nullptr;
    std::function<IUnknown*()> make;
    {
        // The arguments are recorded before the script is asked, so a test can check them after a
        // failing call too. The maker is copied out and runs after the lock is released, so it may
        // itself call set_activation on this device.
        std::lock_guard guard(lock_);
        activated_iid = iid;
        activated_context = context;
        activated_with_params = params != nullptr;
        for (auto& [known, object] : activations_) {
            if (IsEqualIID(known, iid)) target = object;
        }
        for (auto& [known, maker] : makers_) {
            if (IsEqualIID(known, iid)) make = maker;
        }
    }
    const MethodScript::Outcome outcome = activate.next();
    if (outcome.failed()) return outcome.hr;
    if (outcome.without_object) return S_OK;
    // A maker wins over an object set for the same iid, and among several makers the last one
    // added wins.
    if (make) target = make();
    if (target == nullptr) return E_NOINTERFACE;
    // QueryInterface takes the caller's reference. When the target is a fake, this is a further
    // call in a CallSweep: if activate was call 3 and nothing came between, the query is call 4.
    return target->QueryInterface(iid, out);
}

HRESULT FakeDevice::OpenPropertyStore(DWORD access, IPropertyStore** out) {
    opened_store_access = access;
    return open_property_store.answer<IPropertyStore>(out, &store);
}

HRESULT FakeDevice::GetId(LPWSTR* out) {
    return get_id.answer_text(out, id);
}

HRESULT FakeDevice::GetState(DWORD* state) { return get_state.answer_value(state, DEVICE_STATE_ACTIVE); }

HRESULT FakeDevice::GetDataFlow(EDataFlow* flow) { return get_data_flow.answer_value(flow, static_cast<EDataFlow>(data_flow)); }

// --- FakeDeviceCollection ---

HRESULT FakeDeviceCollection::GetCount(UINT* count) { return get_count.answer_value(count, static_cast<UINT>(devices.size())); }

HRESULT FakeDeviceCollection::Item(UINT index, IMMDevice** device) {
    FakeDevice* fake = index < devices.size() ? devices[index] : nullptr;
    auto scripted = item_at.find(index);
    if (scripted != item_at.end()) return scripted->second.answer<IMMDevice>(device, fake, E_INVALIDARG);
    // A fresh script succeeds by itself, but the call still goes through next(), so the COM check
    // and a CallSweep also cover items without a script of their own.
    MethodScript plain;
    return plain.answer<IMMDevice>(device, fake, E_INVALIDARG);
}

// --- FakeDeviceEnumerator ---

void FakeDeviceEnumerator::set_default(EDataFlow flow, FakeDevice* device) {
    std::lock_guard guard(lock_);
    (flow == eRender ? default_render_ : default_capture_) = device;
}

void FakeDeviceEnumerator::add_device(FakeDevice* device) {
    std::lock_guard guard(lock_);
    extra_devices_.push_back(device);
}

std::vector<FakeDeviceEnumerator::DefaultRequest> FakeDeviceEnumerator::default_requests() const {
    std::lock_guard guard(lock_);
    return default_requests_;
}

std::vector<std::u16string> FakeDeviceEnumerator::get_device_requests() const {
    std::lock_guard guard(lock_);
    return get_device_requests_;
}

size_t FakeDeviceEnumerator::registered_clients() const {
    std::lock_guard guard(notification_lock_);
    return notification_clients_.size();
}

size_t FakeDeviceEnumerator::deliver_default_change(EDataFlow flow, ERole role, const std::u16string& id) {
    size_t called = 0;
    // The lock is taken on the new thread, and the join makes the count complete before it is
    // read. A client must not register or unregister from inside the callback, as that would lock
    // the same non-recursive mutex again.
    std::thread([&] {
        std::lock_guard guard(notification_lock_);
        for (IMMNotificationClient* client : notification_clients_) {
            client->OnDefaultDeviceChanged(flow, role, reinterpret_cast<LPCWSTR>(id.c_str()));
            ++called;
        }
    }).join();
    return called;
}

size_t FakeDeviceEnumerator::deliver_state_change(const std::u16string& id, DWORD state) {
    size_t called = 0;
    std::thread([&] {
        std::lock_guard guard(notification_lock_);
        for (IMMNotificationClient* client : notification_clients_) {
            client->OnDeviceStateChanged(reinterpret_cast<LPCWSTR>(id.c_str()), state);
            ++called;
        }
    }).join();
    return called;
}

size_t FakeDeviceEnumerator::switch_default_output(FakeDevice* device) {
    // The default changes before any client is told, so one that asks for it from its callback
    // gets the new device. A null device is reported with an empty id, not a null one.
    set_default(eRender, device);
    const std::u16string id = device ? device->id : std::u16string();
    // The count of the console report, the one a following stream acts on: a
    // stream it ended may have unregistered before the later roles' reports.
    size_t told = 0;
    for (ERole role : {eConsole, eMultimedia, eCommunications}) {
        const size_t called = deliver_default_change(eRender, role, id);
        if (role == eConsole) told = called;
    }
    return told;
}

HRESULT FakeDeviceEnumerator::EnumAudioEndpoints(EDataFlow flow, DWORD mask, IMMDeviceCollection** devices) {
    last_state_mask = mask;
    // Any other flow, such as eAll, finds no collection and gets kFakeNotFound. The mask is
    // recorded but filters nothing.
    FakeDeviceCollection* collection = flow == eRender ? outputs : flow == eCapture ? inputs : nullptr;
    return enum_audio_endpoints.answer<IMMDeviceCollection>(devices, collection, kFakeNotFound);
}

HRESULT FakeDeviceEnumerator::GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** device) {
    FakeDevice* fake = nullptr;
    {
        std::lock_guard guard(lock_);
        default_requests_.push_back({flow, role});
        fake = flow == eRender ? default_render_ : flow == eCapture ? default_capture_ : nullptr;
        // The reference is taken under the lock, so a concurrent set_default cannot race it.
        if (fake) fake->AddRef();
    }
    // On success answer takes a reference of its own for the caller, so the temporary one is given
    // back either way: the call adds one reference or none.
    const HRESULT hr = get_default_audio_endpoint.answer<IMMDevice>(device, fake, kFakeNotFound);
    if (fake) fake->Release();
    return hr;
}

HRESULT FakeDeviceEnumerator::GetDevice(LPCWSTR id, IMMDevice** device) {
    const std::u16string wanted = id ? std::u16string(reinterpret_cast<const char16_t*>(id)) : std::u16string();
    FakeDevice* found = nullptr;
    {
        std::lock_guard guard(lock_);
        get_device_requests_.push_back(wanted);
        std::vector<FakeDevice*> all = extra_devices_;
        for (FakeDeviceCollection* collection : {outputs, inputs}) {
            if (collection) all.insert(all.end(), collection->devices.begin(), collection->devices.end());
        }
        // The search runs on past a match, so among duplicate ids the last wins, in the order
        // added devices, outputs, inputs.
        for (FakeDevice* candidate : all) {
            if (candidate->id == wanted) found = candidate;
        }
    }
    return get_device.answer<IMMDevice>(device, found, kFakeNotFound);
}

HRESULT FakeDeviceEnumerator::RegisterEndpointNotificationCallback(IMMNotificationClient* client) {
    if (client == nullptr) return E_POINTER;
    const MethodScript::Outcome outcome = register_callback.next();
    if (outcome.failed()) return outcome.hr;
    std::lock_guard guard(notification_lock_);
    // Duplicates are kept: a client registered twice is called twice per delivery and needs two
    // unregistrations.
    notification_clients_.push_back(client);
    return S_OK;
}

HRESULT FakeDeviceEnumerator::UnregisterEndpointNotificationCallback(IMMNotificationClient* client) {
    if (client == nullptr) return E_POINTER;
    // Runs before notification_lock_ is taken, so the hook can deliver a change without a
    // deadlock, and before the script, so it also runs for a call that then fails and leaves the
    // client registered.
    if (before_unregister) before_unregister();
    const MethodScript::Outcome outcome = unregister_callback.next();
    if (outcome.failed()) return outcome.hr;
    std::lock_guard guard(notification_lock_);
    const auto found = std::find(notification_clients_.begin(), notification_clients_.end(), client);
    if (found == notification_clients_.end()) return E_NOTFOUND;
    notification_clients_.erase(found);
    return S_OK;
}

// --- ScopedFakeEnumerator ---

namespace {
// The creation entry is a plain function with no context argument, so it finds the guard and the
// enumerator through these process-wide pointers.
std::atomic<ScopedFakeEnumerator*> installed_guard{nullptr};
std::atomic<FakeDeviceEnumerator*> installed_enumerator{nullptr};

HRESULT create_fake_enumerator(IMMDeviceEnumerator** out) {
    ScopedFakeEnumerator* guard = installed_guard.load();
    if (guard == nullptr) return E_UNEXPECTED;
    return guard->creation.answer<IMMDeviceEnumerator>(out, installed_enumerator.load(), REGDB_E_CLASSNOTREG);
}
}  // namespace

struct ScopedFakeEnumerator::Installed {
    explicit Installed(const WindowsEntryPoints& table) : scope(table) {}
    ScopedEntryPoints scope;
};

ScopedFakeEnumerator::ScopedFakeEnumerator(FakeDeviceEnumerator* enumerator) {
    // Both pointers are set before the table is installed, so a creation call that arrives at once
    // finds them.
    installed_enumerator = enumerator;
    installed_guard = this;
    WindowsEntryPoints table = windows_entry_points();
    table.create_device_enumerator = create_fake_enumerator;
    installed_ = new Installed(table);
}

ScopedFakeEnumerator::~ScopedFakeEnumerator() {
    // The table's scope ends before the pointers are cleared; a call that still gets into
    // create_fake_enumerator afterwards answers E_UNEXPECTED.
    delete installed_;
    installed_guard = nullptr;
    installed_enumerator = nullptr;
}
