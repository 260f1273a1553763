#pragma once
// Stream worker bodies for the stress tests: they move sequence-numbered
// samples through the queue at audio rate (480 samples per 10 ms turn) or as
// fast as they can, the way the capture and render workers use it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/taken_error.h"
#include "render/render_core.h"
#include "streams/startup.h"

namespace stress {

using namespace std::chrono_literals;

// Counts the worker bodies running right now, across all streams.
inline std::atomic<int>& live_workers() {
    static std::atomic<int> count{0};
    return count;
}

struct LiveWorker {
    LiveWorker() { ++live_workers(); }
    ~LiveWorker() { --live_workers(); }
};

// Sleeps until the next turn; period 0 only yields.
class Pacer {
public:
    explicit Pacer(std::chrono::microseconds period) : period_(period), next_(std::chrono::steady_clock::now()) {}
    void wait() {
        if (period_.count() == 0) {
            std::this_thread::yield();
            return;
        }
        next_ += period_;
        std::this_thread::sleep_until(next_);
    }

private:
    std::chrono::microseconds period_;
    std::chrono::steady_clock::time_point next_;
};

// Like a capture worker: appends `total` samples numbered 0, 1, 2 ... in
// blocks of `block`, one block per turn under one hold of the queue lock,
// then idles until stopped. With fail_text it stores that error after the
// last block instead of idling.
inline StreamWorkerBody producer(size_t total, size_t block, std::chrono::microseconds period,
                                 std::string fail_text = {}) {
    return [=](WorkerContext& context) -> Result<void> {
        LiveWorker live;
        context.report_ready();
        std::vector<float> samples(block);
        size_t next = 0;
        Pacer pacer(period);
        while (!context.shared.stop_requested()) {
            if (next < total) {
                const size_t n = std::min(block, total - next);
                for (size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(next + i);
                std::lock_guard guard(context.shared.queue_lock);
                context.shared.queue.append(samples.data(), n);
                next += n;
            } else if (!fail_text.empty()) {
                return failure(fail_text);
            }
            pacer.wait();
        }
        return {};
    };
}

// Like a render worker: drains `block` samples per turn with the render
// core's fill step and records every non-zero sample (zeros are the
// silence the fill pads with) into `played`.
inline StreamWorkerBody consumer(size_t block, std::chrono::microseconds period,
                                 std::shared_ptr<std::vector<float>> played) {
    return [=](WorkerContext& context) -> Result<void> {
        LiveWorker live;
        context.report_ready();
        std::vector<float> scratch;
        Pacer pacer(period);
        while (!context.shared.stop_requested()) {
            fill_render_scratch(context.shared, scratch, block);
            for (float sample : scratch) {
                if (sample != 0.0f) played->push_back(sample);
            }
            pacer.wait();
        }
        return {};
    };
}

}  // namespace stress
