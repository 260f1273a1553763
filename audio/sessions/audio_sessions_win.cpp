#include "sessions/audio_sessions_win.h"

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <tlhelp32.h>

#include <iterator>
#include <optional>

#include "windows/com_thread_win.h"
#include "windows/entry_points_win.h"
#include "errors/error_texts.h"
#include "text/utf8.h"
#include "errors/windows_error_win.h"

namespace {

// GetProcessId's success code for a session that several processes share; the
// id it gives is that of the process that created the session. MinGW's
// headers lack it.
constexpr HRESULT kNoSingleProcess = AUDCLNT_SUCCESS(0x00d);

// Nothing when it cannot be read: the session is then listed with the empty text.
std::optional<std::string> read_instance_id(IAudioSessionControl2* control) {
    CoTaskMemText text;
    const HRESULT hr = control->GetSessionInstanceIdentifier(out_param(text));
    if (FAILED(hr) || !text) {
        discard_windows_error_info();
        return std::nullopt;
    }
    return utf16_to_utf8_strict(as_u16(text.get()));
}

// Read like the instance id: a failure or invalid UTF-16 gives the empty text.
std::string read_session_id(IAudioSessionControl2* control) {
    CoTaskMemText text;
    const HRESULT hr = control->GetSessionIdentifier(out_param(text));
    // Passed over: its description must not reach a later error text.
    if (FAILED(hr)) discard_windows_error_info();
    if (FAILED(hr) || !text) return {};
    return utf16_to_utf8_strict(as_u16(text.get())).value_or(std::string());
}

// What a listing passed over, so that nobody takes a missing session for an
// ended one.
struct ListingGaps {
    bool any = false;
    std::nullopt_t passed_over() {
        any = true;
        return ::passed_over();
    }
};

// The session steps after GetSession; nothing when the session is dropped.
std::optional<AudioSession> read_session_control(ComPtr<IAudioSessionControl> control, ListingGaps& gaps) {
    ComPtr<IAudioSessionControl2> control2;
    if (FAILED(control.As(&control2)) || !control2) return gaps.passed_over();
    // Any result but S_OK keeps the session; a failed call leaves nothing behind.
    if (const HRESULT system = control2->IsSystemSoundsSession(); system == S_OK) {
        return std::nullopt;
    } else if (FAILED(system)) {
        discard_windows_error_info();
    }
    DWORD pid = 0;
    const HRESULT pid_read = control2->GetProcessId(&pid);
    if (FAILED(pid_read)) return gaps.passed_over();
    if (pid == 0) return std::nullopt;
    ComPtr<ISimpleAudioVolume> volume;
    if (FAILED(control.As(&volume)) || !volume) return gaps.passed_over();
    AudioSession session;
    std::optional<std::string> instance_id = read_instance_id(control2.Get());
    if (!instance_id) gaps.any = true;
    session.instance_id = std::move(instance_id).value_or(std::string());
    session.session_id = read_session_id(control2.Get());
    session.pid = pid;
    session.single_process = pid_read != kNoSingleProcess;
    session.session_control = std::move(control);
    session.volume_control = std::move(volume);
    return session;
}

// The session steps; nothing when the session is dropped.
std::optional<AudioSession> read_session(IAudioSessionEnumerator* sessions, int index, ListingGaps& gaps) {
    ComPtr<IAudioSessionControl> control;
    if (FAILED(sessions->GetSession(index, &control)) || !control) return gaps.passed_over();
    return read_session_control(std::move(control), gaps);
}

// The sessions of one endpoint; an endpoint that cannot be opened or
// enumerated contributes none.
void append_endpoint_sessions(IMMDeviceCollection* outputs, UINT index, std::vector<AudioSession>& out,
                              ListingGaps& gaps) {
    ComPtr<IMMDevice> device;
    if (FAILED(outputs->Item(index, &device)) || !device) return (void)gaps.passed_over();
    ComPtr<IAudioSessionManager2> manager;
    if (FAILED(device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(manager.GetAddressOf()))) ||
        !manager) {
        return (void)gaps.passed_over();
    }
    ComPtr<IAudioSessionEnumerator> sessions;
    if (FAILED(manager->GetSessionEnumerator(&sessions)) || !sessions) return (void)gaps.passed_over();
    int count = 0;
    if (FAILED(sessions->GetCount(&count))) return (void)gaps.passed_over();
    for (int i = 0; i < count; ++i) {
        if (std::optional<AudioSession> session = read_session(sessions.Get(), i, gaps)) {
            out.push_back(std::move(*session));
        }
    }
}

}  // namespace

std::optional<AudioSession> read_reported_session(IAudioSessionControl* control) {
    if (control == nullptr) return std::nullopt;
    ListingGaps gaps;
    return read_session_control(ComPtr<IAudioSessionControl>(control), gaps);
}

std::optional<float> read_master_volume(const AudioSession& session) {
    float volume = 0.0f;
    if (FAILED(session.volume_control->GetMasterVolume(&volume))) return std::nullopt;
    return volume;
}

namespace {

uint64_t file_time_value(const FILETIME& time) {
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

}  // namespace

std::optional<uint64_t> read_process_created(uint32_t pid) {
    FILETIME created{};
    if (!windows_entry_points().process_creation_time(pid, &created)) return std::nullopt;
    return file_time_value(created);
}

ProcessTable snapshot_processes() {
    const WindowsEntryPoints& windows = windows_entry_points();
    ProcessTable table;
    // Every process the snapshot lists was created before it was taken.
    FILETIME taken{};
    GetSystemTimePreciseAsFileTime(&taken);
    UniqueHandle snapshot(windows.create_toolhelp32_snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return table;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = windows.process32_first(snapshot.get(), &entry); more;
         more = windows.process32_next(snapshot.get(), &entry)) {
        // szExeFile need not hold a NUL within its 260 units.
        size_t length = 0;
        while (length < std::size(entry.szExeFile) && entry.szExeFile[length] != L'\0') ++length;
        const std::u16string_view exe(reinterpret_cast<const char16_t*>(entry.szExeFile), length);
        table.insert_or_assign(entry.th32ProcessID, ProcessEntry{utf16_to_utf8_lossy(exe), entry.th32ParentProcessID});
    }
    snapshot.reset();
    // Read once, by id, after the snapshot: an id whose process ended since
    // may name a later process, whose time tells it apart.
    for (auto& [pid, process] : table) {
        const std::optional<uint64_t> created = read_process_created(pid);
        if (created && *created <= file_time_value(taken)) process.created = created;
    }
    return table;
}

Result<std::vector<AudioSession>> list_audio_sessions(bool* complete) {
    if (complete) *complete = false;
    ensure_com_initialized();
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = windows_entry_points().create_device_enumerator(enumerator.GetAddressOf());
    if (const auto failed = step_failure(hr, enumerator)) return failure(windows_error(kEnumerateContext, *failed));
    ComPtr<IMMDeviceCollection> outputs;
    hr = enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &outputs);
    if (const auto failed = step_failure(hr, outputs)) return failure(windows_error(kListOutputsContext, *failed));
    UINT count = 0;
    hr = outputs->GetCount(&count);
    if (FAILED(hr)) return failure(windows_error(kCountOutputsContext, hr));
    std::vector<AudioSession> sessions;
    ListingGaps gaps;
    for (UINT index = 0; index < count; ++index) append_endpoint_sessions(outputs.Get(), index, sessions, gaps);
    if (complete) *complete = !gaps.any;
    return sessions;
}
