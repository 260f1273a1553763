#include "streams/parked_workers.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

void WorkerEnd::mark() noexcept {
    signal_.lock();
    ended_ = true;
    signal_.unlock();
    signal_.notify_all();
}

bool WorkerEnd::ended() noexcept {
    signal_.lock();
    const bool ended = ended_;
    signal_.unlock();
    return ended;
}

bool WorkerEnd::wait_until(std::chrono::steady_clock::time_point deadline, SteadyNow now) noexcept {
    signal_.lock();
    wait_until_done(signal_, deadline, now, kEndWaitSlice, [this] { return ended_; });
    const bool ended = ended_;
    signal_.unlock();
    return ended;
}

namespace {

// A worker that did not end in time keeps running until it sees its stop
// flag; it waits here, and the next open or close joins it once it has ended.
struct ParkedWorkerList {
    std::mutex lock;
    std::list<ParkedWorker> workers;
};

// Never destroyed: threads still running at process exit are left alone.
ParkedWorkerList& parked_workers() {
    static ParkedWorkerList* list = new ParkedWorkerList;
    return *list;
}

}  // namespace

void join_ended_parked_workers() noexcept {
    std::list<ParkedWorker> ended;
    {
        ParkedWorkerList& parked = parked_workers();
        std::lock_guard guard(parked.lock);
        for (auto it = parked.workers.begin(); it != parked.workers.end();) {
            auto next = std::next(it);
            if (it->end->ended()) ended.splice(ended.end(), parked.workers, it);
            it = next;
        }
    }
    // An ended worker's thread is past its last step: joining cannot fail.
    for (ParkedWorker& worker : ended) worker.thread.join();
}

// Moves the entry made beforehand into the list: splicing needs no memory.
void ParkingPlace::park(std::thread worker, std::shared_ptr<WorkerEnd> end) noexcept {
    entry_.front().thread = std::move(worker);
    entry_.front().end = std::move(end);
    ParkedWorkerList& parked = parked_workers();
    std::lock_guard guard(parked.lock);
    parked.workers.splice(parked.workers.end(), entry_);
}

void end_worker(std::thread& worker, const std::shared_ptr<WorkerEnd>& end, ParkingPlace& parking, SteadyNow now,
                void (*on_parked)() noexcept) noexcept {
    if (worker.joinable()) {
        if (now == nullptr) now = &real_steady_now;
        if (end->wait_until(now() + kCloseWait, now)) {
            worker.join();
        } else {
            // Before the worker can return into this module's code.
            if (on_parked != nullptr) on_parked();
            parking.park(std::move(worker), end);
        }
    }
    // A host that never opens again would keep their threads for good.
    join_ended_parked_workers();
}

size_t join_ended_and_count_parked_workers() {
    join_ended_parked_workers();
    return parked_worker_count();
}

size_t parked_worker_count() {
    ParkedWorkerList& parked = parked_workers();
    std::lock_guard guard(parked.lock);
    return parked.workers.size();
}
