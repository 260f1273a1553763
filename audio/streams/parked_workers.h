#pragma once
// A worker thread's end, and the process-wide list of workers given up on:
// a close or an open that stops waiting for a worker parks it here, and a
// later open or close joins it once it has ended (parked, never detached).
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <thread>

#include "streams/channel_signal.h"

// How long a wait on a worker's end sleeps before it reads its clock again: a
// clock other than the real one (a test's) may have moved on meanwhile.
inline constexpr std::chrono::milliseconds kEndWaitSlice{50};

// Marked by a worker thread's last step: what a close waits on, with a deadline.
class WorkerEnd {
public:
    void mark() noexcept;
    bool ended() noexcept;
    // True once marked; false when the deadline, on `now`'s clock (null:
    // steady_clock::now), passed first. The clock is read again at least
    // every kEndWaitSlice.
    bool wait_until(std::chrono::steady_clock::time_point deadline, SteadyNow now) noexcept;

private:
    ChannelSignal signal_;
    bool ended_ = false;
};

// Marks its WorkerEnd as it goes: the last thing a worker thread does.
class WorkerEndMark {
public:
    explicit WorkerEndMark(std::shared_ptr<WorkerEnd> end) : end_(std::move(end)) {}
    WorkerEndMark(const WorkerEndMark&) = delete;
    WorkerEndMark& operator=(const WorkerEndMark&) = delete;
    ~WorkerEndMark() {
        if (end_) end_->mark();
    }

private:
    std::shared_ptr<WorkerEnd> end_;
};

// A worker given up on: parked until it has ended, then joined by a later
// open or close. Never detached: winpthreads can crash or hang a later join
// when a thread is detached while it is ending.
struct ParkedWorker {
    std::thread thread;
    std::shared_ptr<WorkerEnd> end;
};

// A place in the list of parked workers, made ahead, so that parking needs
// no memory.
class ParkingPlace {
public:
    ParkingPlace() : entry_(1) {}
    void park(std::thread worker, std::shared_ptr<WorkerEnd> end) noexcept;

private:
    std::list<ParkedWorker> entry_;
};

// How long a close waits for a worker that was asked to stop.
inline constexpr std::chrono::milliseconds kCloseWait{2000};

// Stops waiting for a worker after kCloseWait on `now`'s clock: a worker
// that has ended is joined, any other is parked (on_parked runs first, as
// for an opener that gives up). Then joins the parked workers that have ended.
void end_worker(std::thread& worker, const std::shared_ptr<WorkerEnd>& end, ParkingPlace& parking, SteadyNow now,
                void (*on_parked)() noexcept) noexcept;

// Workers given up after a time-out that have not ended yet: joins the
// ended ones first.
size_t join_ended_and_count_parked_workers();
// Workers parked after a time-out and not joined yet, ended or not. Joins
// nothing, so a test sees what the last open or close left.
size_t parked_worker_count();
// Joins the parked workers that have ended; open_stream and ka_close call it.
void join_ended_parked_workers() noexcept;
