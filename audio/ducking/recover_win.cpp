#include <windows.h>
#include <audiopolicy.h>

#include <optional>
#include <string>

#include "audio_sessions_win.h"
#include "com_thread_win.h"
#include "export_guard.h"
#include "kelo_audio.h"
#include "state_file.h"
#include "text.h"
#include "volume_state_win.h"
#include "win_owners.h"

namespace {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::string& state_path) {
    if (state_path.empty()) return std::nullopt;
    const std::u16string path = utf8_to_utf16(state_path);
    UniqueHandle file(CreateFileW(as_wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::nullopt;
    std::string bytes;
    char buffer[16384];
    while (true) {
        DWORD done = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &done, nullptr)) return std::nullopt;
        if (done == 0) break;
        bytes.append(buffer, done);
    }
    return bytes;
}

}  // namespace

void restore_volumes(const SavedVolumes& volumes, RestoreMatch match) {
    if (volumes.empty()) return;
    auto sessions = list_audio_sessions();
    if (!sessions) return;
    const std::string none;
    for (const AudioSession& session : *sessions) {
        const std::string& session_id = match == RestoreMatch::instance_or_session_id ? session.session_id : none;
        const std::optional<float> saved = saved_volume_for(volumes, session.instance_id, session_id);
        if (!saved) continue;
        session.volume_control->SetMasterVolume(*saved, &GUID_NULL);  // a refusal is ignored
    }
}

extern "C" void ka_recover(const char* state_path) noexcept {
    const HostCallCom com;
    guarded_export([&] {
        const std::string path = convert_text_argument(state_path);
        const auto bytes = read_whole_file(path);
        // A file we cannot read, or that is not UTF-8, stays for a later try.
        if (!bytes || !is_valid_utf8(*bytes)) return;
        // The application may have started again since: its new instances
        // match no saved instance id, only their session identifiers.
        if (const auto volumes = parse_state_file(*bytes)) restore_volumes(*volumes, RestoreMatch::instance_or_session_id);
        delete_state_file(path);
    });
}
