#include <windows.h>

#include <system_error>

#include "win_owners.h"
#include "worker_thread.h"

// Windows: a thread of CreateThread that tells when its function has
// returned, then leaves through FreeLibraryAndExitThread.
struct WorkerThread::Running {
    UniqueHandle thread;
    UniqueHandle function_returned;  // manual-reset event
};

namespace {

// What the new thread takes over; it deletes this before telling.
struct ThreadStart {
    std::function<void()> body;
    HANDLE function_returned;
    HMODULE library;
};

DWORD WINAPI worker_thread_main(void* parameter) {
    HMODULE library;
    {
        std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(parameter));
        library = start->library;
        start->body();
        const HANDLE function_returned = start->function_returned;
        start.reset();
        // The waiting finish() may close the event as soon as this returns,
        // and the host may unload the library: from here on only the
        // reference taken for this thread keeps this code mapped.
        SetEvent(function_returned);
    }
    FreeLibraryAndExitThread(library, 0);
}

std::system_error last_error_as_system_error() {
    return std::system_error(static_cast<int>(GetLastError()), std::system_category());
}

// A reference on the module that holds this code (the DLL, or a test
// program that links the library).
HMODULE reference_this_module() {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&worker_thread_main), &module)) {
        throw last_error_as_system_error();
    }
    return module;
}

}  // namespace

WorkerThread::WorkerThread(std::function<void()> body) {
    auto running = std::make_unique<Running>();
    running->function_returned.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!running->function_returned.valid()) throw last_error_as_system_error();
    auto start = std::make_unique<ThreadStart>(
        ThreadStart{std::move(body), running->function_returned.get(), nullptr});
    start->library = reference_this_module();
    running->thread.reset(CreateThread(nullptr, 0, worker_thread_main, start.get(), 0, nullptr));
    if (!running->thread.valid()) {
        const std::system_error failure = last_error_as_system_error();
        FreeLibrary(start->library);
        throw failure;
    }
    start.release();  // the thread's now
    running_ = std::move(running);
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
    // The thread's own handle too: a thread ended from outside (TerminateThread)
    // never tells, and a wait on the event alone would never return.
    const HANDLE waits[] = {running_->function_returned.get(), running_->thread.get()};
    WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    running_.reset();
}
