#pragma once
// Process-loopback activation: the parameters in their VT_BLOB, the completion
// record shared with the handler, the handler (the library's one COM object)
// and the activation of an IAudioClient for one process tree.
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "errors/error_texts.h"
#include "errors/result.h"
#include "windows/win_owners.h"

#if __has_include(<audioclientactivationparams.h>)
#include <audioclientactivationparams.h>
#else
// Older MinGW headers lack these; declared as the Windows SDK lays them out.
typedef enum AUDIOCLIENT_ACTIVATION_TYPE {
    AUDIOCLIENT_ACTIVATION_TYPE_DEFAULT = 0,
    AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK = 1,
} AUDIOCLIENT_ACTIVATION_TYPE;

typedef enum PROCESS_LOOPBACK_MODE {
    PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE = 0,
    PROCESS_LOOPBACK_MODE_EXCLUDE_TARGET_PROCESS_TREE = 1,
} PROCESS_LOOPBACK_MODE;

typedef struct AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS {
    DWORD TargetProcessId;
    PROCESS_LOOPBACK_MODE ProcessLoopbackMode;
} AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS;

typedef struct AUDIOCLIENT_ACTIVATION_PARAMS {
    AUDIOCLIENT_ACTIVATION_TYPE ActivationType;
    union {
        AUDIOCLIENT_PROCESS_LOOPBACK_PARAMS ProcessLoopbackParams;
    };
} AUDIOCLIENT_ACTIVATION_PARAMS;

#define VIRTUAL_AUDIO_DEVICE_PROCESS_LOOPBACK L"VAD\\Process_Loopback"
#endif

static_assert(sizeof(AUDIOCLIENT_ACTIVATION_PARAMS) == 12, "Windows expects a 12-byte activation blob");

inline constexpr const wchar_t* kProcessLoopbackPath = L"VAD\\Process_Loopback";

// Shared by the worker and the completion handler. It also keeps the
// activation parameters and their PROPVARIANT: they must stay valid until the
// activation completes, which may be after the worker has given up.
struct CompletionRecord {
    explicit CompletionRecord(uint32_t pid);
    CompletionRecord(const CompletionRecord&) = delete;
    CompletionRecord& operator=(const CompletionRecord&) = delete;

    AUDIOCLIENT_ACTIVATION_PARAMS params{};
    PROPVARIANT blob{};  // VT_BLOB over params; never PropVariantClear'ed
    std::mutex lock;
    bool completed = false;
    std::condition_variable condition;
    // Set when the handler is destroyed, by whichever holder let it go last.
    std::atomic<bool> handler_gone{false};
};

// A completion handler holding one reference to record; the caller owns the
// returned reference. Fails only when the free-threaded marshaler cannot be made.
Result<ComPtr<IActivateAudioInterfaceCompletionHandler>> make_completion_handler(
    std::shared_ptr<CompletionRecord> record);

// How long one turn of the completion wait lasts before the stop flag is looked at.
inline constexpr std::chrono::milliseconds kCompletionWaitSlice{50};

// Waits until the handler has run (true) or the stop flag is set (false).
bool wait_for_completion(CompletionRecord& record, const std::atomic<bool>& stop_flag);

// The outcome of a successful activation: the client, or none when the stop
// flag ended the wait (the opener gave up; nothing is to be reported).
struct ProcessLoopbackClient {
    ComPtr<IAudioClient> client;
    bool stopped = false;
};

// ActivateAudioInterfaceAsync on the process-loopback device for pid's tree.
// Every failure carries the context "captura por aplicativo indisponível".
Result<ProcessLoopbackClient> activate_process_loopback(uint32_t pid, const std::atomic<bool>& stop_flag);
