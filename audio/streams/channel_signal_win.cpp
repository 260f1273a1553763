#include "streams/channel_signal.h"

#include <windows.h>

#include <new>

struct ChannelSignal::Native {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
};
ChannelSignal::ChannelSignal() noexcept {
    static_assert(sizeof(Native) <= sizeof(storage_) && alignof(Native) <= alignof(std::max_align_t));
    new (storage_) Native;
}

// Neither object holds anything to give back.
ChannelSignal::~ChannelSignal() = default;

ChannelSignal::Native& ChannelSignal::native() noexcept {
    return *std::launder(reinterpret_cast<Native*>(storage_));
}

void ChannelSignal::lock() noexcept {
    AcquireSRWLockExclusive(&native().lock);
}

void ChannelSignal::unlock() noexcept {
    ReleaseSRWLockExclusive(&native().lock);
}

void ChannelSignal::wait_until(std::chrono::steady_clock::time_point deadline) noexcept {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    // Rounded up, so that a wait never ends before the deadline it was given.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const DWORD timeout = milliseconds >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(milliseconds);
    // A time-out (FALSE, ERROR_TIMEOUT) is one more reason to look again.
    SleepConditionVariableSRW(&native().changed, &native().lock, timeout, 0);
}

void ChannelSignal::notify_all() noexcept {
    WakeAllConditionVariable(&native().changed);
}
