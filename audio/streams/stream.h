#pragma once
// The state a stream's worker and its caller share, and the handle the open
// calls return.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "streams/handle_table.h"
#include "streams/parked_workers.h"
#include "streams/sample_queue.h"

struct StreamHandle;  // only ever a value of stream_handles()

// The queue lock is held for one bulk copy at a time, so a thread that finds
// it taken spins briefly before it sleeps: a plain mutex would put it to
// sleep, and pay a wake-up, on nearly every collision.
class QueueLock {
public:
    void lock() {
        for (int spin = 0; spin < kSpins; ++spin) {
            if (mutex_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        mutex_.lock();
    }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

private:
    static constexpr int kSpins = 2000;
    std::mutex mutex_;
};

// Wakes a stream's worker from its wait once a stop is asked for, so that it
// need not sit out its engine wait first. Only a wake-up: the worker ends on
// the stop flag, which is set before the wake.
class StopWake {
public:
    virtual ~StopWake() = default;
    virtual void wake() noexcept = 0;
};

struct StreamShared {
    std::mutex error_lock;
    std::optional<std::string> error_slot;
    // Set once the slot holds a text, so that a call on a healthy stream
    // need not take the error lock to find it empty.
    std::atomic<bool> failed{false};
    QueueLock queue_lock;
    SampleQueue queue;
    std::atomic<bool> stop_flag{false};
    // Set before the worker starts and never changed; empty for a worker that
    // only looks at the flag.
    std::shared_ptr<StopWake> stop_wake;

    // The worker's final error; every later ka_read/ka_write fails with it.
    void store_error(std::string text);
    bool stop_requested() const { return stop_flag.load(); }
    // Sets the stop flag, then wakes the worker.
    void request_stop() noexcept {
        stop_flag.store(true);
        if (stop_wake) stop_wake->wake();
    }
};

// What a stream handle value names.
struct StreamRecord {
    std::shared_ptr<StreamShared> shared;
    std::thread worker;  // none for a record without a worker
    std::shared_ptr<WorkerEnd> end;
    ParkingPlace parking;
    // From the open's options: what ka_close does when it parks the worker,
    // and the clock its wait is measured on.
    void (*on_parked)() noexcept = nullptr;
    SteadyNow now = nullptr;
};

// Streams open at once; an open beyond them fails as an internal fault.
inline constexpr size_t kMaxStreams = 1024;
using StreamHandles = HandleTable<StreamHandle, StreamRecord, kMaxStreams>;
StreamHandles& stream_handles();

// The state behind a handle value while it names an open stream, else null.
std::shared_ptr<StreamShared> stream_shared(StreamHandle* handle);
