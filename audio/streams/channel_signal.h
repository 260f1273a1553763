#pragma once
// A lock and condition for one waiter and one reporter: a start-up channel
// (the opener waits for the worker's report) and a worker's end marker (a
// close waits for the worker to end), so that a report wakes only the thread
// waiting for it. On Windows they are an SRWLOCK and a
// CONDITION_VARIABLE, user-mode objects that cost no call into the system to
// make, wait on or drop (winpthreads' condition is backed by semaphores, and
// its broadcast also waits for the previous broadcast's waiters); elsewhere
// std::mutex and std::condition_variable.
#include <algorithm>
#include <chrono>
#include <cstddef>

class ChannelSignal {
public:
    ChannelSignal() noexcept;
    ~ChannelSignal();
    ChannelSignal(const ChannelSignal&) = delete;
    ChannelSignal& operator=(const ChannelSignal&) = delete;

    void lock() noexcept;
    void unlock() noexcept;
    // Called with the lock held: gives it up until a notify_all, the deadline
    // or a spurious wake, then takes it again. Callers look at their state again.
    void wait_until(std::chrono::steady_clock::time_point deadline) noexcept;
    void notify_all() noexcept;

private:
    struct Native;
    Native& native() noexcept;
    alignas(std::max_align_t) unsigned char storage_[96];
};

// What a wait reads the time by; null stands for the real clock.
using SteadyNow = std::chrono::steady_clock::time_point (*)();

inline std::chrono::steady_clock::time_point real_steady_now() {
    return std::chrono::steady_clock::now();
}

// Called with the signal's lock held: waits until done() or until the
// deadline on now's clock has passed. The waits themselves run on the real
// clock, in slices of at most `slice`, so that a clock other than the real
// one (a test's) is read again while nothing wakes the waiter.
template <class Done>
void wait_until_done(ChannelSignal& signal, std::chrono::steady_clock::time_point deadline, SteadyNow now,
                     std::chrono::steady_clock::duration slice, Done done) noexcept {
    if (now == nullptr) now = &real_steady_now;
    while (!done()) {
        const auto left = deadline - now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        signal.wait_until(std::chrono::steady_clock::now() + std::min(left, slice));
    }
}
