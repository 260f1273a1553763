#pragma once
// Start-up of stream workers: the channel on which a worker reports ready or
// failed, the frame every stream worker runs in, and open_stream.
//
// A stream's life:
// 1. open: open_stream makes the StreamShared and starts the worker, which
//    opens its Windows objects and reports ready or a failure text; the
//    opener waits up to 8 s for that report.
// 2. ready: the handle goes to the caller. Failed: the worker is ending on
//    its own and is joined at once.
// 3. time-out: the opener sets the stop flag and parks the worker in a
//    process-wide list; a later open or close joins it once it has ended
//    (late workers are parked, never detached).
// 4. close: ka_close shuts the handle value to new calls and waits for those
//    in flight, sets the stop flag and waits up to 2 s for the worker: it is
//    joined, or parked as in 3 when it has not ended by then. Then the record
//    goes, and the parked workers that have ended are joined.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "streams/channel_signal.h"
#include "errors/error_texts.h"
#include "errors/result.h"
#include "streams/stream.h"

// From a stream worker to its opener: ready (no failure) or failed with a text.
struct StartupReport {
    std::optional<std::string> failure;

    static StartupReport ready() { return {}; }
    static StartupReport failed(std::string text) { return {std::move(text)}; }
};

struct StartupChannelState;

class StartupSender {
public:
    explicit StartupSender(std::shared_ptr<StartupChannelState> state);
    StartupSender(StartupSender&&) noexcept = default;
    StartupSender& operator=(StartupSender&&) = delete;
    ~StartupSender();
    // Never blocks; false when the receiving end is gone.
    bool send(StartupReport report);

private:
    std::shared_ptr<StartupChannelState> state_;
};

// What the opener reads the time by.
using SteadyNow = std::chrono::steady_clock::time_point (*)();

struct StartupOutcome {
    enum class Kind { report, timed_out, worker_gone };
    Kind kind;
    StartupReport report;
};

class StartupReceiver {
public:
    explicit StartupReceiver(std::shared_ptr<StartupChannelState> state);
    StartupReceiver(StartupReceiver&&) noexcept = default;
    ~StartupReceiver();
    // The deadline is on `now`'s clock (null: steady_clock::now), read again
    // at least every kStartupWaitSlice while no report has come.
    StartupOutcome receive_until(std::chrono::steady_clock::time_point deadline, SteadyNow now = nullptr);

private:
    std::shared_ptr<StartupChannelState> state_;
};

struct StartupChannel {
    StartupSender sender;
    StartupReceiver receiver;
};
StartupChannel make_startup_channel();

// What a stream worker gets: the shared state and the way to report ready.
struct WorkerContext {
    StreamShared& shared;
    StartupSender& sender;
    // Sent once the audio client has started, before the first loop turn.
    void report_ready() { sender.send(StartupReport::ready()); }
};

// Sets up the stream's audio objects, reports ready, loops until the stop
// flag; returns an error text when set-up or the loop fails.
using StreamWorkerBody = std::function<Result<void>(WorkerContext&)>;

using ThreadStarter = std::function<std::thread(std::function<void()>)>;

inline constexpr std::chrono::milliseconds kStartupWait{8000};
// How long the opener waits on the channel before it reads its clock again: a
// clock other than the real one (a test's) may have moved on meanwhile.
inline constexpr std::chrono::milliseconds kStartupWaitSlice{50};

struct OpenOptions {
    std::chrono::milliseconds startup_wait = kStartupWait;
    ThreadStarter start_thread;  // empty: std::thread
    // What wakes the worker's wait on a stop (empty: nothing, the worker polls).
    std::shared_ptr<StopWake> stop_wake;
    // Called when a worker that did not report in time is parked, before the
    // opener returns: the code that worker runs must stay loaded (Windows
    // pins the module). Must not throw.
    void (*on_parked)() noexcept = nullptr;
    // The clock the start-up wait is measured on (null: steady_clock::now).
    SteadyNow now = nullptr;
};

// Marked by a worker thread's last step: what a close waits on, with a deadline.
class WorkerEnd {
public:
    void mark() noexcept;
    bool ended() noexcept;
    // True once marked; false when the deadline, on `now`'s clock (null:
    // steady_clock::now), passed first. The clock is read again at least
    // every kStartupWaitSlice.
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
struct LateWorker {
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
    std::list<LateWorker> entry_;
};

// How long a close waits for a worker that was asked to stop.
inline constexpr std::chrono::milliseconds kCloseWait{2000};

// Stops waiting for a worker after kCloseWait on `now`'s clock: a worker
// that has ended is joined, any other is parked (on_parked runs first, as
// for an opener that gives up). Then joins the parked workers that have ended.
void end_worker(std::thread& worker, const std::shared_ptr<WorkerEnd>& end, ParkingPlace& parking, SteadyNow now,
                void (*on_parked)() noexcept) noexcept;

// What a stream handle value names.
struct StreamRecord {
    std::shared_ptr<StreamShared> shared;
    std::thread worker;  // none for a record without a worker
    std::shared_ptr<WorkerEnd> end;
    ParkingPlace parking;
    // From the open's options: what ka_close does when it parks the worker,
    // and the clock its wait is measured on.
    void (*on_parked)() noexcept = nullptr;
    SteadyNow now = nullptr;
};

// Gives the record a handle value (throws when kMaxStreams are open).
StreamHandle* hand_out_stream(std::unique_ptr<StreamRecord> record);

// Starts the worker and waits for its report. Returns the handle, or null
// with the failure in LastError. Throws only before the worker thread exists
// (what thread creation or the allocations made ahead of it throw); once the
// thread runs, nothing allocates or throws. The exports run it under their
// guard.
StreamHandle* open_stream(StreamWorkerBody body, const OpenOptions& options = {});

// Workers given up after a time-out that have not ended yet: joins the
// ended ones first.
size_t late_worker_count();
// Workers parked after a time-out and not joined yet, ended or not. Joins
// nothing, so a test sees what the last open or close left.
size_t parked_worker_count();
// Joins the parked workers that have ended; open_stream and ka_close call it.
void join_ended_late_workers() noexcept;
