#pragma once
// The library's own threads: a stream's or a ducking worker's.
//
// finish() waits until the thread's function has returned, so everything the
// function owned is released, and lets go of the thread. On Windows the
// thread then ends by itself: it holds a reference on the library from before
// it starts until FreeLibraryAndExitThread, so no library code runs after a
// host unloads the DLL, and a caller does not sit out Windows' thread exit
// (0.7 ms under Wine, for an empty thread). Elsewhere finish() joins.
#include <functional>
#include <memory>

class WorkerThread {
public:
    WorkerThread() noexcept = default;
    // Starts `body` on a new thread. Throws std::system_error when Windows or
    // the C++ library has no thread to give, and std::bad_alloc.
    explicit WorkerThread(std::function<void()> body);
    WorkerThread(WorkerThread&& other) noexcept = default;
    // Finishes the thread held before taking the other's.
    WorkerThread& operator=(WorkerThread&& other) noexcept {
        finish();
        running_ = std::move(other.running_);
        return *this;
    }
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    // Finishes a thread still held.
    ~WorkerThread() { finish(); }

    bool running() const { return running_ != nullptr; }
    // Waits until the function has returned; afterwards running() is false.
    // Does nothing when no thread is held.
    void finish() noexcept;

private:
    struct Running;  // what each platform keeps of a started thread
    struct DeleteRunning {
        void operator()(Running* running) const noexcept;
    };
    std::unique_ptr<Running, DeleteRunning> running_;
};
