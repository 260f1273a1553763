/*
 * Routes a set of Windows calls through one process-wide table of function pointers, which a
 * ScopedEntryPoints object can replace for its lifetime. The default entries are thin wrappers
 * with the signatures of the calls they forward. Those for audio activation and thread
 * characteristics find their function at run time, on first use, and report a missing one as an
 * ordinary failure of the call.
 */
#include "entry_points_win.h"

namespace {

// The calling thread needs COM initialised first, or CoCreateInstance fails.
HRESULT create_device_enumerator(IMMDeviceEnumerator** enumerator) {
    return CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                            reinterpret_cast<void**>(enumerator));
}

using ActivateAudioInterfaceAsyncFunction = HRESULT(WINAPI*)(LPCWSTR, REFIID, PROPVARIANT*,
                                                              IActivateAudioInterfaceCompletionHandler*,
                                                              IActivateAudioInterfaceAsyncOperation**);

// ActivateAudioInterfaceAsync, or the code that says why it is missing.
struct ResolvedActivation {
    // Null exactly when failure holds the reason; otherwise failure is S_OK.
    ActivateAudioInterfaceAsyncFunction function;
    HRESULT failure;
};

// Looked up at run time so that the DLL still loads on a Windows without it,
// once per process (a thread-safe static): mmdevapi.dll then stays loaded for
// good, with one reference, since Windows may still call a handler from it.
const ResolvedActivation& resolved_activation() {
    // A failed lookup is kept too: later calls return the same code without trying again.
    static const ResolvedActivation resolved = [] {
        HMODULE mmdevapi = LoadLibraryExW(L"mmdevapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (mmdevapi == nullptr) return ResolvedActivation{nullptr, HRESULT_FROM_WIN32(GetLastError())};
        auto function = reinterpret_cast<ActivateAudioInterfaceAsyncFunction>(
            reinterpret_cast<void*>(GetProcAddress(mmdevapi, "ActivateAudioInterfaceAsync")));
        if (function == nullptr) {
            // Read before FreeLibrary, which may replace the thread's last error.
            const HRESULT failure = HRESULT_FROM_WIN32(GetLastError());
            FreeLibrary(mmdevapi);
            return ResolvedActivation{nullptr, failure};
        }
        return ResolvedActivation{function, S_OK};
    }();
    return resolved;
}

HRESULT activate_audio_interface_async(LPCWSTR device_path, REFIID iid, PROPVARIANT* params,
                                       IActivateAudioInterfaceCompletionHandler* handler,
                                       IActivateAudioInterfaceAsyncOperation** operation) {
    const ResolvedActivation& activation = resolved_activation();
    // The failure comes back from the call itself, so the handler is never called and operation is
    // left untouched.
    if (activation.function == nullptr) return activation.failure;
    return activation.function(device_path, iid, params, handler, operation);
}

// Failure is INVALID_HANDLE_VALUE, not null, so callers must test for that value.
HANDLE create_toolhelp32_snapshot(DWORD flags, DWORD pid) {
    return CreateToolhelp32Snapshot(flags, pid);
}
// The caller sets entry->dwSize beforehand; Windows refuses the call otherwise.
BOOL process32_first(HANDLE snapshot, PROCESSENTRY32W* entry) {
    return Process32FirstW(snapshot, entry);
}
BOOL process32_next(HANDLE snapshot, PROCESSENTRY32W* entry) {
    return Process32NextW(snapshot, entry);
}
DWORD get_current_process_id() {
    return GetCurrentProcessId();
}

using AvSetMmThreadCharacteristicsFunction = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);
using AvRevertMmThreadCharacteristicsFunction = BOOL(WINAPI*)(HANDLE);

// Each pointer stays null when the library or that one function is missing, so the two are checked
// separately.
struct AvrtFunctions {
    AvSetMmThreadCharacteristicsFunction set = nullptr;
    AvRevertMmThreadCharacteristicsFunction revert = nullptr;
};

// Looked up once, from the system folder, rather than imported: the DLL's
// imports stay the libraries it needs to load at all. avrt.dll stays loaded.
const AvrtFunctions& avrt_functions() {
    static const AvrtFunctions functions = [] {
        AvrtFunctions found;
        HMODULE avrt = LoadLibraryExW(L"avrt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (avrt == nullptr) return found;
        found.set = reinterpret_cast<AvSetMmThreadCharacteristicsFunction>(
            reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW")));
        found.revert = reinterpret_cast<AvRevertMmThreadCharacteristicsFunction>(
            reinterpret_cast<void*>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics")));
        return found;
    }();
    return functions;
}

HANDLE av_set_mm_thread_characteristics(LPCWSTR task_name, LPDWORD task_index) {
    const AvrtFunctions& avrt = avrt_functions();
    if (avrt.set == nullptr) {
        // Sets the code that a caller reading GetLastError after the null result will find, as
        // after a real failure.
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return avrt.set(task_name, task_index);
}

BOOL av_revert_mm_thread_characteristics(HANDLE registration) {
    const AvrtFunctions& avrt = avrt_functions();
    if (avrt.revert == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return avrt.revert(registration);
}

WindowsEntryPoints& table() {
    // The entries are matched by position, so their order must follow the struct's members.
    // process32_first and process32_next share one signature: swapping them would still compile.
    static WindowsEntryPoints entry_points{create_device_enumerator, activate_audio_interface_async,
                                           create_toolhelp32_snapshot, process32_first, process32_next,
                                           get_current_process_id, av_set_mm_thread_characteristics,
                                           av_revert_mm_thread_characteristics};
    return entry_points;
}

}  // namespace

// The table is replaced in place, so a reference obtained earlier also sees a replacement.
const WindowsEntryPoints& windows_entry_points() {
    return table();
}

// The assignment takes no lock, so no other thread may be using the table while a replacement
// begins or ends. Nested replacements must end in reverse order, since each puts back what it
// found.
ScopedEntryPoints::ScopedEntryPoints(const WindowsEntryPoints& replacement) : previous_(table()) {
    table() = replacement;
}

ScopedEntryPoints::~ScopedEntryPoints() {
    table() = previous_;
}
