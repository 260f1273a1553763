#include "ducking/session_created_watch_win.h"

#include <mmdeviceapi.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <optional>

#include "devices/core_audio_win.h"
#include "ducking/duck_stop_win.h"
#include "windows/com_object_win.h"
#include "windows/com_thread_win.h"
#include "windows/entry_points_win.h"
#include "windows/module_pin_win.h"
#include "errors/windows_error_win.h"

// Microsoft's rules for an IAudioSessionNotification, and where each is kept:
// 1. OnSessionCreated runs on a thread of Windows' own and must not block:
//    it keeps the session it is handed (one AddRef) on a short list under a
//    lock that is only ever held to move references, sets one event and
//    calls nothing else. The worker's next pass reads the session on its own
//    thread, beside the listed ones: "the enumerator might not be aware of"
//    a session reported so (IAudioSessionEnumerator, Remarks).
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
//    holds nothing but its own event, the sessions kept are released as the
//    watch goes, and a report after that is not kept.
class SessionCreatedListener final : public ComObject<SessionCreatedListener, IAudioSessionNotification> {
public:
    SessionCreatedListener() : created_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

    // An auto-reset event: set by every report, cleared by the wait it ends.
    // Null when Windows could not make one.
    HANDLE created() const { return created_.get(); }

    // Rule 1: the session kept, one signal. Every new session wakes the
    // worker, the target's or not: telling them apart would take calls on
    // the new session here. Beyond the list's room a report only wakes: the
    // pass's listing finds that session as it always has.
    HRESULT STDMETHODCALLTYPE OnSessionCreated(IAudioSessionControl* session) override {
        if (session != nullptr) {
            const std::lock_guard guard(lock_);
            if (open_ && kept_ < reported_.size()) reported_[kept_++] = session;
        }
        SetEvent(created_.get());
        return S_OK;
    }

    // Moves the kept sessions out; the caller releases them.
    std::vector<ComPtr<IAudioSessionControl>> take_reported() {
        std::vector<ComPtr<IAudioSessionControl>> taken;
        taken.reserve(reported_.size());
        const std::lock_guard guard(lock_);
        for (size_t i = 0; i < kept_; ++i) taken.push_back(std::move(reported_[i]));
        kept_ = 0;
        return taken;
    }

    // Keeps no more reports; what it kept goes to the caller.
    std::vector<ComPtr<IAudioSessionControl>> close() {
        std::vector<ComPtr<IAudioSessionControl>> taken = take_reported();
        const std::lock_guard guard(lock_);
        open_ = false;
        return taken;
    }

    // An output went, came or changed state: the worker registers anew.
    void note_output_change() {
        output_changes_.fetch_add(1);
        SetEvent(created_.get());
    }
    unsigned output_changes() const { return output_changes_.load(); }

private:
    friend class ComObject<SessionCreatedListener, IAudioSessionNotification>;
    ~SessionCreatedListener() = default;

    UniqueHandle created_;
    std::mutex lock_;
    bool open_ = true;
    std::array<ComPtr<IAudioSessionControl>, 16> reported_;
    size_t kept_ = 0;
    std::atomic<unsigned> output_changes_{0};
};

// Tells the session listener of an output that was added, removed or changed
// in state (IMMNotificationClient), under the rules of the default output's
// listener: a counter and the session listener's event, no lock, no other
// call; the enumerator counts no reference for it, so the watch holds one
// until the unregistration has succeeded.
class OutputChangeListener final : public ComObject<OutputChangeListener, IMMNotificationClient> {
public:
    explicit OutputChangeListener(ComPtr<SessionCreatedListener> sessions) : sessions_(std::move(sessions)) {}

    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override {
        sessions_->note_output_change();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override {
        sessions_->note_output_change();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override {
        sessions_->note_output_change();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    friend class ComObject<OutputChangeListener, IMMNotificationClient>;
    ~OutputChangeListener() = default;

    const ComPtr<SessionCreatedListener> sessions_;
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
    if (output_listener_ && FAILED(endpoints_->UnregisterEndpointNotificationCallback(output_listener_.Get()))) {
        // Still registered as far as anyone can tell: left to Windows, with
        // the code it may yet run.
        discard_windows_error_info();
        keep_module_loaded();
        static_cast<void>(output_listener_.Detach());
    }
    for (Output& output : outputs_) unregister(output);
    // Released here, on the worker's thread, before ka_unduck returns.
    if (listener_) static_cast<void>(listener_->close());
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

std::vector<ComPtr<IAudioSessionControl>> SessionCreatedWatch::take_reported() {
    if (!listener_) return {};
    return listener_->take_reported();
}

void SessionCreatedWatch::watch_output_changes() {
    if (output_watch_tried_) return;
    output_watch_tried_ = true;
    Result<ComPtr<IMMDeviceEnumerator>> enumerator = create_device_enumerator();
    if (!enumerator) {
        discard_windows_error_info();
        return;
    }
    ComPtr<OutputChangeListener> listener;
    // Adopted, not Attach'ed: MinGW's ComPtr::Attach adds a reference.
    *listener.ReleaseAndGetAddressOf() = new (std::nothrow) OutputChangeListener(listener_);
    if (!listener) return;
    if (FAILED((*enumerator)->RegisterEndpointNotificationCallback(listener.Get()))) {
        discard_windows_error_info();
        return;
    }
    endpoints_ = std::move(*enumerator);
    output_listener_ = std::move(listener);
}

void SessionCreatedWatch::register_new_outputs() {
    if (!listener_) return;
    ensure_com_initialized();  // rule 5
    watch_output_changes();
    // Read before the outputs are listed: a change reported while they are
    // is seen by the next call.
    if (const unsigned changes = listener_->output_changes(); changes != output_changes_seen_) {
        output_changes_seen_ = changes;
        for (Output& output : outputs_) unregister(output);
        outputs_.clear();
    }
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
