#pragma once
// Watches the stream workers' waits. While a FakeStreamWaits lives, the
// entry-point table's WaitForMultipleObjects comes here: each wait is the real
// one on the same handles, with its time-out raised to `stretched_timeout`,
// and what ended it is counted. With an engine that never signals, a worker
// can then leave a wait only through its stop event; a worker without one
// sits out the stretched time-out, which the counts show.
//
// Or every wait times out at once (after a look at its handles and a
// millisecond's pause), so that a loop turns as it would with an engine that
// never signals, without the wall clock; the time-out each wait asked for is
// kept.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "windows/entry_points_win.h"

class FakeStreamWaits {
public:
    static constexpr DWORD stretched_timeout = 10000;

    enum class Mode { stretched, timed_out_at_once };
    explicit FakeStreamWaits(Mode mode = Mode::stretched);
    ~FakeStreamWaits();
    FakeStreamWaits(const FakeStreamWaits&) = delete;
    FakeStreamWaits& operator=(const FakeStreamWaits&) = delete;

    struct Counts {
        int begun = 0;
        int by_engine = 0;     // the first handle: the engine event
        int by_stop = 0;       // the second handle: the stop event
        int by_time_out = 0;   // the stretched time-out, or a failed wait
        int without_stop = 0;  // waits on the engine event alone
        // The most waits one thread (one worker) left through its stop event;
        // a stop wakes a worker once, so more is a wake nobody asked for.
        int most_stops_on_one_thread = 0;
    };
    Counts counts() const;
    // Whether, within `limit`, a wait has begun and none has ended: the worker
    // is then inside its first wait.
    bool wait_until_first_wait(std::chrono::milliseconds limit) const;
    // The time-outs the waits asked for, in order (the first 100000).
    std::vector<DWORD> asked_timeouts() const;

private:
    static DWORD wait(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);

    const Mode mode_;
    std::atomic<int> begun_{0}, by_engine_{0}, by_stop_{0}, by_time_out_{0}, without_stop_{0}, most_stops_on_one_thread_{0};
    mutable std::mutex asked_lock_;
    std::vector<DWORD> asked_;
    std::unique_ptr<ScopedEntryPoints> scope_;
};
