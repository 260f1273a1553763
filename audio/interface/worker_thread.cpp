/*
 * Runs the body on a std::thread; finish() joins before it drops Running, because destroying a
 * std::thread that is still joinable terminates the program.
 */
#include "worker_thread.h"

#include <thread>

// Builds other than Windows: a std::thread, joined.
struct WorkerThread::Running {
    std::thread thread;
};

void WorkerThread::DeleteRunning::operator()(Running* running) const noexcept { delete running; }

WorkerThread::WorkerThread(std::function<void()> body) : running_(new Running) {
    running_->thread = std::thread(std::move(body));
}

void WorkerThread::finish() noexcept {
    if (!running_) return;
    running_->thread.join();
    running_.reset();
}
