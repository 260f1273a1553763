/*
 * Keeps the registered listeners and hands new sessions to them, on the caller's thread or on
 * threads that finish_reports joins. A report passes only if the manager's session list has been
 * counted since the first registration, which is checked at the moment of delivery.
 * FakeReportingOutput makes one such manager with a list of its own per activation, shares its
 * scripts among them and adds up their results. The locks are released before listener or hook
 * code runs, since that code may call back in.
 */
#include "fakes/fake_session_notifications.h"

#include <algorithm>

// --- FakeNotifyingSessionManager ---

FakeNotifyingSessionManager::~FakeNotifyingSessionManager() {
    // The delivery threads use this object's lock and listeners, so they must end before any
    // member goes.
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
    FakeRegistrationScripts& scripts = shared_scripts ? *shared_scripts : *this;
    // The script is asked before the null check, so a null listener uses up an outcome too. A
    // failed or null registration leaves no thread id and no reference behind.
    const MethodScript::Outcome outcome = scripts.register_notification.next();
    if (outcome.failed()) return outcome.hr;
    if (notification == nullptr) return E_POINTER;
    notification->AddRef();
    std::lock_guard guard(lock_);
    registering_threads_.push_back(GetCurrentThreadId());
    // The first registration alone sets the mark; later ones do not move it. With 2 GetCount calls
    // made by then, reports are dropped until the third call. Without a session list the mark is
    // 0.
    if (counts_at_registration_ < 0) counts_at_registration_ = sessions ? sessions->get_count.calls() : 0;
    listeners_.push_back(notification);
    return S_OK;
}

HRESULT FakeNotifyingSessionManager::UnregisterSessionNotification(IAudioSessionNotification* notification) {
    FakeRegistrationScripts& scripts = shared_scripts ? *shared_scripts : *this;
    // Runs without the lock and with the listener still in the list, so a report made from here
    // can reach it.
    if (scripts.before_unregister) scripts.before_unregister();
    {
        std::lock_guard guard(lock_);
        // Noted before the script answers, so refused unregistrations appear in this list as well,
        // unlike refused registrations.
        unregistering_threads_.push_back(GetCurrentThreadId());
    }
    const MethodScript::Outcome outcome = scripts.unregister_notification.next();
    if (outcome.failed()) return outcome.hr;
    {
        std::lock_guard guard(lock_);
        // A listener registered twice stands in the list twice; one unregistration removes one
        // entry and gives back one reference.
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
    // The new thread needs lock_ to deliver, so it cannot read the listeners until this call has
    // stored it and let go of the lock.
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
        // Taken out under the lock but joined without it: the threads lock to deliver, and joining
        // them with the lock held would deadlock. A listener must not call this from a delivery
        // thread, which would then join itself.
        running.swap(deliveries_);
    }
    for (std::thread& delivery : running) delivery.join();
}

void FakeNotifyingSessionManager::deliver(FakeSession* session) {
    // Windows calls from threads of its own in the multithreaded apartment,
    // where a listener may keep the session it is handed.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    deliver_in_apartment(session);
    // S_OK and S_FALSE both need a matching CoUninitialize. A caller already in a single-threaded
    // apartment gets a failure here, and the delivery goes ahead in that apartment without one.
    if (SUCCEEDED(com)) CoUninitialize();
}

