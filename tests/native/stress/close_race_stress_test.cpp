// ka_close while the host's other threads are still inside calls on the same
// handle, as a Python host does when it clears a flag and closes without
// joining its reader: calls in flight finish safely, later ones fail with
// "fluxo de áudio fechado", and a value never names a newer stream.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/taken_error.h"
#include "exports/kelo_audio.h"
#include "errors/last_error.h"
#include "stress_workers.h"

namespace {

using namespace stress;

StreamWorkerBody idle_until_stopped() {
    return [](WorkerContext& context) -> Result<void> {
        context.report_ready();
        while (!context.shared.stop_requested()) std::this_thread::sleep_for(1ms);
        return {};
    };
}

// The reader keeps looping on ka_read after the close; every read after the
// close has begun fails, and none touches what the close freed.
TEST(CloseRace, AReaderStillLoopingWhileTheHandleIsClosed) {
    for (int round = 0; round < 50; ++round) {
        StreamHandle* handle = open_stream(producer(1'000'000, 480, 100us));
        ASSERT_NE(handle, nullptr);
        std::atomic<bool> closed{false};
        std::atomic<int> reads_after_close{0};
        std::atomic<int> wrong_results{0};
        std::string text_after_close;
        std::thread reader([&] {
            std::vector<float> buffer(960);
            while (reads_after_close.load() < 20) {
                const bool was_closed = closed.load();
                const intptr_t got = ka_read(handle, buffer.data(), buffer.size());
                if (!was_closed) continue;
                if (got != -1) ++wrong_results;
                if (reads_after_close++ == 0) text_after_close = take_error();
            }
        });
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
        ka_close(handle);
        closed.store(true);
        reader.join();
        EXPECT_EQ(wrong_results.load(), 0);
        EXPECT_EQ(text_after_close, "fluxo de áudio fechado");
    }
}

// The host's natural shape, many times: the reader loops while a flag is
// set; the main thread clears the flag and closes at once, without a join.
TEST(CloseRace, FlagThenCloseWithoutJoiningTheReader) {
    constexpr int kCloses = 3000;
    for (int round = 0; round < kCloses; ++round) {
        StreamHandle* handle = open_stream(producer(1'000'000, 480, 0us));
        ASSERT_NE(handle, nullptr);
        std::atomic<bool> running{true};
        std::thread reader([&] {
            std::vector<float> buffer(480);
            while (running.load()) ka_read(handle, buffer.data(), buffer.size());
            ka_read(handle, buffer.data(), buffer.size());
        });
        std::this_thread::yield();
        running.store(false);
        ka_close(handle);
        reader.join();
    }
    EXPECT_EQ(live_workers().load(), 0);
}

// Each call after the close: its result as on a failed stream, and the text.
TEST(CloseRace, EveryCallAfterCloseFailsWithTheClosedText) {
    struct Row {
        const char* call;
        std::function<std::string(StreamHandle*)> run;  // the result as text
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"ka_read", [](StreamHandle* h) { float b[4]; return std::to_string(ka_read(h, b, 4)); }, "-1"},
        {"ka_write", [](StreamHandle* h) { float b[4] = {}; return std::to_string(ka_write(h, b, 4)); }, "-1"},
        {"ka_queued", [](StreamHandle* h) { return std::to_string(ka_queued(h)); }, "0"},
        {"ka_clear", [](StreamHandle* h) { ka_clear(h); return std::string("nothing"); }, "nothing"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.call);
        StreamHandle* handle = open_stream(idle_until_stopped());
        ASSERT_NE(handle, nullptr);
        float samples[1000] = {};
        ASSERT_EQ(ka_write(handle, samples, 1000), 0);
        ka_close(handle);
        set_last_error("before");
        EXPECT_EQ(row.run(handle), row.expected);
        EXPECT_EQ(take_error(), "fluxo de áudio fechado");
    }
}

// A closed value and one never handed out are no streams; a stream opened
// after the close never answers to the old value.
TEST(CloseRace, AClosedValueNeverNamesANewerStream) {
    StreamHandle* first = open_stream(idle_until_stopped());
    ASSERT_NE(first, nullptr);
    ka_close(first);
    std::vector<StreamHandle*> later;
    for (int i = 0; i < 20; ++i) {
        later.push_back(open_stream(idle_until_stopped()));
        ASSERT_NE(later.back(), nullptr);
        EXPECT_NE(later.back(), first);
        float samples[100] = {};
        ASSERT_EQ(ka_write(later.back(), samples, 100), 0);
    }
    EXPECT_EQ(ka_queued(first), 0u);
    EXPECT_EQ(ka_queued(reinterpret_cast<StreamHandle*>(uintptr_t{0x12345})), 0u);
    EXPECT_EQ(take_error(), "fluxo de áudio fechado");
    for (StreamHandle* handle : later) {
        EXPECT_EQ(ka_queued(handle), 100u);
        ka_close(handle);
    }
}

TEST(CloseRace, ASecondCloseDoesNothing) {
    std::atomic<bool> ended{false};
    StreamHandle* handle = open_stream([&](WorkerContext& context) -> Result<void> {
        context.report_ready();
        while (!context.shared.stop_requested()) std::this_thread::sleep_for(1ms);
        ended.store(true);
        return {};
    });
    ASSERT_NE(handle, nullptr);
    ka_close(handle);
    EXPECT_TRUE(ended.load());
    set_last_error("untouched");
    ka_close(handle);
    EXPECT_EQ(take_error(), "untouched");
}

// Two threads close one handle at once: one closes it, the other returns.
TEST(CloseRace, TwoThreadsCloseOneHandleAtOnce) {
    for (int round = 0; round < 500; ++round) {
        StreamHandle* handle = open_stream(producer(1'000'000, 480, 1ms));
        ASSERT_NE(handle, nullptr);
        std::atomic<bool> go{false};
        std::vector<std::thread> closers;
        for (int t = 0; t < 2; ++t) {
            closers.emplace_back([&] {
                while (!go.load()) std::this_thread::yield();
                ka_close(handle);
            });
        }
        go.store(true);
        for (std::thread& closer : closers) closer.join();
    }
    EXPECT_EQ(live_workers().load(), 0);
}

}  // namespace
