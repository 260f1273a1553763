#pragma once
// What wakes the ducking worker when Windows reports a new audio session on
// an output, so that a session the target opens while ducked is lowered by a
// pass at once instead of by the next timed one: an IAudioSessionNotification
// registered on the session manager of every active output. It keeps the
// reported session and signals an event; the pass that follows takes the
// session beside the ones it lists (an enumerator may not know it yet), and
// saves and lowers as every pass does. Where nothing is registered (Wine
// answers E_NOTIMPL, a refusal) the timed passes do it all, as before.
#include <windows.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>

#include <chrono>
#include <string>
#include <vector>

#include "windows/win_owners.h"

class DuckStop;
class OutputChangeListener;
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
    // while it stays listed. Once Windows has reported an output added,
    // removed or changed in state, every output is registered anew: one that
    // went and came back under its id has a session manager of its own now.
    // Failures are not reported.
    void register_new_outputs();

    // The sessions reported since the last call, oldest first, to be read
    // and released on the worker's thread.
    std::vector<ComPtr<IAudioSessionControl>> take_reported();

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
    void watch_output_changes();

    ComPtr<SessionCreatedListener> listener_;
    std::vector<Output> outputs_;
    // The endpoint notifications that tell of outputs going and coming, on an
    // enumerator of their own; null when not registered.
    ComPtr<IMMDeviceEnumerator> endpoints_;
    ComPtr<OutputChangeListener> output_listener_;
    bool output_watch_tried_ = false;
    unsigned output_changes_seen_ = 0;
    // An unregistration was refused: Windows may still call the listener.
    bool refused_unregistration_ = false;
};
