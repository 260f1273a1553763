#include "worker_thread.h"

#include <thread>

// Builds other than Windows: a std::thread, joined.
struct WorkerThread::Running {
    std::thread thread;
};

WorkerThread::WorkerThread(std::function<void()> body) : running_(std::make_unique<Running>()) {
    running_->thread = std::thread(std::move(body));
}

WorkerThread::WorkerThread() noexcept = default;
WorkerThread::WorkerThread(WorkerThread&& other) noexcept = default;

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
    finish();
    running_ = std::move(other.running_);
    return *this;
}

WorkerThread::~WorkerThread() { finish(); }

void WorkerThread::finish() noexcept {
    if (!running_) return;
    running_->thread.join();
    running_.reset();
}
