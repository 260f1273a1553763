/*
 * Keeps a std::mutex and a std::condition_variable inside the object's own byte buffer. The
 * constructor builds the pair there, the other methods reach it through native(), and the
 * destructor ends it by hand.
 */
#include "streams/channel_signal.h"

#include <condition_variable>
#include <mutex>
#include <new>

struct ChannelSignal::Native {
    std::mutex mutex;
    std::condition_variable changed;
};
ChannelSignal::ChannelSignal() noexcept {
    static_assert(sizeof(Native) <= sizeof(storage_) && alignof(Native) <= alignof(std::max_align_t));
    new (storage_) Native;
}

ChannelSignal::~ChannelSignal() {
    native().~Native();
}

ChannelSignal::Native& ChannelSignal::native() noexcept {
    return *std::launder(reinterpret_cast<Native*>(storage_));
}

void ChannelSignal::lock() noexcept {
    native().mutex.lock();
}

void ChannelSignal::unlock() noexcept {
    native().mutex.unlock();
}

void ChannelSignal::wait_until(std::chrono::steady_clock::time_point deadline) noexcept {
    // The caller has already locked the mutex, so the guard adopts it; locking again would be
    // undefined behaviour.
    std::unique_lock held(native().mutex, std::adopt_lock);
    native().changed.wait_until(held, deadline);
    held.release();  // the caller still holds it
}

void ChannelSignal::notify_all() noexcept {
    native().changed.notify_all();
}
