#pragma once
// A clock for the tool's commands that moves only when they pause: a check
// of 20 s runs at once, and what the fakes deliver by the clock comes out
// the same on every run, under the sanitizers too.
#include <atomic>
#include <thread>

#include "commands.h"

class FakeClock : public ToolClock {
public:
    double now() override { return now_.load(); }
    void sleep(double seconds) override {
        ++sleeps_;
        if (seconds > 0) advance(seconds);
        // Another thread of the test (a console handler) may be waiting to run.
        std::this_thread::yield();
    }
    void advance(double seconds) {
        double t = now_.load();
        while (!now_.compare_exchange_weak(t, t + seconds)) {
        }
    }
    // Pauses seen, for tests that count them.
    size_t sleeps() const { return sleeps_.load(); }

private:
    std::atomic<double> now_{1000};
    std::atomic<size_t> sleeps_{0};
};
