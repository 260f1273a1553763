// Open/close storms from several threads: streams that start, fail at once,
// or report too late, closed at once or after some reads. Every ka_close
// returns with its worker ended, and nothing is left running at the end.
#include <gtest/gtest.h>

#include <random>

#include "fixtures/eventually.h"
#include "exports/kelo_audio.h"
#include "stress_workers.h"

namespace {

using namespace stress;

// Runs a storm of stream openings on four threads, sixty rounds each, where a seeded draw picks
// how the worker starts. Start ties a draw to one worker body and one expected result of
// open_stream: ready must give a handle, the other two must give null. A thread keeps its own
// generator and buffer and shares just the atomic tallies, which are compared once the threads are
// joined. Workers that reported too late outlive the open_stream call that gave up on them, so the
// last step waits for the parked count and live_workers to reach zero.
enum class Start { ready, fails, too_late };

TEST(OpenCloseStorm, EveryStreamEndsAndNoWorkerIsLeft) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 60;
    std::atomic<int> opened{0}, refused{0}, timed_out{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Seeding with the thread index gives the threads different mixes of paths, while a
            // repeated run draws the same ones.
            std::mt19937 random(t);
            std::vector<float> buffer(960);
            for (int round = 0; round < kRounds; ++round) {
                const auto start = static_cast<Start>(std::uniform_int_distribution<int>(0, 2)(random));
                OpenOptions options;
                StreamWorkerBody body;
                switch (start) {
                    case Start::ready:
                        body = producer(1'000'000, 480, 10ms);
                        break;
                    case Start::fails:
                        body = [](WorkerContext&) -> Result<void> {
                            LiveWorker live;
                            return failure("iniciar captura: Windows returned an error: 0x88890008");
                        };
                        break;
                    case Start::too_late:
                        // The wait ends after 5 ms but the body sleeps 30 ms before it reports, so
                        // open_stream has given up by then.
                        options.startup_wait = 5ms;
                        body = [](WorkerContext& context) -> Result<void> {
                            LiveWorker live;
                            std::this_thread::sleep_for(30ms);
                            context.report_ready();
                            while (!context.shared.stop_requested()) std::this_thread::sleep_for(10ms);
                            return {};
                        };
                        break;
                }
                StreamHandle* handle = open_stream(std::move(body), options);
                if (start != Start::ready) {
                    ASSERT_EQ(handle, nullptr);
                    (start == Start::fails ? refused : timed_out)++;
                    continue;
                }
                ASSERT_NE(handle, nullptr);
                ++opened;
                const int reads = std::uniform_int_distribution<int>(0, 3)(random);
                for (int r = 0; r < reads; ++r) {
                    ASSERT_GE(ka_read(handle, buffer.data(), buffer.size()), 0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(r * 3));
                }
                // A weak pointer adds no owner, so it expires as soon as the worker and the stream
                // table have let go. It must be taken before the close, while the handle still
                // names the stream.
                std::weak_ptr<StreamShared> state = stream_shared(handle);
                ka_close(handle);
                ASSERT_TRUE(state.expired()) << "ka_close returned before its worker let go";
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(opened + refused + timed_out, kThreads * kRounds);
    EXPECT_GT(opened.load(), 0);
    EXPECT_GT(timed_out.load(), 0);

    // Late workers find their stop flag within one turn of their loop.
    eventually([] { return join_ended_and_count_parked_workers() == 0 && live_workers().load() == 0; });
    EXPECT_EQ(join_ended_and_count_parked_workers(), 0u);
    EXPECT_EQ(live_workers().load(), 0);
}

}  // namespace
