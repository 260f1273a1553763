// The start-up channel's lock and condition on Windows: a wait that nobody
// ends returns no earlier than its deadline, also for a time-out that is not
// a whole number of milliseconds (SleepConditionVariableSRW takes whole ones).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "streams/channel_signal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ChannelSignal, AWaitNobodyEndsLastsUntilItsDeadline) {
    const std::chrono::microseconds waits[] = {300us, 900us, 1500us, 2700us, 10100us};
    ChannelSignal signal;
    for (const auto wait : waits) {
        SCOPED_TRACE(wait.count());
        signal.lock();
        const auto deadline = Clock::now() + wait;
        signal.wait_until(deadline);
        const auto woke = Clock::now();
        signal.unlock();
        EXPECT_GE(woke, deadline) << "woke " << std::chrono::duration<double, std::micro>(deadline - woke).count()
                                  << " us early";
    }
}

TEST(ChannelSignal, ANotifyEndsTheWaitBeforeItsDeadline) {
    ChannelSignal signal;
    bool told = false;
    std::thread teller([&] {
        std::this_thread::sleep_for(50ms);
        signal.lock();
        told = true;
        signal.unlock();
        signal.notify_all();
    });
    signal.lock();
    const auto deadline = Clock::now() + 10s;
    while (!told && Clock::now() < deadline) signal.wait_until(deadline);
    const bool in_time = Clock::now() < deadline;
    signal.unlock();
    teller.join();
    EXPECT_TRUE(in_time);
}

}  // namespace
