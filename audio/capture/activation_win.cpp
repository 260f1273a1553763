#include "capture/activation_win.h"

#include <new>
#include <utility>

#include "windows/entry_points_win.h"
#include "windows/module_pin_win.h"
#include "errors/windows_error_win.h"

CompletionRecord::CompletionRecord(uint32_t pid) {
    params.ActivationType = AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK;
    params.ProcessLoopbackParams.TargetProcessId = pid;
    params.ProcessLoopbackParams.ProcessLoopbackMode = PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE;
    PropVariantInit(&blob);
    blob.vt = VT_BLOB;
    blob.blob.cbSize = sizeof(params);
    blob.blob.pBlobData = reinterpret_cast<BYTE*>(&params);
}

namespace {

// Windows may call ActivateCompleted on a thread of its own and holds its own
// reference, so the handler must be agile: it answers IAgileObject and hands
// out the free-threaded marshaler it aggregates for IMarshal.
class CompletionHandler final : public IActivateAudioInterfaceCompletionHandler, public IAgileObject {
public:
    explicit CompletionHandler(std::shared_ptr<CompletionRecord> record) : record_(std::move(record)) {}
    CompletionHandler(const CompletionHandler&) = delete;
    CompletionHandler& operator=(const CompletionHandler&) = delete;

    // The marshaler is aggregated with this object as its outer unknown; it
    // does not hold a reference to it.
    HRESULT create_marshaler() {
        return CoCreateFreeThreadedMarshaler(static_cast<IActivateAudioInterfaceCompletionHandler*>(this),
                                             &marshaler_);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (IsEqualIID(iid, __uuidof(IUnknown)) ||
            IsEqualIID(iid, __uuidof(IActivateAudioInterfaceCompletionHandler))) {
            *out = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
        } else if (IsEqualIID(iid, __uuidof(IAgileObject))) {
            *out = static_cast<IAgileObject*>(this);
        } else if (IsEqualIID(iid, __uuidof(IMarshal)) && marshaler_) {
            return marshaler_->QueryInterface(iid, out);
        } else {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return references_.fetch_add(1) + 1; }

    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = references_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override {
        {
            std::lock_guard guard(record_->lock);
            record_->completed = true;
        }
        record_->condition.notify_one();
        return S_OK;
    }

private:
    ~CompletionHandler() { record_->handler_gone.store(true); }

    std::atomic<ULONG> references_{1};
    std::shared_ptr<CompletionRecord> record_;
    ComPtr<IUnknown> marshaler_;
};

std::string unavailable(HRESULT hr) {
    return windows_error(kAppCaptureUnavailable, hr);
}

}  // namespace

Result<ComPtr<IActivateAudioInterfaceCompletionHandler>> make_completion_handler(
    std::shared_ptr<CompletionRecord> record) {
    ComPtr<IActivateAudioInterfaceCompletionHandler> handler;
    auto* created = new CompletionHandler(std::move(record));
    // Adopted, not Attach'ed: MinGW's ComPtr::Attach adds a reference.
    *handler.ReleaseAndGetAddressOf() = created;
    const HRESULT hr = created->create_marshaler();
    if (FAILED(hr)) return failure(unavailable(hr));
    return handler;
}

bool wait_for_completion(CompletionRecord& record, const std::atomic<bool>& stop_flag) {
    std::unique_lock guard(record.lock);
    while (!record.completed) {
        if (stop_flag.load()) return false;
        record.condition.wait_for(guard, kCompletionWaitSlice);
    }
    return true;
}

Result<ProcessLoopbackClient> activate_process_loopback(uint32_t pid, const std::atomic<bool>& stop_flag) {
    auto record = std::make_shared<CompletionRecord>(pid);
    Result<ComPtr<IActivateAudioInterfaceCompletionHandler>> made = make_completion_handler(record);
    if (!made) return made.forward_failure();
    ComPtr<IActivateAudioInterfaceCompletionHandler> handler = std::move(*made);

    ComPtr<IActivateAudioInterfaceAsyncOperation> operation;
    HRESULT hr = windows_entry_points().activate_audio_interface_async(
        kProcessLoopbackPath, __uuidof(IAudioClient), &record->blob, handler.Get(), &operation);
    if (const auto failed = step_failure(hr, operation)) return failure(unavailable(*failed));

    // A completion after this gives up only touches the record, which the
    // handler keeps alive together with the parameters. Windows still holds
    // the handler then and may call it at any time: its code stays loaded.
    if (!wait_for_completion(*record, stop_flag)) {
        keep_module_loaded();
        return ProcessLoopbackClient{nullptr, true};
    }

    HRESULT activate_result = E_FAIL;
    ComPtr<IUnknown> activated;
    hr = operation->GetActivateResult(&activate_result, &activated);
    if (FAILED(hr)) return failure(unavailable(hr));
    if (FAILED(activate_result)) return failure(unavailable(activate_result));
    if (!activated) return failure(unavailable(E_POINTER));
    ComPtr<IAudioClient> client;
    hr = activated.As(&client);
    if (FAILED(hr)) return failure(unavailable(hr));
    if (!client) return failure(unavailable(E_POINTER));

    activated.Reset();
    operation.Reset();
    handler.Reset();
    // Windows drops its own reference after ActivateCompleted has returned,
    // on its thread: a handler it still holds keeps its code loaded.
    if (!record->handler_gone.load()) keep_module_loaded();
    return ProcessLoopbackClient{std::move(client), false};
}
