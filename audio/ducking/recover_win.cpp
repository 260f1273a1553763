#include <windows.h>
#include <audiopolicy.h>

#include <optional>
#include <string>
#include <vector>

#include "sessions/audio_sessions_win.h"
#include "interface/com_thread_win.h"
#include "interface/export_guard.h"
#include "interface/kelo_audio.h"
#include "ducking/restore_plan.h"
#include "ducking/state_file.h"
#include "interface/text.h"
#include "ducking/volume_state_win.h"

std::optional<SavedSessions> restore_volumes(SavedSessions owed) {
    if (owed.empty()) return owed;
    bool complete = false;
    auto sessions = list_audio_sessions(&complete);
    if (!sessions) return std::nullopt;
    // Decided for every session before any is set: two sessions of one
    // entry (empty instance ids) both get its volume.
    std::vector<ListedVolume> listed;
    listed.reserve(sessions->size());
    for (const AudioSession& session : *sessions) {
        listed.push_back({session.instance_id, session.session_id, read_master_volume(session)});
    }
    std::vector<bool> put_back(listed.size(), false);
    for (size_t i = 0; i < listed.size(); ++i) {
        const std::optional<float> saved = restore_volume_for(owed, listed[i]);
        if (!saved) continue;
        // A refusal leaves the entry owed, for a later restore.
        put_back[i] = SUCCEEDED((*sessions)[i].volume_control->SetMasterVolume(*saved, &GUID_NULL));
    }
    return still_owed(std::move(owed), listed, put_back, complete);
}

extern "C" void ka_recover(const char* state_path) noexcept {
    const HostCallCom com;
    guarded_export([&] {
        const std::string path = convert_text_argument(state_path);
        const auto bytes = read_state_file(path);
        // A file we cannot read, or that is not UTF-8, stays for a later try.
        if (!bytes || !is_valid_utf8(*bytes)) return;
        const auto entries = parse_state_file(*bytes);
        if (!entries) return delete_state_file(path);
        SavedSessions owed = saved_sessions_from_file(*entries);
        const size_t owed_before = owed.size();
        const std::optional<SavedSessions> still = restore_volumes(std::move(owed));
        // Sessions that cannot be listed tell nothing: the file stays as it is;
        // so does a file of which nothing was put back (still only shrinks).
        if (!still || (!still->empty() && still->size() == owed_before)) return;
        keep_owed_in_state_file(path, *still);
    });
}
