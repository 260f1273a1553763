#pragma once
// The stop event of a stream worker: a manual-reset event that ka_close sets
// once, after the stop flag. The worker waits on it beside its engine event,
// so a close does not sit out the engine wait (20 ms capture, 50 ms render).
#include <windows.h>

#include "streams/startup.h"
#include "windows/win_owners.h"

class StopEvent final : public StopWake {
public:
    StopEvent() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    // Null when Windows could not make one: the worker then sees the stop
    // after its engine wait, as it would without the event.
    HANDLE get() const { return event_.get(); }
    void wake() noexcept override {
        if (event_.valid()) SetEvent(event_.get());
    }

private:
    UniqueHandle event_;
};

// Open options whose worker is woken by a new StopEvent on a stop, and whose
// worker keeps this module loaded once it is parked after a time-out.
OpenOptions options_with_stop_event();

// What ended a worker's wait; `other` is the time-out or a failed wait, after
// which the loop turns as it does after a time-out.
enum class StreamWake { engine, stop, other };

// The handles a stream worker waits on in its loop: its engine event and the
// stream's stop event, both taken once, before the loop. A stream opened
// without a stop wake (as tests run the loops) waits on its engine alone.
class EngineOrStopWait {
public:
    EngineOrStopWait(HANDLE engine_event, const StreamShared& shared);
    // Waits for the engine event, the stop event or the time-out, whichever
    // comes first.
    StreamWake wait(DWORD timeout_ms) const;

private:
    HANDLE handles_[2];
    DWORD count_;
};
