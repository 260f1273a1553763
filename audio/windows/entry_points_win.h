#pragma once
// The few Windows entry points that create the roots of every other Windows
// object the library uses. Production uses the real functions; a test swaps
// the table with ScopedEntryPoints to inject fake objects.
#include <windows.h>
#include <mmdeviceapi.h>
#include <tlhelp32.h>

#include <chrono>

struct WindowsEntryPoints {
    // CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator).
    HRESULT (*create_device_enumerator)(IMMDeviceEnumerator** enumerator);
    // ActivateAudioInterfaceAsync, looked up in mmdevapi.dll on the first call
    // of the process.
    HRESULT (*activate_audio_interface_async)(LPCWSTR device_path, REFIID iid, PROPVARIANT* params,
                                              IActivateAudioInterfaceCompletionHandler* handler,
                                              IActivateAudioInterfaceAsyncOperation** operation);
    HANDLE (*create_toolhelp32_snapshot)(DWORD flags, DWORD pid);
    BOOL (*process32_first)(HANDLE snapshot, PROCESSENTRY32W* entry);
    BOOL (*process32_next)(HANDLE snapshot, PROCESSENTRY32W* entry);
    DWORD (*get_current_process_id)();
    // AvSetMmThreadCharacteristicsW and AvRevertMmThreadCharacteristics,
    // looked up in avrt.dll when first called.
    HANDLE (*av_set_mm_thread_characteristics)(LPCWSTR task_name, LPDWORD task_index);
    BOOL (*av_revert_mm_thread_characteristics)(HANDLE registration);
    // WaitForMultipleObjects, as the stream workers wait on their engine and
    // stop events and the ducking worker between passes: a test can see what
    // ended each wait, and its time-out.
    DWORD (*wait_for_multiple_objects)(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
    // steady_clock::now, as the render worker reads it to pace its lookups of
    // the default output and an opener to measure its start-up wait: a test
    // can move time on by hand.
    std::chrono::steady_clock::time_point (*steady_now)();
    // GetProcessTimes' creation time through OpenProcess with
    // PROCESS_QUERY_LIMITED_INFORMATION, which protected processes grant too;
    // FALSE where the process cannot be opened (one that has ended, or whose
    // security descriptor refuses even that right, as some of other users
    // and of the system do).
    BOOL (*process_creation_time)(DWORD pid, FILETIME* created);
};

const WindowsEntryPoints& windows_entry_points();

// Replaces the table for its lifetime and puts the previous one back.
class ScopedEntryPoints {
public:
    explicit ScopedEntryPoints(const WindowsEntryPoints& replacement);
    ScopedEntryPoints(const ScopedEntryPoints&) = delete;
    ScopedEntryPoints& operator=(const ScopedEntryPoints&) = delete;
    ~ScopedEntryPoints();

private:
    WindowsEntryPoints previous_;
};
