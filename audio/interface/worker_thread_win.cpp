#include <windows.h>

#include <memory>
#include <system_error>

#include "win_owners.h"
#include "worker_thread.h"

namespace {

// Where the thread tells that its function has returned. Slim reader/writer
// locks and condition variables live in user space (Wine backs them with
// futexes), where an event would cost server calls to make, set and close.
// Both sides own it, so the thread may still be leaving the lock when finish()
// has returned and its owner is gone.
struct ReturnSignal {
    SRWLOCK lock = SRWLOCK_INIT;
    CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
    bool returned = false;
};

// What the new thread takes over; it deletes this before telling.
struct ThreadStart {
    std::function<void()> body;
    std::shared_ptr<ReturnSignal> signal;
    HMODULE library;
};

DWORD WINAPI worker_thread_main(void* parameter) {
    HMODULE library;
    {
        std::shared_ptr<ReturnSignal> signal;
        {
            std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(parameter));
            library = start->library;
            start->body();
            signal = std::move(start->signal);
        }
        AcquireSRWLockExclusive(&signal->lock);
        signal->returned = true;
        ReleaseSRWLockExclusive(&signal->lock);
        WakeAllConditionVariable(&signal->changed);
    }
    // The host may unload the library as soon as finish() has returned: from
    // here on only the reference taken for this thread keeps this code mapped.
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

// How often finish() also looks whether the thread has ended without telling.
constexpr DWORD kThreadLookMs = 100;

}  // namespace

// Windows: a thread of CreateThread that tells when its function has
// returned, then leaves through FreeLibraryAndExitThread.
struct WorkerThread::Running {
    UniqueHandle thread;
    std::shared_ptr<ReturnSignal> signal;
};

void WorkerThread::DeleteRunning::operator()(Running* running) const noexcept { delete running; }

WorkerThread::WorkerThread(std::function<void()> body) {
    std::unique_ptr<Running, DeleteRunning> running(new Running);
    running->signal = std::make_shared<ReturnSignal>();
    auto start = std::make_unique<ThreadStart>(ThreadStart{std::move(body), running->signal, nullptr});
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

void WorkerThread::finish() noexcept {
    if (!running_) return;
    ReturnSignal& signal = *running_->signal;
    AcquireSRWLockExclusive(&signal.lock);
    while (!signal.returned) {
        SleepConditionVariableSRW(&signal.changed, &signal.lock, kThreadLookMs, 0);
        // A thread ended from outside (TerminateThread, or ExitThread in its
        // function) never tells.
        if (!signal.returned && WaitForSingleObject(running_->thread.get(), 0) == WAIT_OBJECT_0) break;
    }
    ReleaseSRWLockExclusive(&signal.lock);
    running_.reset();
}
