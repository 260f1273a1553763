#pragma once
// The state a stream's worker and its caller share, and the handle the open
// calls return.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "sample_queue.h"

struct StreamShared {
    std::mutex error_lock;
    std::optional<std::string> error_slot;
    std::mutex queue_lock;
    SampleQueue queue;
    std::atomic<bool> stop_flag{false};

    // The worker's final error; every later ka_read/ka_write fails with it.
    void store_error(std::string text);
    bool stop_requested() const { return stop_flag.load(); }
};

struct StreamHandle {
    std::shared_ptr<StreamShared> shared;
    std::thread worker;
};
