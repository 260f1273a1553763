#include "streams/startup.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "streams/channel_signal.h"
#include "errors/last_error.h"

// The channel's own lock and condition: a report wakes only its opener.
struct StartupChannelState {
    ChannelSignal signal;
    std::optional<StartupReport> report;
    bool sender_alive = true;
    bool receiver_alive = true;
};

StartupSender::StartupSender(std::shared_ptr<StartupChannelState> state) : state_(std::move(state)) {}

StartupSender::~StartupSender() {
    if (!state_) return;
    ChannelSignal& signal = state_->signal;
    signal.lock();
    state_->sender_alive = false;
    const bool waited_for = state_->receiver_alive;
    signal.unlock();
    if (waited_for) signal.notify_all();
}

bool StartupSender::send(StartupReport report) {
    ChannelSignal& signal = state_->signal;
    signal.lock();
    if (!state_->receiver_alive) {
        signal.unlock();
        return false;
    }
    const bool first = !state_->report;  // the opener takes the first report only
    if (first) state_->report = std::move(report);
    signal.unlock();
    if (first) signal.notify_all();
    return true;
}

StartupReceiver::StartupReceiver(std::shared_ptr<StartupChannelState> state) : state_(std::move(state)) {}

StartupReceiver::~StartupReceiver() {
    if (!state_) return;
    state_->signal.lock();
    state_->receiver_alive = false;
    state_->signal.unlock();
}

StartupOutcome StartupReceiver::receive_until(std::chrono::steady_clock::time_point deadline, SteadyNow now) {
    ChannelSignal& signal = state_->signal;
    signal.lock();
    wait_until_done(signal, deadline, now, kStartupWaitSlice,
                    [this] { return state_->report.has_value() || !state_->sender_alive; });
    StartupOutcome outcome{StartupOutcome::Kind::timed_out, {}};
    if (state_->report) {
        outcome = {StartupOutcome::Kind::report, std::move(*state_->report)};
    } else if (!state_->sender_alive) {
        outcome.kind = StartupOutcome::Kind::worker_gone;
    }
    signal.unlock();
    return outcome;
}

StartupChannel make_startup_channel() {
    auto state = std::make_shared<StartupChannelState>();
    return {StartupSender(state), StartupReceiver(state)};
}

namespace {

// The frame of every stream worker thread. A fault ends this thread only,
// and fails the stream with the text made for it before the thread started.
void run_worker_frame(StreamWorkerBody body, StartupSender sender, std::shared_ptr<StreamShared> shared,
                      std::string internal_fault, std::shared_ptr<WorkerEnd> end) {
    const WorkerEndMark ended(std::move(end));
    try {
        WorkerContext context{*shared, sender};
        Result<void> outcome = body(context);
        if (!outcome) {
            shared->store_error(outcome.error());
            sender.send(StartupReport::failed(outcome.error()));
        }
    } catch (...) {
        try {
            shared->store_error(std::move(internal_fault));
        } catch (...) {
        }
    }
    body = nullptr;
    {
        StartupSender released = std::move(sender);
    }
    shared.reset();
}

}  // namespace

StreamHandle* hand_out_stream(std::unique_ptr<StreamRecord> record) {
    StreamHandles::Reservation reserved = stream_handles().reserve();
    return stream_handles().publish(std::move(reserved), record.release());
}

StreamHandle* open_stream(StreamWorkerBody body, const OpenOptions& options) {
    join_ended_parked_workers();
    auto shared = std::make_shared<StreamShared>();
    shared->stop_wake = options.stop_wake;
    StartupChannel channel = make_startup_channel();

    // Everything an outcome needs is made before the worker exists: once it
    // runs, an exception here would destroy a joinable thread and end the
    // process, so from then on nothing below allocates.
    auto record = std::make_unique<StreamRecord>();
    record->shared = shared;
    record->end = std::make_shared<WorkerEnd>();
    record->on_parked = options.on_parked;
    record->now = options.now;
    StreamHandles::Reservation reserved = stream_handles().reserve();
    std::string not_responding(kWorkerNotResponding);

    std::function<void()> thread_body = [body = std::move(body), sender = std::make_shared<StartupSender>(
                                                                     std::move(channel.sender)),
                                         shared, internal_fault = std::string(kInternalFault),
                                         end = record->end]() mutable {
        run_worker_frame(std::move(body), std::move(*sender), std::move(shared), std::move(internal_fault),
                         std::move(end));
    };
    std::thread worker = options.start_thread ? options.start_thread(std::move(thread_body))
                                              : std::thread(std::move(thread_body));
    const SteadyNow now = options.now != nullptr ? options.now : &real_steady_now;
    const auto deadline = now() + options.startup_wait;
    StartupOutcome outcome = channel.receiver.receive_until(deadline, now);

    if (outcome.kind == StartupOutcome::Kind::report && !outcome.report.failure) {
        record->worker = std::move(worker);
        return stream_handles().publish(std::move(reserved), record.release());
    }
    std::string failure_text;
    if (outcome.kind == StartupOutcome::Kind::report) {
        // The worker is ending by itself; joining costs only its last releases.
        failure_text = std::move(*outcome.report.failure);
        worker.join();
    } else {
        shared->request_stop();
        failure_text = std::move(not_responding);
        if (outcome.kind == StartupOutcome::Kind::worker_gone) {
            worker.join();
        } else {
            // Before the stop flag's effect can matter: the worker may be
            // inside a call that returns into this module's code.
            if (options.on_parked != nullptr) options.on_parked();
            record->parking.park(std::move(worker), record->end);
        }
    }
    record.reset();
    shared.reset();
    store_last_error(std::move(failure_text));
    return nullptr;
}
