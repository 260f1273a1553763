#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/eventually.h"
#include "fixtures/taken_error.h"
#include "exports/export_guard.h"
#include "exports/kelo_audio.h"
#include "errors/last_error.h"
#include "streams/startup.h"

namespace {

using namespace std::chrono_literals;

// A worker that reports ready and then runs until stopped, counting turns.
struct LoopingWorker {
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

    StreamWorkerBody body(std::chrono::milliseconds delay_before_ready = 0ms) const {
        return [ended = ended, delay_before_ready](WorkerContext& context) -> Result<void> {
            std::this_thread::sleep_for(delay_before_ready);
            context.report_ready();
            while (!context.shared.stop_requested()) std::this_thread::sleep_for(1ms);
            ended->store(true);
            return {};
        };
    }
};

TEST(OpenStream, ReadyGivesAHandleAndCloseJoinsTheWorker) {
    LoopingWorker worker;
    set_last_error("untouched");
    StreamHandle* handle = open_stream(worker.body());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(take_error(), "untouched");
    std::weak_ptr<StreamShared> state = stream_shared(handle);
    EXPECT_FALSE(worker.ended->load());
    ka_close(handle);
    EXPECT_TRUE(worker.ended->load());  // ka_close returned after the worker ended
    EXPECT_TRUE(state.expired());       // and the state is gone with it
}

TEST(OpenStream, FailedOpensLeaveNoWorkerBehind) {
    for (int i = 0; i < 200; ++i) {
        StreamHandle* handle = open_stream([](WorkerContext&) -> Result<void> { return failure("x: y"); });
        ASSERT_EQ(handle, nullptr);
    }
    EXPECT_EQ(join_ended_and_count_parked_workers(), 0u);
}

TEST(OpenStream, LateWorkerTimesOutThenStopsByItself) {
    LoopingWorker worker;
    const auto start = std::chrono::steady_clock::now();
    OpenOptions options;
    options.startup_wait = 300ms;
    StreamHandle* handle = open_stream(worker.body(800ms), options);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(handle, nullptr);
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 800ms);
    EXPECT_EQ(take_error(), "o dispositivo de áudio não respondeu");
    // The worker reports ready to nobody, finds its stop flag set and ends.
    for (int i = 0; i < 300 && !worker.ended->load(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(worker.ended->load());
    EXPECT_TRUE(eventually([] { return join_ended_and_count_parked_workers() == 0; }, 1000ms));
}

// A stop wake that latches: wait() returns at once after the first wake.
class LatchWake final : public StopWake {
public:
    void wake() noexcept override {
        {
            std::lock_guard guard(lock_);
            ++wakes_;
        }
        woken_.notify_all();
    }
    // Whether a wake came within the limit.
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock guard(lock_);
        return woken_.wait_for(guard, limit, [&] { return wakes_ > 0; });
    }
    int wakes() {
        std::lock_guard guard(lock_);
        return wakes_;
    }

private:
    std::mutex lock_;
    std::condition_variable woken_;
    int wakes_ = 0;
};

// What a worker that waits on its stop wake (at most 10 s) saw.
struct WakeWaiter {
    std::atomic<bool> had_the_wake{false};  // options.stop_wake, before the worker ran
    std::atomic<bool> woken{false};
    std::atomic<bool> flag_set_when_woken{false};
    std::atomic<bool> ended{false};
};

// ka_close, and an open that gives up on a late worker, set the stop flag and
// then wake the worker once, through the wake given in the open options.
TEST(OpenStream, AStopWakesTheWorkerOnceAfterSettingTheFlag) {
    struct Case {
        const char* what;
        std::chrono::milliseconds delay_before_ready;
        std::chrono::milliseconds startup_wait;
    };
    const Case cases[] = {
        {"ka_close", 0ms, 8000ms},
        {"an open that gave up", 600ms, 200ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto wake = std::make_shared<LatchWake>();
        auto seen = std::make_shared<WakeWaiter>();
        OpenOptions options;
        options.startup_wait = c.startup_wait;
        options.stop_wake = wake;
        StreamHandle* handle = open_stream(
            [wake, seen, delay = c.delay_before_ready](WorkerContext& context) -> Result<void> {
                seen->had_the_wake = context.shared.stop_wake == wake;
                std::this_thread::sleep_for(delay);
                context.report_ready();
                seen->woken = wake->wait(10s);
                seen->flag_set_when_woken = context.shared.stop_requested();
                while (!context.shared.stop_requested()) std::this_thread::sleep_for(1ms);
                seen->ended = true;
                return {};
            },
            options);
        if (handle != nullptr) ka_close(handle);
        EXPECT_EQ(handle == nullptr, c.startup_wait < c.delay_before_ready);
        EXPECT_TRUE(eventually([&] { return seen->ended.load(); }, 10s));
        EXPECT_TRUE(seen->had_the_wake.load());
        EXPECT_TRUE(seen->woken.load()) << "the worker sat out its wait";
        EXPECT_TRUE(seen->flag_set_when_woken.load()) << "woken before the flag was set";
        EXPECT_EQ(wake->wakes(), 1);
        take_error();
    }
    EXPECT_TRUE(eventually([] { return join_ended_and_count_parked_workers() == 0; }, 1000ms));
}

// A clock the test moves on by hand, counting its reads.
std::atomic<std::chrono::steady_clock::rep> hand_clock_ticks{0};
std::atomic<int> hand_clock_reads{0};
std::chrono::steady_clock::time_point hand_clock_now() {
    ++hand_clock_reads;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(hand_clock_ticks.load()));
}
void advance_hand_clock(std::chrono::steady_clock::duration step) {
    hand_clock_ticks += step.count();
}
// Whether the opener has read the clock twice more: it has seen the time as
// it stands now and gone back to its wait at least once.
bool opener_read_the_clock() {
    const int from = hand_clock_reads.load();
    return eventually([&] { return hand_clock_reads.load() >= from + 2; }, 2000ms);
}

// With the default options but the clock, the opener of a worker that never
// reports waits out 8 s on that clock: still waiting 1 ms before, given up at
// 8 s exactly, without 8 s of the wall clock.
TEST(OpenStream, TheDefaultStartupWaitEndsWhenEightSecondsHavePassedOnTheOpenersClock) {
    hand_clock_ticks = std::chrono::steady_clock::duration(1000s).count();
    OpenOptions options;
    options.now = &hand_clock_now;
    const auto never_reports = [](WorkerContext& context) -> Result<void> {
        while (!context.shared.stop_requested()) std::this_thread::sleep_for(1ms);
        return {};
    };
    const auto real_start = std::chrono::steady_clock::now();
    auto opened = std::async(std::launch::async, [&] {
        StreamHandle* handle = open_stream(never_reports, options);
        return std::make_pair(handle, take_error());
    });
    // However the test ends, an opener still waiting is let go first.
    struct LetTheOpenerGo {
        ~LetTheOpenerGo() { advance_hand_clock(1h); }
    } let_the_opener_go;
    ASSERT_TRUE(opener_read_the_clock());
    for (const auto step : {4000ms, 3999ms}) {
        advance_hand_clock(step);
        ASSERT_TRUE(opener_read_the_clock());
        ASSERT_EQ(opened.wait_for(0s), std::future_status::timeout) << "given up before 8 s had passed";
    }
    advance_hand_clock(1ms);
    ASSERT_EQ(opened.wait_for(2s), std::future_status::ready) << "still waiting after 8 s";
    const auto [handle, error] = opened.get();
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(error, "o dispositivo de áudio não respondeu");
    EXPECT_LT(std::chrono::steady_clock::now() - real_start, 4s) << "the wall clock was waited on";
    EXPECT_TRUE(eventually([] { return join_ended_and_count_parked_workers() == 0; }, 2000ms));
}

TEST(OpenStream, FailureAfterReadyReachesTheCallerThroughReadAndWrite) {
    std::promise<void> fail_now;
    auto fail_signal = fail_now.get_future().share();
    StreamHandle* handle = open_stream([fail_signal](WorkerContext& context) -> Result<void> {
        context.report_ready();
        fail_signal.wait();
        return failure("dispositivo removido: Windows returned an error: 0x88890004");
    });
    ASSERT_NE(handle, nullptr);
    set_last_error("opened");
    fail_now.set_value();
    float sample = 1;
    intptr_t got = 0;
    for (int i = 0; i < 200 && got != -1; ++i) {
        got = ka_read(handle, &sample, 1);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(got, -1);
    EXPECT_EQ(take_error(), "dispositivo removido: Windows returned an error: 0x88890004");
    EXPECT_EQ(ka_write(handle, &sample, 1), -1);
    ka_close(handle);
}

// A fault after the ready report (a scratch buffer that cannot grow) fails
// the stream as an error would, with the internal-fault text.
TEST(OpenStream, FaultAfterReadyFailsReadAndWriteWithTheInternalFaultText) {
    std::promise<void> fault_now;
    auto fault_signal = fault_now.get_future().share();
    StreamHandle* handle = open_stream([fault_signal](WorkerContext& context) -> Result<void> {
        context.report_ready();
        fault_signal.wait();
        throw std::bad_alloc();
    });
    ASSERT_NE(handle, nullptr);
    float samples[480] = {};
    ASSERT_EQ(ka_write(handle, samples, 480), 0);
    fault_now.set_value();
    set_last_error("opened");
    EXPECT_TRUE(eventually([&] { return ka_write(handle, samples, 0) == -1; }, 2000ms));
    EXPECT_EQ(take_error(), "falha interna no áudio");
    EXPECT_EQ(ka_read(handle, samples, 480), -1);
    EXPECT_EQ(take_error(), "falha interna no áudio");
    EXPECT_EQ(ka_queued(handle), 480u);  // nothing queued after the fault
    ka_close(handle);
}

// A worker that reports ready and then fails before its opener looks at the
// channel: the opener takes the ready report, the first one sent, and the
// failure reaches the caller through the handle.
TEST(OpenStream, TheFirstReportWinsWhenTheWorkerFailsRightAfterReady) {
    OpenOptions options;
    // Returns only once the worker has sent both reports and ended.
    options.start_thread = [](std::function<void()> body) {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        std::thread worker([body = std::move(body), done] {
            body();
            done->set_value();
        });
        finished.wait();
        return worker;
    };
    StreamHandle* handle = open_stream(
        [](WorkerContext& context) -> Result<void> {
            context.report_ready();
            return failure("dispositivo removido: Windows returned an error: 0x88890004");
        },
        options);
    ASSERT_NE(handle, nullptr) << take_error();
    float sample = 0;
    EXPECT_EQ(ka_read(handle, &sample, 1), -1);
    EXPECT_EQ(take_error(), "dispositivo removido: Windows returned an error: 0x88890004");
    ka_close(handle);
}

TEST(StartupChannel, TheFirstOfTwoReportsIsTheOneReceived) {
    StartupChannel channel = make_startup_channel();
    EXPECT_TRUE(channel.sender.send(StartupReport::ready()));
    EXPECT_TRUE(channel.sender.send(StartupReport::failed("x: y")));
    StartupOutcome outcome = channel.receiver.receive_until(std::chrono::steady_clock::now() + 1s);
    ASSERT_EQ(outcome.kind, StartupOutcome::Kind::report);
    EXPECT_FALSE(outcome.report.failure.has_value());
}

TEST(OpenStream, ThreadThatCannotBeCreatedIsAnInternalFault) {
    OpenOptions options;
    options.start_thread = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    set_last_error("before");
    StreamHandle* handle = guarded_export<StreamHandle*>(nullptr, [&] {
        return open_stream([](WorkerContext&) -> Result<void> { return {}; }, options);
    });
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(take_error(), "falha interna no áudio");
}

TEST(OpenStream, StreamsOpenedAtOnceFromSeveralThreadsAreIndependent) {
    std::vector<std::thread> openers;
    std::vector<StreamHandle*> handles(4);
    for (size_t t = 0; t < handles.size(); ++t) {
        openers.emplace_back([&, t] {
            handles[t] = open_stream([t](WorkerContext& context) -> Result<void> {
                context.report_ready();
                const float value = static_cast<float>(t);
                while (!context.shared.stop_requested()) {
                    {
                        std::lock_guard guard(context.shared.queue_lock);
                        if (context.shared.queue.length() < 10) context.shared.queue.append(&value, 1);
                    }
                    std::this_thread::sleep_for(1ms);
                }
                return {};
            });
        });
    }
    for (auto& opener : openers) opener.join();
    for (size_t t = 0; t < handles.size(); ++t) {
        ASSERT_NE(handles[t], nullptr);
        float sample = -1;
        for (int i = 0; i < 500 && ka_read(handles[t], &sample, 1) == 0; ++i) std::this_thread::sleep_for(1ms);
        EXPECT_EQ(sample, static_cast<float>(t));
    }
    for (StreamHandle* handle : handles) ka_close(handle);
}

TEST(StartupChannel, SendAfterTheReceiverIsGoneFailsAtOnce) {
    StartupChannel channel = make_startup_channel();
    { StartupReceiver gone = std::move(channel.receiver); }
    EXPECT_FALSE(channel.sender.send(StartupReport::ready()));
}

TEST(StartupChannel, ReportSentBeforeTheWorkerEndedIsStillReceived) {
    StartupChannel channel = make_startup_channel();
    std::thread([sender = std::move(channel.sender)]() mutable {
        sender.send(StartupReport::failed("x: y"));
    }).join();
    StartupOutcome outcome = channel.receiver.receive_until(std::chrono::steady_clock::now() + 1s);
    ASSERT_EQ(outcome.kind, StartupOutcome::Kind::report);
    EXPECT_EQ(outcome.report.failure, "x: y");
}

}  // namespace
