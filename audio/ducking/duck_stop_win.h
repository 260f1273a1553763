#pragma once
// What ends a ducking worker: the stop flag, the event that cuts its wait
// between passes short, and the mark of its end that ka_unduck waits on.
#include <atomic>
#include <chrono>
#include <memory>

#include <windows.h>

#include "streams/parked_workers.h"
#include "streams/stop_event_win.h"

// How ka_unduck ends the worker: the flag, which the worker ends on, then a
// manual-reset event that ends its wait between passes at once.
class DuckStop {
public:
    bool requested() const { return requested_.load(); }
    void request() {
        requested_.store(true);
        event_.wake();
    }
    // Waits `step`, or less once a stop is asked for. Without an event (Windows
    // could not make one) it sleeps the whole step.
    void wait(std::chrono::milliseconds step) const;
    HANDLE event() const { return event_.get(); }  // null without one
    // Marked as the worker thread ends.
    const std::shared_ptr<WorkerEnd>& worker_end() const { return worker_end_; }

private:
    std::shared_ptr<WorkerEnd> worker_end_ = std::make_shared<WorkerEnd>();
    std::atomic<bool> requested_{false};
    StopEvent event_;  // the streams' stop event, here ending the waits between passes
};
