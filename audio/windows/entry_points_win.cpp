#include "windows/entry_points_win.h"

#include "windows/win_owners.h"

namespace {

HRESULT create_device_enumerator(IMMDeviceEnumerator** enumerator) {
    return CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                            reinterpret_cast<void**>(enumerator));
}

// A function looked up at run time in a DLL of the system folder rather than
// imported, so that the library still loads on a Windows without it; or the
// code that says why it is missing. A DLL whose function was found stays
// loaded for good (Windows may still call a handler in mmdevapi.dll).
template <class Function>
struct SystemFunction {
    Function function;
    HRESULT failure;
};

template <class Function>
SystemFunction<Function> find_system_function(const wchar_t* dll, const char* name) {
    HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return {nullptr, HRESULT_FROM_WIN32(GetLastError())};
    auto function = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (function == nullptr) {
        const HRESULT failure = HRESULT_FROM_WIN32(GetLastError());
        FreeLibrary(module);
        return {nullptr, failure};
    }
    return {function, S_OK};
}

// Each is looked up once per process (a thread-safe static).
HRESULT activate_audio_interface_async(LPCWSTR device_path, REFIID iid, PROPVARIANT* params,
                                       IActivateAudioInterfaceCompletionHandler* handler,
                                       IActivateAudioInterfaceAsyncOperation** operation) {
    using Function = HRESULT(WINAPI*)(LPCWSTR, REFIID, PROPVARIANT*, IActivateAudioInterfaceCompletionHandler*,
                                      IActivateAudioInterfaceAsyncOperation**);
    static const auto activate = find_system_function<Function>(L"mmdevapi.dll", "ActivateAudioInterfaceAsync");
    if (activate.function == nullptr) return activate.failure;
    return activate.function(device_path, iid, params, handler, operation);
}

HANDLE create_toolhelp32_snapshot(DWORD flags, DWORD pid) {
    return CreateToolhelp32Snapshot(flags, pid);
}
BOOL process32_first(HANDLE snapshot, PROCESSENTRY32W* entry) {
    return Process32FirstW(snapshot, entry);
}
BOOL process32_next(HANDLE snapshot, PROCESSENTRY32W* entry) {
    return Process32NextW(snapshot, entry);
}
DWORD get_current_process_id() {
    return GetCurrentProcessId();
}

HANDLE av_set_mm_thread_characteristics(LPCWSTR task_name, LPDWORD task_index) {
    using Function = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);
    static const auto set = find_system_function<Function>(L"avrt.dll", "AvSetMmThreadCharacteristicsW");
    if (set.function == nullptr) {
        SetLastError(HRESULT_CODE(set.failure));
        return nullptr;
    }
    return set.function(task_name, task_index);
}

BOOL av_revert_mm_thread_characteristics(HANDLE registration) {
    using Function = BOOL(WINAPI*)(HANDLE);
    static const auto revert = find_system_function<Function>(L"avrt.dll", "AvRevertMmThreadCharacteristics");
    if (revert.function == nullptr) {
        SetLastError(HRESULT_CODE(revert.failure));
        return FALSE;
    }
    return revert.function(registration);
}

DWORD wait_for_multiple_objects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
    return WaitForMultipleObjects(count, handles, wait_all, milliseconds);
}

std::chrono::steady_clock::time_point steady_now() {
    return std::chrono::steady_clock::now();
}

BOOL process_creation_time(DWORD pid, FILETIME* created) {
    const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process.valid()) return FALSE;
    FILETIME exited, kernel, user;
    return GetProcessTimes(process.get(), created, &exited, &kernel, &user);
}

WindowsEntryPoints& table() {
    static WindowsEntryPoints entry_points{create_device_enumerator, activate_audio_interface_async,
                                           create_toolhelp32_snapshot, process32_first, process32_next,
                                           get_current_process_id, av_set_mm_thread_characteristics,
                                           av_revert_mm_thread_characteristics, wait_for_multiple_objects, steady_now,
                                           process_creation_time};
    return entry_points;
}

}  // namespace

const WindowsEntryPoints& windows_entry_points() {
    return table();
}

ScopedEntryPoints::ScopedEntryPoints(const WindowsEntryPoints& replacement) : previous_(table()) {
    table() = replacement;
}

ScopedEntryPoints::~ScopedEntryPoints() {
    table() = previous_;
}
