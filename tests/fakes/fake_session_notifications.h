#pragma once
// A session manager that takes IAudioSessionNotification registrations and
// reports new sessions to them, as Windows does and Wine 8 does not (Wine
// answers both calls with E_NOTIMPL, as FakeSessionManager does); and an
// output collection whose devices can change while a worker lists them.
#include <windows.h>
#include <audiopolicy.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_devices.h"
#include "fakes/fake_sessions.h"

// What the two registration calls answer, and what runs as an
// unregistration begins; one manager's own, or shared by every manager of an
// output (FakeReportingOutput).
struct FakeRegistrationScripts {
    MethodScript register_notification, unregister_notification;
    // Called at the start of every UnregisterSessionNotification, before the
    // script: a test can report a session just as the registration ends.
    std::function<void()> before_unregister;
};

class FakeNotifyingSessionManager : public FakeSessionManager, public FakeRegistrationScripts {
public:
    using FakeSessionManager::FakeSessionManager;
    // Waits for the deliveries still under way on threads of its own.
    ~FakeNotifyingSessionManager() override;

    // Set: the registration calls follow these scripts instead of its own.
    FakeRegistrationScripts* shared_scripts = nullptr;

    // How a new session is reported: on the calling thread, on a thread of
    // the manager's own (as Windows calls from a thread of its own), on such
    // a thread after `delay`, or twice on such a thread.
    enum class Delivery { here, own_thread, late, twice };
    // Reports session (may be null) to every registered listener. Modelled on
    // what Microsoft documents: a registration counts a reference on the
    // listener and its unregistration gives it back; and the manager drops
    // new-session reports until its sessions have been counted once since
    // the registration (IAudioSessionEnumerator::GetCount). A listener that
    // is being unregistered may still be called, as Windows may have the
    // call under way.
    void report_session_created(FakeSession* session, Delivery how = Delivery::own_thread,
                                std::chrono::milliseconds delay = std::chrono::milliseconds(100));
    // Waits until every report under way has been delivered.
    void finish_reports();

    // Reports that reached a listener, and those dropped before any listing.
    int delivered() const;
    int dropped() const;
    // Listeners registered now, and the threads the calls came from.
    size_t registered() const;
    std::vector<DWORD> registering_threads() const;
    std::vector<DWORD> unregistering_threads() const;

    HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* notification) override;
    HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* notification) override;

private:
    void deliver(FakeSession* session);
    void deliver_in_apartment(FakeSession* session);

    mutable std::mutex lock_;
    std::vector<IAudioSessionNotification*> listeners_;  // one reference each
    int counts_at_registration_ = -1;                    // GetCount calls when the first listener came
    int delivered_ = 0;
    int dropped_ = 0;
    std::vector<DWORD> registering_threads_;
    std::vector<DWORD> unregistering_threads_;
    std::vector<std::thread> deliveries_;
};

// A session list that a test may change while a worker lists it (a session
// that starts on an output whose manager stays the same).
class FakeChangingSessions : public FakeSessionEnumerator {
public:
    using FakeSessionEnumerator::FakeSessionEnumerator;
    void set_sessions(std::vector<FakeSession*> list);

    HRESULT STDMETHODCALLTYPE GetCount(int* count) override;
    HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl** session) override;

private:
    std::mutex lock_;
};

// An output collection whose device list a test may replace while a worker
// lists it (an output added or removed).
class FakeChangingCollection : public FakeDeviceCollection {
public:
    using FakeDeviceCollection::FakeDeviceCollection;
    void set_devices(std::vector<FakeDevice*> list);

    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override;

private:
    std::mutex lock_;
};

// One output as Windows serves it: every Activate of IAudioSessionManager2
// hands out a session manager of its own, with an enumerator of its own
// (so that only the GetCount of a manager's own enumerator lets its
// registrations hear of new sessions); all of them list the same sessions,
// and a report goes to every manager made since the output last came back.
// One that was made before the output was removed (replug) reports nothing
// more, as the manager of an endpoint that went away.
class FakeReportingOutput : public FakeRegistrationScripts {
public:
    FakeReportingOutput(const std::u16string& id, std::vector<FakeSession*> sessions);
    ~FakeReportingOutput();
    FakeReportingOutput(const FakeReportingOutput&) = delete;
    FakeReportingOutput& operator=(const FakeReportingOutput&) = delete;

    FakeDevice device;
    const std::string& name() const { return name_; }

    void set_sessions(std::vector<FakeSession*> list);
    // Reports session to every manager of the output as it is now.
    void report_session_created(FakeSession* session,
                                FakeNotifyingSessionManager::Delivery how = FakeNotifyingSessionManager::Delivery::own_thread,
                                std::chrono::milliseconds delay = std::chrono::milliseconds(100));
    void finish_reports();
    // The output was removed and came back under its id: the managers made
    // so far no longer report.
    void replug();

    // Over every manager made: reports delivered and dropped, listeners
    // registered now (on managers that still report: registered_now), the
    // threads of the calls, and how many managers were made.
    int delivered() const;
    int dropped() const;
    size_t registered() const;
    size_t registered_now() const;
    std::vector<DWORD> registering_threads() const;
    std::vector<DWORD> unregistering_threads() const;
    size_t managers_made() const;

private:
    struct Made {
        std::unique_ptr<FakeChangingSessions> sessions;
        std::unique_ptr<FakeNotifyingSessionManager> manager;
        int generation;
    };
    IUnknown* make();
    template <class Each>
    void for_each(Each each, bool current_only = false) const;

    std::string name_;
    mutable std::mutex lock_;
    std::vector<FakeSession*> sessions_;
    std::deque<Made> made_;
    int generation_ = 0;
};
