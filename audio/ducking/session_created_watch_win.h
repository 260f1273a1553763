#pragma once
// What wakes the ducking worker when Windows reports a new audio session on
// an output, so that a session the target opens while ducked is lowered by a
// pass at once instead of by the next timed one: an IAudioSessionNotification
// registered on the session manager of every active output. It only signals
// an event; the pass that follows lists, saves and lowers as every pass does.
// Where nothing is registered (Wine answers E_NOTIMPL, a refusal) the timed
// passes do it all, as before.
#include <windows.h>
#include <audiopolicy.h>

#include <chrono>
#include <string>
#include <vector>

#include "interface/win_owners.h"

class DuckStop;
class SessionCreatedListener;

class SessionCreatedWatch {
public:
    // Registers nothing yet: that is register_new_outputs' work, on the
    // worker's thread.
    SessionCreatedWatch();
    SessionCreatedWatch(const SessionCreatedWatch&) = delete;
    SessionCreatedWatch& operator=(const SessionCreatedWatch&) = delete;
    // Unregisters everything, on the thread that owns the watch.
    ~SessionCreatedWatch();

    // Registers on every active output that has no registration yet, and
    // ends the registrations of outputs that a complete listing no longer
    // shows. An output whose registration was refused is not asked again
    // while it stays listed. Failures are not reported.
    void register_new_outputs();

    // Waits `step`, until the stop is asked for, or until a new session was
    // reported since the last wait: true for the last.
    bool wait(const DuckStop& stop, std::chrono::milliseconds step);

private:
    struct Output {
        std::string endpoint_id;
        // Null when the registration was refused.
        ComPtr<IAudioSessionManager2> manager;
    };
    void unregister(Output& output);

    ComPtr<SessionCreatedListener> listener_;
    std::vector<Output> outputs_;
    // An unregistration was refused: Windows may still call the listener.
    bool refused_unregistration_ = false;
};
