/*
 * Stands in for the asynchronous activation of an audio interface and plays it out as a script
 * says. The constructor puts the static activate into the entry-point table, and activate forwards
 * to the current instance. on_activate records the arguments in seen_, keeps the handler and,
 * depending on the script, starts a thread whose run_completion calls the handler and records the
 * outcome. lock_ guards seen_, handler_ and params_, and it must be free whenever the completion
 * thread is joined, since that thread takes it too.
 */
#include "fakes/fake_activation.h"

#include <cstring>

#include "fakes/fake_audio_client.h"

namespace {
// The table entry is a plain function without a context argument, so it finds its fake here. There
// is room for one, so instances must not overlap.
std::atomic<FakeActivation*> current_activation{nullptr};
}

HRESULT STDMETHODCALLTYPE FakeActivationOperation::GetActivateResult(HRESULT* result, IUnknown** iface) {
    expect_com_initialized("GetActivateResult");
    ++get_result_calls;
    if (result == nullptr || iface == nullptr) return E_POINTER;
    *iface = nullptr;
    // A scripted failure of the call itself leaves *result unwritten, unlike a failed
    // activate_result, which arrives with S_OK.
    if (FAILED(get_result_hr)) return get_result_hr;
    *result = activate_result;
    if (activated != nullptr) {
        // What this activation yields is a process-loopback client, with its limits.
        if (auto* client = dynamic_cast<FakeAudioClient*>(activated)) {
            client->kind = FakeAudioClient::Kind::process_loopback;
        }
        // The caller receives a reference of its own and must release it.
        activated->AddRef();
        *iface = activated;
    }
    return S_OK;
}

FakeActivation::FakeActivation() : FakeActivation(Script{}) {}

FakeActivation::FakeActivation(Script script) : script(script) {
    // Starting from the current table changes this one entry and leaves the others as they were.
    WindowsEntryPoints table = windows_entry_points();
    table.activate_audio_interface_async = &FakeActivation::activate;
    scope_ = std::make_unique<ScopedEntryPoints>(table);
    current_activation = this;
}

FakeActivation::~FakeActivation() {
    // The completion thread uses the members, so it must end before any of them goes.
    join_completer();
    current_activation = nullptr;
    scope_.reset();
    std::lock_guard guard(lock_);
    handler_.Reset();
}

HRESULT FakeActivation::activate(LPCWSTR device_path, REFIID iid, PROPVARIANT* params,
                                 IActivateAudioInterfaceCompletionHandler* handler,
                                 IActivateAudioInterfaceAsyncOperation** operation) {
    expect_com_initialized("ActivateAudioInterfaceAsync");
    FakeActivation* fake = current_activation.load();
    if (fake == nullptr) return E_UNEXPECTED;
    return fake->on_activate(device_path, iid, params, handler, operation);
}