void FakeNotifyingSessionManager::deliver_in_apartment(FakeSession* session) {
    std::vector<IAudioSessionNotification*> listeners;
    {
        std::lock_guard guard(lock_);
        if (counts_at_registration_ < 0 || !sessions || sessions->get_count.calls() <= counts_at_registration_) {
            // Drops count reports, while delivered_ counts listeners reached: with two listeners,
            // one report adds either 1 here or 2 there.
            ++dropped_;
            return;
        }
        listeners = listeners_;
        // The extra reference keeps a listener alive through its call even if it is unregistered,
        // and released, on another thread meanwhile.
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
    // The lock covers one call, not a whole listing: a worker may get the count of the old list
    // and then ask for an index in the new one.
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

// --- FakeReportingOutput ---

namespace {
std::string utf8_name(const std::u16string& text) {
    std::string out;
    for (const char16_t unit : text) out += unit < 0x80 ? static_cast<char>(unit) : '?';
    return out;
}
}  // namespace

FakeReportingOutput::FakeReportingOutput(const std::u16string& id, std::vector<FakeSession*> sessions)
    : device(id, eRender, u"Speakers"), name_("output " + utf8_name(id)), sessions_(std::move(sessions)) {
    // The maker holds a pointer to this output, so the output must outlive every activation of its
    // device.
    device.set_activation_maker(__uuidof(IAudioSessionManager2), [this] { return make(); });
}

FakeReportingOutput::~FakeReportingOutput() {
    finish_reports();
}

IUnknown* FakeReportingOutput::make() {
    std::lock_guard guard(lock_);
    const std::string tag = name_ + " #" + std::to_string(made_.size());
    Made made;
    // Made declares the list before the manager, so the manager, which points to the list, is
    // destroyed first.
    made.sessions = std::make_unique<FakeChangingSessions>("sessions of " + tag, sessions_);
    made.manager = std::make_unique<FakeNotifyingSessionManager>("manager of " + tag, made.sessions.get());
    // One set of scripts serves all managers of the output, so an outcome used up by one manager
    // is gone for the others.
    made.manager->shared_scripts = this;
    made.generation = generation_;
    made_.push_back(std::move(made));
    return static_cast<IAudioSessionManager2*>(made_.back().manager.get());
}

template <class Each>
void FakeReportingOutput::for_each(Each each, bool current_only) const {
    // The pointers are copied under the lock and used after it is released, because a listener
    // called on this thread may activate the device and so enter make. They stay valid because
    // made_ only grows while the output lives.
    std::vector<FakeNotifyingSessionManager*> managers;
    {
        std::lock_guard guard(lock_);
        for (const Made& made : made_) {
            if (!current_only || made.generation == generation_) managers.push_back(made.manager.get());
        }
    }
    for (FakeNotifyingSessionManager* manager : managers) each(*manager);
}

void FakeReportingOutput::set_sessions(std::vector<FakeSession*> list) {
    std::lock_guard guard(lock_);
    sessions_ = list;
    // Managers from before a replug get the new list too; being replugged ends their reports, not
    // their listings.
    for (Made& made : made_) made.sessions->set_sessions(list);
}

void FakeReportingOutput::report_session_created(FakeSession* session, FakeNotifyingSessionManager::Delivery how,
                                                 std::chrono::milliseconds delay) {
    // Only registrations hear of it: a manager nobody registered with (one
    // a listing used) has nobody to tell.
    for_each(
        [&](FakeNotifyingSessionManager& manager) {
            if (manager.registered() > 0) manager.report_session_created(session, how, delay);
        },
        true);
}

void FakeReportingOutput::finish_reports() {
    for_each([](FakeNotifyingSessionManager& manager) { manager.finish_reports(); });
}

void FakeReportingOutput::replug() {
    std::lock_guard guard(lock_);
    // With managers #0 and #1 made at generation 0, a replug moves on to 1. A manager #2 made then
    // is the only one that reports and counts in registered_now, while registered still counts all
    // three.
    ++generation_;
}

int FakeReportingOutput::delivered() const {
    int total = 0;
    for_each([&](FakeNotifyingSessionManager& manager) { total += manager.delivered(); });
    return total;
}

int FakeReportingOutput::dropped() const {
    int total = 0;
    for_each([&](FakeNotifyingSessionManager& manager) { total += manager.dropped(); });
    return total;
}

size_t FakeReportingOutput::registered() const {
    size_t total = 0;
    for_each([&](FakeNotifyingSessionManager& manager) { total += manager.registered(); });
    return total;
}

size_t FakeReportingOutput::registered_now() const {
    size_t total = 0;
    for_each([&](FakeNotifyingSessionManager& manager) { total += manager.registered(); }, true);
    return total;
}

std::vector<DWORD> FakeReportingOutput::registering_threads() const {
    std::vector<DWORD> threads;
    // The ids come manager by manager in the order made, which need not be the order of the calls
    // in time.
    for_each([&](FakeNotifyingSessionManager& manager) {
        for (const DWORD thread : manager.registering_threads()) threads.push_back(thread);
    });
    return threads;
}

std::vector<DWORD> FakeReportingOutput::unregistering_threads() const {
    std::vector<DWORD> threads;
    for_each([&](FakeNotifyingSessionManager& manager) {
        for (const DWORD thread : manager.unregistering_threads()) threads.push_back(thread);
    });
    return threads;
}

size_t FakeReportingOutput::managers_made() const {
    std::lock_guard guard(lock_);
    return made_.size();
}
