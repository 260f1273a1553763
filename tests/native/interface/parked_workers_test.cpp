// Workers an open gave up on: parked, then joined by the next open or close
// once they have ended. parked_worker_count() joins nothing, so these tests
// see what open_stream and ka_close themselves left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/eventually.h"
#include "fixtures/taken_error.h"
#include "exports/kelo_audio.h"
#include "streams/startup.h"

namespace {

using namespace std::chrono_literals;

// A worker that sets itself up only once released, long after its opener gave up.
StreamWorkerBody held_until(std::shared_future<void> released) {
    return [released](WorkerContext& context) -> Result<void> {
        released.wait();
        context.report_ready();  // to nobody: the opener is gone
        while (!context.shared.stop_requested()) std::this_thread::sleep_for(1ms);
        return {};
    };
}

StreamWorkerBody ready_until_stopped() {
    return [](WorkerContext& context) -> Result<void> {
        context.report_ready();
        while (!context.shared.stop_requested()) std::this_thread::sleep_for(1ms);
        return {};
    };
}

// Parks one worker that is held until release is set.
void park_one(std::promise<void>& release) {
    OpenOptions options;
    options.startup_wait = 50ms;
    StreamHandle* handle = open_stream(held_until(release.get_future().share()), options);
    ASSERT_EQ(handle, nullptr);
    EXPECT_EQ(take_error(), "o dispositivo de áudio não respondeu");
}

// Nothing left over from earlier tests of this program.
void expect_no_parked_worker() {
    for (int i = 0; i < 500 && join_ended_and_count_parked_workers() != 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(parked_worker_count(), 0u);
}

// Each row: what the host does after a worker it gave up on has ended. Only
// that call may join the worker; it does so once the worker's thread is done,
// and the host calls it again (as a host that keeps going would) until then.
struct Row {
    const char* name;
    const char* what;
    std::function<void(std::vector<StreamHandle*>& spare)> host_call;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.what;
}

class LateWorkers : public ::testing::TestWithParam<Row> {};

TEST_P(LateWorkers, AreJoinedOnceTheyHaveEnded) {
    expect_no_parked_worker();
    // Handles opened before the worker is parked, for rows that close them.
    std::vector<StreamHandle*> spare;
    for (int i = 0; i < 100; ++i) {
        spare.push_back(open_stream(ready_until_stopped()));
        ASSERT_NE(spare.back(), nullptr);
    }
    std::promise<void> release;
    park_one(release);
    EXPECT_EQ(parked_worker_count(), 1u) << "the worker given up on was not parked";
    release.set_value();  // it sets up, finds its stop flag and ends

    int calls = 0;
    while (parked_worker_count() != 0 && calls < 100) {
        GetParam().host_call(spare);
        ++calls;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(parked_worker_count(), 0u) << GetParam().what << " never joined the ended worker";
    for (StreamHandle* handle : spare) ka_close(handle);
    take_error();
}

INSTANTIATE_TEST_SUITE_P(
    HostCalls, LateWorkers,
    ::testing::Values(
        Row{"FailingOpen", "an open that fails",
            [](std::vector<StreamHandle*>&) {
                EXPECT_EQ(open_stream([](WorkerContext&) -> Result<void> { return failure("x: y"); }), nullptr);
            }},
        Row{"SucceedingOpen", "an open that succeeds",
            [](std::vector<StreamHandle*>& spare) { spare.push_back(open_stream(ready_until_stopped())); }},
        Row{"Close", "ka_close",
            [](std::vector<StreamHandle*>& spare) {
                ASSERT_FALSE(spare.empty());
                ka_close(spare.back());
                spare.pop_back();
            }}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

std::atomic<int> parked_calls{0};
void count_parked() noexcept {
    ++parked_calls;
}

// The hook that keeps a parked worker's code loaded runs for a worker given
// up on, and for no other outcome of an open.
TEST(OnParked, RunsOnlyForAWorkerThatIsParked) {
    expect_no_parked_worker();
    struct Case {
        const char* what;
        StreamWorkerBody body;
        int calls;
    };
    std::promise<void> release;
    Case cases[] = {
        {"ready", ready_until_stopped(), 0},
        {"failed", [](WorkerContext&) -> Result<void> { return failure("x: y"); }, 0},
        {"worker gone", [](WorkerContext&) -> Result<void> { throw std::runtime_error("fault"); }, 0},
        {"timed out", held_until(release.get_future().share()), 1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        parked_calls = 0;
        OpenOptions options;
        options.startup_wait = 200ms;
        options.on_parked = count_parked;
        StreamHandle* handle = open_stream(std::move(c.body), options);
        ka_close(handle);
        EXPECT_EQ(parked_calls.load(), c.calls);
    }
    release.set_value();
    take_error();
    expect_no_parked_worker();
}

// The count that joins nothing does not change by being read.
TEST(ParkedWorkerCount, CountsAnEndedWorkerUntilSomethingJoinsIt) {
    expect_no_parked_worker();
    std::promise<void> release;
    park_one(release);
    release.set_value();
    // The worker ends within moments; read many times, the count stays.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(parked_worker_count(), 1u);
        std::this_thread::sleep_for(2ms);
    }
    for (int i = 0; i < 500 && join_ended_and_count_parked_workers() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(join_ended_and_count_parked_workers(), 0u);
    EXPECT_EQ(parked_worker_count(), 0u);
}

// The close's clock: it stands still until the test moves it on.
std::atomic<std::chrono::steady_clock::rep> moved_on{0};
std::chrono::steady_clock::time_point moved_clock() {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(moved_on.load()));
}
void move_clock(std::chrono::milliseconds step) {
    moved_on += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step).count();
}

// A worker stuck in a call that does not return (as a Stop that hangs): the
// close gives up on it after 2 s on its clock and parks it, and the parked
// worker is joined, and its state freed, once the call has returned.
TEST(CloseDeadline, ACloseParksAWorkerThatDoesNotEndWithinTwoSeconds) {
    expect_no_parked_worker();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    parked_calls = 0;
    OpenOptions options;
    options.on_parked = count_parked;
    options.now = moved_clock;
    StreamHandle* handle = open_stream(
        [released](WorkerContext& context) -> Result<void> {
            context.report_ready();
            while (!context.shared.stop_requested()) std::this_thread::sleep_for(1ms);
            released.wait();  // the stop call that hangs
            return {};
        },
        options);
    ASSERT_NE(handle, nullptr);
    std::weak_ptr<StreamShared> state = stream_shared(handle);
    std::atomic<bool> returned{false};
    std::thread closer([&] {
        ka_close(handle);
        returned = true;
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned.load()) << "the close did not wait for the worker";
    move_clock(1900ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned.load()) << "the close gave up before 2 s";
    move_clock(200ms);
    const bool came_back = eventually([&] { return returned.load(); }, 3000ms);
    if (!came_back) release.set_value();
    closer.join();
    ASSERT_TRUE(came_back) << "the close waited for the worker past 2 s";
    EXPECT_EQ(parked_calls.load(), 1);
    EXPECT_EQ(parked_worker_count(), 1u);
    EXPECT_FALSE(state.expired()) << "the worker still holds the state";
    EXPECT_EQ(ka_queued(handle), 0u);  // the value names nothing any more
    take_error();

    release.set_value();
    EXPECT_TRUE(eventually([] { return join_ended_and_count_parked_workers() == 0; }, 3000ms));
    EXPECT_TRUE(state.expired());
}

// A worker that ends within the 2 s is joined by the close itself.
TEST(CloseDeadline, AWorkerThatEndsInTimeIsJoinedNotParked) {
    expect_no_parked_worker();
    parked_calls = 0;
    OpenOptions options;
    options.on_parked = count_parked;
    options.now = moved_clock;
    std::atomic<bool> ended{false};
    StreamHandle* handle = open_stream(
        [&](WorkerContext& context) -> Result<void> {
            context.report_ready();
            while (!context.shared.stop_requested()) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(300ms);  // a slow Stop, well inside the deadline
            ended = true;
            return {};
        },
        options);
    ASSERT_NE(handle, nullptr);
    ka_close(handle);
    EXPECT_TRUE(ended.load());
    EXPECT_EQ(parked_calls.load(), 0);
    EXPECT_EQ(parked_worker_count(), 0u);
}

}  // namespace
