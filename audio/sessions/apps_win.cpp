// ka_apps: the applications that have audio sessions on the active outputs.
#include <audiopolicy.h>

#include "sessions/app_list.h"
#include "sessions/audio_sessions_win.h"
#include "windows/com_thread_win.h"
#include "windows/entry_points_win.h"
#include "exports/export_guard.h"
#include "exports/kelo_audio.h"
#include "errors/last_error.h"
#include "text/utf8.h"
#include "errors/windows_error_win.h"

namespace {

// Whether a read succeeded; a failed one is passed over with its default, and
// its COM error information must not describe a later failure.
bool read_ok(HRESULT hr) {
    if (SUCCEEDED(hr)) return true;
    discard_windows_error_info();
    return false;
}

std::string read_display_name(IAudioSessionControl* control) {
    CoTaskMemText text;
    if (!read_ok(control->GetDisplayName(out_param(text))) || !text) return {};
    return utf16_to_utf8_strict(as_u16(text.get())).value_or(std::string());
}

// What the list shows of one session; unreadable values get their defaults.
SessionInfo read_session_info(const AudioSession& session) {
    SessionInfo info;
    info.session_id = session.instance_id;
    info.pid = session.pid;
    info.display_name = read_display_name(session.session_control.Get());
    AudioSessionState state = AudioSessionStateInactive;
    info.active = read_ok(session.session_control->GetState(&state)) && state == AudioSessionStateActive;
    float volume = 1.0f;
    if (!read_ok(session.volume_control->GetMasterVolume(&volume))) volume = 1.0f;
    info.volume = volume;
    BOOL muted = FALSE;
    info.muted = read_ok(session.volume_control->GetMute(&muted)) && muted != FALSE;
    return info;
}

}  // namespace

extern "C" char* ka_apps(void) noexcept {
    const HostCallCom com;
    return guarded_export<char*>(nullptr, []() -> char* {
        const ProcessTable table = snapshot_processes();
        const uint32_t own_pid = windows_entry_points().get_current_process_id();
        Result<std::vector<AudioSession>> sessions = list_audio_sessions();
        if (!sessions) {
            set_last_error(sessions.error());
            return nullptr;
        }
        AppGroups groups(table);
        for (AudioSession& session : *sessions) {
            // The host's own sessions and those of the processes it started.
            if (!is_self_or_descendant(table, session.pid, own_pid)) groups.add(read_session_info(session));
            session.session_control.Reset();
            session.volume_control.Reset();
        }
        return hand_out_text(apps_json(groups.take_sorted()));
    });
}
