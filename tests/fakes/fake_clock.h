#pragma once
// A clock the test moves on by hand, and stream waits that pass at once.
// While a FakeClock lives, the entry-point table's steady_now reads it; it
// starts at the real time of its making. After quick_turns(n), the next n
// stream waits end at once with WAIT_TIMEOUT (unless one of their handles is
// set already, which ends them as it would), each moving the clock on by the
// time-out it was given: n turns of a loop whose engine never signals, in no
// time. Later waits are real ones with the time-out given, and leave the
// clock where it is. Not for use beside a FakeStreamWaits. The openers' 8 s
// start-up wait is measured on it too: while it stands still, an open whose
// worker never reports does not give up.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "windows/entry_points_win.h"

class FakeClock {
public:
    FakeClock();
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void advance(std::chrono::nanoseconds step);
    std::chrono::steady_clock::time_point now() const;

    void quick_turns(int turns);
    int quick_turns_left() const { return quick_left_.load(); }
    // Real waits begun since the quick turns ran out.
    int real_waits() const { return real_waits_.load(); }
    // The time-out of every wait so far, in the order they began.
    std::vector<DWORD> timeouts() const;
    // Reads of steady_now so far: a reader that polls the clock shows that it
    // has seen the time as it stands by two more reads.
    int reads() const { return reads_.load(); }

private:
    static std::chrono::steady_clock::time_point read();
    static DWORD wait(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);

    mutable std::mutex lock_;
    std::chrono::steady_clock::time_point now_;
    std::vector<DWORD> timeouts_;
    std::atomic<int> quick_left_{0};
    std::atomic<int> real_waits_{0};
    std::atomic<int> reads_{0};
    std::unique_ptr<ScopedEntryPoints> scope_;
};