HRESULT FakeActivation::on_activate(LPCWSTR device_path, REFIID iid, PROPVARIANT* params,
                                    IActivateAudioInterfaceCompletionHandler* handler,
                                    IActivateAudioInterfaceAsyncOperation** operation) {
    if (operation == nullptr || handler == nullptr) return E_POINTER;
    *operation = nullptr;
    {
        // The call is recorded before the scripted results are looked at, so a test can also
        // inspect a call that failed.
        std::lock_guard guard(lock_);
        ++seen_.calls;
        seen_.device_path = device_path ? device_path : L"";
        seen_.iid = iid;
        seen_.calling_thread = GetCurrentThreadId();
        // Only the pointer is kept: run_completion reads through it again, so the caller's
        // structure must live until then.
        params_ = params;
        seen_.vt = params ? params->vt : static_cast<VARTYPE>(VT_EMPTY);
        seen_.blob.clear();
        seen_.blob_size = 0;
        if (params && params->vt == VT_BLOB) {
            seen_.blob_size = params->blob.cbSize;
            // A larger blob is not copied; seen_.blob then stays empty and its size no longer
            // matches, so the blob is reported as not intact.
            if (params->blob.pBlobData && params->blob.cbSize <= 256) {
                seen_.blob.assign(params->blob.pBlobData, params->blob.pBlobData + params->blob.cbSize);
            }
        }
        Microsoft::WRL::ComPtr<IUnknown> probe;
        seen_.handler_agile = SUCCEEDED(handler->QueryInterface(__uuidof(IAgileObject), &probe)) && probe;
        probe.Reset();
        seen_.handler_marshals = SUCCEEDED(handler->QueryInterface(__uuidof(IMarshal), &probe)) && probe;
    }
    if (FAILED(script.call_result)) return script.call_result;
    // Windows refuses a handler it cannot call from its own threads.
    if (!seen().handler_agile) return E_ILLEGAL_METHOD_CALL;
    if (!script.hand_out_operation) return S_OK;

    {
        std::lock_guard guard(lock_);
        // This reference keeps the handler alive until release_handler or the destructor gives it
        // up.
        handler_ = handler;
    }
    *operation = hand_out<IActivateAudioInterfaceAsyncOperation>(&this->operation);
    switch (script.completion) {
    case Completion::before_return:
        start_completion(std::chrono::milliseconds(0));
        // Joining here means that the handler has returned before the caller gets its operation
        // back.
        join_completer();
        break;
    case Completion::after_delay:
        start_completion(script.delay);
        break;
    case Completion::on_demand:
    case Completion::never:
        break;
    }
    return S_OK;
}

void FakeActivation::start_completion(std::chrono::milliseconds delay) {
    // Assigning to a std::thread that is still joinable ends the program, so an earlier completion
    // is joined first.
    join_completer();
    completer_ = std::thread([this, delay] { run_completion(delay); });
}

// Windows calls the completion handler on a worker thread of the MTA.
struct CompletionThreadCom {
    const bool initialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ~CompletionThreadCom() {
        if (initialized) CoUninitialize();
    }
};

void FakeActivation::run_completion(std::chrono::milliseconds delay) {
    // Declared before handler, so it is destroyed after it and COM is still initialized when the
    // handler's reference goes.
    const CompletionThreadCom com;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    Microsoft::WRL::ComPtr<IActivateAudioInterfaceCompletionHandler> handler;
    bool intact = false;
    {
        std::lock_guard guard(lock_);
        handler = handler_;
        if (params_ && params_->vt == VT_BLOB && params_->blob.cbSize == seen_.blob.size() &&
            params_->blob.pBlobData) {
            intact = std::memcmp(params_->blob.pBlobData, seen_.blob.data(), seen_.blob.size()) == 0;
        }
    }
    if (!handler) return;
    // Called without lock_, so the handler may lead back to seen() or other methods that lock.
    const HRESULT result = handler->ActivateCompleted(&operation);
    // Dropped before completed is published, so a test woken by wait_completed does not find this
    // thread's reference in the handler's count.
    handler.Reset();
    {
        std::lock_guard guard(lock_);
        seen_.completing_thread = GetCurrentThreadId();
        seen_.blob_intact_at_completion = intact;
        seen_.completed = true;
        seen_.completed_result = result;
    }
    changed_.notify_all();
}

void FakeActivation::join_completer() {
    // A thread cannot join itself, so a call that comes from the completion thread returns without
    // waiting.
    if (completer_.joinable() && completer_.get_id() != std::this_thread::get_id()) completer_.join();
}

void FakeActivation::complete() {
    start_completion(std::chrono::milliseconds(0));
    join_completer();
}

bool FakeActivation::wait_completed(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    // The predicate makes this return true at once if the completion has already run, and false if
    // the time runs out first.
    return changed_.wait_for(guard, timeout, [&] { return seen_.completed; });
}

FakeActivation::Seen FakeActivation::seen() const {
    std::lock_guard guard(lock_);
    return seen_;
}

ULONG FakeActivation::release_handler() {
    join_completer();
    IActivateAudioInterfaceCompletionHandler* handler = nullptr;
    {
        std::lock_guard guard(lock_);
        // Detach moves the reference out, so Release, which may destroy the handler, runs without
        // lock_.
        handler = handler_.Detach();
    }
    return handler ? handler->Release() : 0;
}
