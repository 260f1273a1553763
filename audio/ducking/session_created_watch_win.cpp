#include "ducking/session_created_watch_win.h"

#include <mmdeviceapi.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>

#include "devices/core_audio_win.h"
#include "ducking/ducking_win.h"
#include "interface/com_object_win.h"
#include "interface/com_thread_win.h"
#include "interface/entry_points_win.h"
#include "interface/module_pin_win.h"
#include "interface/windows_error_win.h"

// Microsoft's rules for an IAudioSessionNotification, and where each is kept:
// 1. OnSessionCreated runs on a thread of Windows' own and must not block:
//    it sets one event and calls nothing else; the session it is handed is
//    left alone (the pass lists it as it lists every session).
// 2. It must not register or unregister from inside a callback: only the
//    worker's thread does either, in register_new_outputs and when the watch
//    goes, so ka_unduck (which joins the worker) returns after the last one.
// 3. It must stay alive for as long as a callback may arrive.
//    RegisterSessionNotification counts a reference for the registration and
//    UnregisterSessionNotification gives it back; beyond that the watch holds
//    its own reference until every registration has ended, and leaves it to
//    Windows when an unregistration is refused, since a refused one may leave
//    the listener registered.
// 4. The session manager drops the notifications of new sessions until its
//    sessions have been listed once (IAudioSessionEnumerator::GetCount): each
//    manager lists them right after the registration.
// 5. Notifications reach only a client that initialised COM as a
//    multithreaded apartment: the worker's thread does, before the first
//    registration.
// 6. After ka_unduck returns nothing of the worker is touched: the listener
//    holds nothing but its own event.
class SessionCreatedListener final : public ComObject<SessionCreatedListener, IAudioSessionNotification> {
public:
    SessionCreatedListener() : created_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

    // An auto-reset event: set by every report, cleared by the wait it ends.
    // Null when Windows could not make one.
    HANDLE created() const { return created_.get(); }

    // Rule 1: one signal. Every new session wakes the worker, the target's
    // or not: telling them apart would take calls on the new session here.
    HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl*) override {
        SetEvent(created_.get());
        return S_OK;
    }

private:
    friend class ComObject<SessionCreatedListener, IAudioSessionNotification>;
    ~SessionCreatedListener() = default;

    UniqueHandle created_;
};

namespace {

// Registers the listener with the output's session manager: the manager, or
// null when the activation or the registration is refused.
ComPtr<IAudioSessionManager2> register_on(IMMDevice* device, SessionCreatedListener* listener) {
    ComPtr<IAudioSessionManager2> manager;
    HRESULT hr = device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                                  reinterpret_cast<void**>(manager.GetAddressOf()));
    if (const auto failed = step_failure(hr, manager)) {
        discard_windows_error_info();
        return nullptr;
    }
    hr = manager->RegisterSessionNotification(listener);
    if (FAILED(hr)) {
        discard_windows_error_info();
        return nullptr;
    }
    // Rule 4. Without the listing the registration stands but may report
    // nothing; the timed passes then find new sessions as before.
    ComPtr<IAudioSessionEnumerator> sessions;
    int count = 0;
    if (FAILED(manager->GetSessionEnumerator(&sessions)) || !sessions || FAILED(sessions->GetCount(&count))) {
        discard_windows_error_info();
    }
    return manager;
}

}  // namespace

SessionCreatedWatch::SessionCreatedWatch() {
    // Adopted, not Attach'ed: MinGW's ComPtr::Attach adds a reference.
    *listener_.ReleaseAndGetAddressOf() = new (std::nothrow) SessionCreatedListener();
    // Without an event nothing could wake the worker: no listener at all.
    if (listener_ && listener_->created() == nullptr) listener_.Reset();
}

SessionCreatedWatch::~SessionCreatedWatch() {
    for (Output& output : outputs_) unregister(output);
    // Rule 3: still registered somewhere as far as anyone can tell, so
    // Windows may call it yet. It holds nothing but its event; it is left
    // to Windows, event and all.
    if (refused_unregistration_) static_cast<void>(listener_.Detach());
}

void SessionCreatedWatch::unregister(Output& output) {
    if (!output.manager) return;
    if (FAILED(output.manager->UnregisterSessionNotification(listener_.Get()))) {
        discard_windows_error_info();
        refused_unregistration_ = true;
        // Windows may call the listener, or release it, after a FreeLibrary.
        keep_module_loaded();
    }
    // The manager goes after the unregistration, never before it.
    output.manager.Reset();
}

void SessionCreatedWatch::register_new_outputs() {
    if (!listener_) return;
    ensure_com_initialized();  // rule 5
    Result<ComPtr<IMMDeviceEnumerator>> enumerator = create_device_enumerator();
    if (!enumerator) {
        discard_windows_error_info();
        return;
    }
    ComPtr<IMMDeviceCollection> collection;
    HRESULT hr = (*enumerator)->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &collection);
    UINT count = 0;
    if (const auto failed = step_failure(hr, collection); failed || FAILED(collection->GetCount(&count))) {
        discard_windows_error_info();
        return;
    }
    // Only a listing that names every output tells which ones have gone.
    bool complete = true;
    std::vector<std::string> listed;
    for (UINT index = 0; index < count; ++index) {
        ComPtr<IMMDevice> device;
        if (FAILED(collection->Item(index, &device)) || !device) {
            discard_windows_error_info();
            complete = false;
            continue;
        }
        std::optional<std::string> id = read_endpoint_id(device.Get());
        if (!id) {
            complete = false;
            continue;
        }
        listed.push_back(*id);
        const bool known = std::any_of(outputs_.begin(), outputs_.end(),
                                       [&](const Output& output) { return output.endpoint_id == *id; });
        if (known) continue;
        // Room first: a registration is always on record for its unregistration.
        outputs_.reserve(outputs_.size() + 1);
        outputs_.push_back({std::move(*id), register_on(device.Get(), listener_.Get())});
    }
    if (!complete) return;
    // An output that was removed or disabled: its manager reports no more,
    // and when it comes back it is registered again as a new one.
    std::erase_if(outputs_, [&](Output& output) {
        if (std::find(listed.begin(), listed.end(), output.endpoint_id) != listed.end()) return false;
        unregister(output);
        return true;
    });
}

bool SessionCreatedWatch::wait(const DuckStop& stop, std::chrono::milliseconds step) {
    if (!listener_) {
        stop.wait(step);
        return false;
    }
    const auto bounded = std::clamp<std::chrono::milliseconds::rep>(step.count(), 0, INFINITE - 1);
    const HANDLE handles[] = {listener_->created(), stop.event()};
    const DWORD count = handles[1] != nullptr ? 2 : 1;
    const DWORD woken =
        windows_entry_points().wait_for_multiple_objects(count, handles, FALSE, static_cast<DWORD>(bounded));
    return woken == WAIT_OBJECT_0;
}
