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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "streams/channel_signal.h"
#include "errors/error_texts.h"
#include "errors/result.h"
#include "streams/parked_workers.h"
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

// Gives the record a handle value (throws when kMaxStreams are open).
StreamHandle* hand_out_stream(std::unique_ptr<StreamRecord> record);

// Starts the worker and waits for its report. Returns the handle, or null
// with the failure in LastError. Throws only before the worker thread exists
// (what thread creation or the allocations made ahead of it throw); once the
// thread runs, nothing allocates or throws. The exports run it under their
// guard.
StreamHandle* open_stream(StreamWorkerBody body, const OpenOptions& options = {});
