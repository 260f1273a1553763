#pragma once
// A fake ActivateAudioInterfaceAsync and its asynchronous operation. While a
// FakeActivation lives, the entry-point table calls it instead of Windows; it
// records what the library passed, checks the handler's agility as Windows
// does, and completes the activation on a thread of its own as scripted.
#include <windows.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "windows/entry_points_win.h"
#include "fakes/fake_com.h"

#ifndef E_ILLEGAL_METHOD_CALL
#define E_ILLEGAL_METHOD_CALL static_cast<HRESULT>(0x8000000EL)
#endif

class FakeActivationOperation : public FakeUnknown<IActivateAudioInterfaceAsyncOperation> {
public:
    explicit FakeActivationOperation(std::string name = "activation operation") : FakeUnknown(std::move(name)) {}

    // What GetActivateResult returns, the activation code it gives and the
    // object it hands out (AddRef'ed; none when null). A FakeAudioClient
    // handed out becomes a process-loopback client (FakeAudioClient::Kind).
    HRESULT get_result_hr = S_OK;
    HRESULT activate_result = S_OK;
    IUnknown* activated = nullptr;
    std::atomic<int> get_result_calls{0};

    HRESULT STDMETHODCALLTYPE GetActivateResult(HRESULT* result, IUnknown** iface) override;
};

class FakeActivation {
public:
    enum class Completion {
        before_return,  // on another thread, finished before the call returns
        after_delay,    // on another thread, `delay` after the call
        on_demand,      // on another thread when the test calls complete()
        never,
    };
    struct Script {
        HRESULT call_result = S_OK;      // a failure is returned without an operation
        bool hand_out_operation = true;  // false: succeed without one
        Completion completion = Completion::before_return;
        std::chrono::milliseconds delay{0};
    };

    // What the library passed on the last call.
    struct Seen {
        int calls = 0;
        std::wstring device_path;
        IID iid{};
        VARTYPE vt = VT_EMPTY;
        ULONG blob_size = 0;
        std::vector<uint8_t> blob;
        bool handler_agile = false;     // answers IAgileObject
        bool handler_marshals = false;  // answers IMarshal
        DWORD calling_thread = 0;
        DWORD completing_thread = 0;
        // The blob still held the same bytes when the handler was called.
        bool blob_intact_at_completion = false;
        bool completed = false;
        HRESULT completed_result = E_FAIL;  // what ActivateCompleted returned
    };

    FakeActivation();
    explicit FakeActivation(Script script);
    ~FakeActivation();
    FakeActivation(const FakeActivation&) = delete;
    FakeActivation& operator=(const FakeActivation&) = delete;

    Script script;
    FakeActivationOperation operation;

    // Starts an on_demand completion and waits until the handler has run.
    void complete();
    // Waits up to timeout for the completion to have run.
    bool wait_completed(std::chrono::milliseconds timeout);
    Seen seen() const;
    // Gives back the fake's own reference to the handler, as Windows does
    // once it has completed; returns the count the handler reported, which
    // is 0 when nobody else holds it any more. 0 also when none was held.
    ULONG release_handler();

    // The table entry in place of ActivateAudioInterfaceAsync.
    static HRESULT activate(LPCWSTR device_path, REFIID iid, PROPVARIANT* params,
                            IActivateAudioInterfaceCompletionHandler* handler,
                            IActivateAudioInterfaceAsyncOperation** operation);

private:
    HRESULT on_activate(LPCWSTR device_path, REFIID iid, PROPVARIANT* params,
                        IActivateAudioInterfaceCompletionHandler* handler,
                        IActivateAudioInterfaceAsyncOperation** operation);
    void start_completion(std::chrono::milliseconds delay);
    void run_completion(std::chrono::milliseconds delay);
    void join_completer();

    mutable std::mutex lock_;
    std::condition_variable changed_;
    Seen seen_;
    PROPVARIANT* params_ = nullptr;
    Microsoft::WRL::ComPtr<IActivateAudioInterfaceCompletionHandler> handler_;
    std::thread completer_;
    std::unique_ptr<ScopedEntryPoints> scope_;
};
