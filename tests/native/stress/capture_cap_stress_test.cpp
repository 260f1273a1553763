// A capture-like worker that converts stereo engine bytes through the
// capture core far faster than two slow readers take them: the queue never
// holds more than ten seconds, only the oldest samples are ever dropped, and
// nothing is duplicated or reordered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "capture/capture_core.h"
#include "exports/kelo_audio.h"
#include "stress_workers.h"

namespace {

using namespace stress;

TEST(CaptureCap, SlowReadersSeeTheNewestTenSecondsInOrder) {
    constexpr size_t kFramesPerTurn = 4800;
    constexpr size_t kTotal = 3'000'000;  // over six times the cap
    std::atomic<bool> produced{false};
    std::atomic<size_t> produced_count{0};
    StreamHandle* handle = open_stream([&](WorkerContext& context) -> Result<void> {
        LiveWorker live;
        context.report_ready();
        CaptureFifo fifo(2);
        std::vector<float> frames(2 * kFramesPerTurn);
        size_t next = 0;
        while (!context.shared.stop_requested()) {
            if (next < kTotal) {
                // Both channels carry the sequence number, so their average does too.
                for (size_t i = 0; i < kFramesPerTurn; ++i) frames[2 * i] = frames[2 * i + 1] = static_cast<float>(next + i);
                fifo.append(reinterpret_cast<const uint8_t*>(frames.data()), frames.size() * sizeof(float));
                next += kFramesPerTurn;
                produced_count = next;
                std::lock_guard guard(context.shared.queue_lock);
                fifo.convert_into(context.shared.queue);
                cap_capture_queue(context.shared.queue);
            } else {
                produced = true;
                std::this_thread::sleep_for(1ms);
            }
        }
        return {};
    });
    ASSERT_NE(handle, nullptr);

    std::vector<std::vector<float>> seen(2);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            // Start only once more than the cap has been produced, so the readers
            // are behind however fast this machine runs either side.
            while (produced_count.load() <= 2 * kCaptureQueueLimit) std::this_thread::yield();
            std::vector<float> buffer(3000);
            while (!done.load()) {
                const intptr_t n = ka_read(handle, buffer.data(), buffer.size());
                ASSERT_GE(n, 0);
                seen[r].insert(seen[r].end(), buffer.begin(), buffer.begin() + n);
                if (produced.load() && n == 0) break;
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    threads.emplace_back([&] {
        while (!done.load()) {
            ASSERT_LE(ka_queued(handle), kCaptureQueueLimit);
            std::this_thread::yield();
        }
    });
    threads[0].join();
    threads[1].join();
    done = true;
    threads[2].join();
    ka_close(handle);

    std::vector<float> all;
    for (const auto& reader : seen) {
        for (size_t i = 1; i < reader.size(); ++i) ASSERT_LT(reader[i - 1], reader[i]) << "reordered or duplicated";
        all.insert(all.end(), reader.begin(), reader.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a sample was read twice";
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), static_cast<float>(kTotal - 1)) << "the newest sample must never be dropped";
    EXPECT_LT(all.size(), kTotal) << "the readers were meant to fall behind";
    // Once production ended, everything still queued was read: the newest ten seconds are all there.
    const size_t tail = std::min(all.size(), kCaptureQueueLimit);
    for (size_t i = 0; i < tail; ++i) {
        ASSERT_EQ(all[all.size() - 1 - i], static_cast<float>(kTotal - 1 - i)) << "gap among the newest samples";
    }
}

}  // namespace
