// The library's thread owner on Windows.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "worker_thread.h"

namespace {

using namespace std::chrono_literals;

// finish() returns once the function has returned and what it captured is
// gone; a default or finished owner holds nothing, and finishing again, moving
// over or destroying an owner waits for the thread it holds.
TEST(WorkerThread, FinishWaitsForTheFunctionAndWhatItOwned) {
    auto captured = std::make_shared<int>(0);
    std::atomic<bool> returned{false};
    WorkerThread worker([captured, &returned] {
        std::this_thread::sleep_for(50ms);
        returned = true;
    });
    EXPECT_TRUE(worker.running());
    worker.finish();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(captured.use_count(), 1);
    EXPECT_FALSE(worker.running());
    worker.finish();

    std::atomic<int> ended{0};
    std::atomic<bool> let_second_end{false};
    {
        WorkerThread first([&ended] {
            std::this_thread::sleep_for(50ms);
            ++ended;
        });
        first = WorkerThread([&ended, &let_second_end] {
            while (!let_second_end.load()) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(50ms);
            ++ended;
        });
        EXPECT_EQ(ended.load(), 1) << "move-assignment let go of a running thread";
        let_second_end = true;
    }
    EXPECT_EQ(ended.load(), 2) << "the destructor let go of a running thread";
    EXPECT_FALSE(WorkerThread().running());
}

// A thread that ends without its function returning (ExitThread here, or
// TerminateThread from outside) never tells; finish() still returns.
TEST(WorkerThread, FinishReturnsForAThreadEndedWithoutReturning) {
    WorkerThread worker([] { ExitThread(3); });
    worker.finish();
    EXPECT_FALSE(worker.running());
}

}  // namespace
