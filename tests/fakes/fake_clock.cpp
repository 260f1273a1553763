/*
 * Puts static replacements for the clock read and the multi-handle wait into a copy of the
 * entry-point table; they find the live clock through current_clock and use the real system when
 * there is none. Quick turns are claimed on an atomic counter, while the lock guards the time and
 * the time-out list.
 */
#include "fakes/fake_clock.h"

namespace {
std::atomic<FakeClock*> current_clock{nullptr};
}  // namespace

FakeClock::FakeClock() : now_(std::chrono::steady_clock::now()) {
    WindowsEntryPoints table = windows_entry_points();
    table.steady_now = &FakeClock::read;
    table.wait_for_multiple_objects = &FakeClock::wait;
    scope_ = std::make_unique<ScopedEntryPoints>(table);
    current_clock = this;
}

FakeClock::~FakeClock() {
    // Cleared before the table is restored, so a call arriving in between gets the real time or
    // wait.
    current_clock = nullptr;
    scope_.reset();
}

void FakeClock::advance(std::chrono::nanoseconds step) {
    std::lock_guard guard(lock_);
    now_ += step;
}

std::chrono::steady_clock::time_point FakeClock::now() const {
    std::lock_guard guard(lock_);
    return now_;
}

void FakeClock::quick_turns(int turns) {
    real_waits_ = 0;
    quick_left_ = turns;
}

std::vector<DWORD> FakeClock::timeouts() const {
    std::lock_guard guard(lock_);
    return timeouts_;
}

std::chrono::steady_clock::time_point FakeClock::read() {
    FakeClock* clock = current_clock.load();
    if (clock == nullptr) return std::chrono::steady_clock::now();
    ++clock->reads_;
    return clock->now();
}

DWORD FakeClock::wait(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
    FakeClock* clock = current_clock.load();
    if (clock == nullptr) return WaitForMultipleObjects(count, handles, wait_all, milliseconds);
    {
        // The guard ends with this block because advance takes the same non-recursive mutex
        // further down.
        std::lock_guard guard(clock->lock_);
        clock->timeouts_.push_back(milliseconds);
    }
    int left = clock->quick_left_.load();
    // A failed exchange reloads left, so no turn is claimed twice: with 1 left and two threads,
    // one leaves the loop with left at 1, the other with 0.
    while (left > 0 && !clock->quick_left_.compare_exchange_weak(left, left - 1)) {
    }
    if (left <= 0) {
        ++clock->real_waits_;
        return WaitForMultipleObjects(count, handles, wait_all, milliseconds);
    }
    const DWORD already = WaitForMultipleObjects(count, handles, wait_all, 0);
    if (already != WAIT_TIMEOUT) return already;
    clock->advance(std::chrono::milliseconds(milliseconds));
    return WAIT_TIMEOUT;
}
