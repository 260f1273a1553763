#include "fakes/fake_session_notifications.h"

#include <algorithm>

// --- FakeNotifyingSessionManager ---

FakeNotifyingSessionManager::~FakeNotifyingSessionManager() {
    finish_reports();
    // Whatever is still registered (an unregistration was refused) is given
    // up as the audio service does when the process ends.
    std::vector<IAudioSessionNotification*> left;
    {
        std::lock_guard guard(lock_);
        left.swap(listeners_);
    }
    for (IAudioSessionNotification* listener : left) listener->Release();
}

HRESULT FakeNotifyingSessionManager::RegisterSessionNotification(IAudioSessionNotification* notification) {
    const MethodScript::Outcome outcome = register_notification.next();
    if (outcome.failed()) return outcome.hr;
    if (notification == nullptr) return E_POINTER;
    notification->AddRef();
    std::lock_guard guard(lock_);
    registering_threads_.push_back(GetCurrentThreadId());
    if (counts_at_registration_ < 0) counts_at_registration_ = sessions ? sessions->get_count.calls() : 0;
    listeners_.push_back(notification);
    return S_OK;
}

HRESULT FakeNotifyingSessionManager::UnregisterSessionNotification(IAudioSessionNotification* notification) {
    if (before_unregister) before_unregister();
    {
        std::lock_guard guard(lock_);
        unregistering_threads_.push_back(GetCurrentThreadId());
    }
    const MethodScript::Outcome outcome = unregister_notification.next();
    if (outcome.failed()) return outcome.hr;
    {
        std::lock_guard guard(lock_);
        const auto found = std::find(listeners_.begin(), listeners_.end(), notification);
        if (found == listeners_.end()) return E_INVALIDARG;
        listeners_.erase(found);
    }
    notification->Release();
    return S_OK;
}

void FakeNotifyingSessionManager::report_session_created(FakeSession* session, Delivery how,
                                                         std::chrono::milliseconds delay) {
    if (how == Delivery::here) return deliver(session);
    std::lock_guard guard(lock_);
    deliveries_.emplace_back([this, session, how, delay] {
        if (how == Delivery::late) std::this_thread::sleep_for(delay);
        deliver(session);
        if (how == Delivery::twice) deliver(session);
    });
}

void FakeNotifyingSessionManager::finish_reports() {
    std::vector<std::thread> running;
    {
        std::lock_guard guard(lock_);
        running.swap(deliveries_);
    }
    for (std::thread& delivery : running) delivery.join();
}

void FakeNotifyingSessionManager::deliver(FakeSession* session) {
    std::vector<IAudioSessionNotification*> listeners;
    {
        std::lock_guard guard(lock_);
        if (counts_at_registration_ < 0 || !sessions || sessions->get_count.calls() <= counts_at_registration_) {
            ++dropped_;
            return;
        }
        listeners = listeners_;
        for (IAudioSessionNotification* listener : listeners) listener->AddRef();
        delivered_ += static_cast<int>(listeners.size());
    }
    IAudioSessionControl* control =
        session ? static_cast<IAudioSessionControl*>(static_cast<IAudioSessionControl2*>(session)) : nullptr;
    for (IAudioSessionNotification* listener : listeners) {
        listener->OnSessionCreated(control);
        listener->Release();
    }
}

int FakeNotifyingSessionManager::delivered() const {
    std::lock_guard guard(lock_);
    return delivered_;
}

int FakeNotifyingSessionManager::dropped() const {
    std::lock_guard guard(lock_);
    return dropped_;
}

size_t FakeNotifyingSessionManager::registered() const {
    std::lock_guard guard(lock_);
    return listeners_.size();
}

std::vector<DWORD> FakeNotifyingSessionManager::registering_threads() const {
    std::lock_guard guard(lock_);
    return registering_threads_;
}

std::vector<DWORD> FakeNotifyingSessionManager::unregistering_threads() const {
    std::lock_guard guard(lock_);
    return unregistering_threads_;
}

// --- FakeChangingCollection ---

void FakeChangingCollection::set_devices(std::vector<FakeDevice*> list) {
    std::lock_guard guard(lock_);
    devices = std::move(list);
}

HRESULT FakeChangingCollection::GetCount(UINT* count) {
    std::lock_guard guard(lock_);
    return FakeDeviceCollection::GetCount(count);
}

HRESULT FakeChangingCollection::Item(UINT index, IMMDevice** device) {
    std::lock_guard guard(lock_);
    return FakeDeviceCollection::Item(index, device);
}

// --- FakeChangingSessions ---

void FakeChangingSessions::set_sessions(std::vector<FakeSession*> list) {
    std::lock_guard guard(lock_);
    sessions = std::move(list);
}

HRESULT FakeChangingSessions::GetCount(int* count) {
    std::lock_guard guard(lock_);
    return FakeSessionEnumerator::GetCount(count);
}

HRESULT FakeChangingSessions::GetSession(int index, IAudioSessionControl** session) {
    std::lock_guard guard(lock_);
    return FakeSessionEnumerator::GetSession(index, session);
}
