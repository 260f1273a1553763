// ka_recover: gives back what a state file holds and no running worker of
// this process owes.
#include <string>

#include "ducking/restore_win.h"
#include "ducking/state_file.h"
#include "ducking/state_file_claims.h"
#include "ducking/state_file_win.h"
#include "windows/com_thread_win.h"
#include "exports/export_guard.h"
#include "exports/kelo_audio.h"
#include "errors/last_error.h"
#include "text/utf8.h"

namespace {

SavedVolumes without(SavedVolumes members, const std::unordered_set<std::string>& names) {
    for (const std::string& name : names) members.erase(name);
    return members;
}

}  // namespace

extern "C" void ka_recover(const char* state_path) noexcept {
    const HostCallCom com;
    guarded_export([&] {
        const std::string path = convert_text_argument(state_path);
        // Nothing to give back: no lock, and so no lock file, is made.
        if (no_state_file(path)) return;
        const std::string key = state_file_key(path);
        // Held elsewhere for longer than a write takes: the file stays for a
        // later call, and the host learns why.
        const StateFileLock lock(key);
        if (!lock.held()) return set_last_error(lock.error());
        const auto bytes = read_state_file(path);
        // A file we cannot read, or that is not UTF-8, stays for a later try.
        if (!bytes || !is_valid_utf8(*bytes)) return;
        const auto members = parse_state_file(*bytes);
        if (!members) {
            delete_state_file(path);
            return;
        }
        // What the workers of this process owe stays theirs: their sessions
        // are left as they are and their members in the file.
        const std::unordered_set<std::string> claimed = claimed_state_file_names(key);
        SavedSessions owed = saved_sessions_from_file(without(*members, claimed));
        const size_t owed_before = owed.size();
        if (owed_before == 0) {
            if (members->empty()) delete_state_file(path);
            return;
        }
        const std::unordered_set<std::string> owed_names = state_file_names(owed);
        const std::optional<SavedSessions> still = restore_volumes(std::move(owed), claimed, state_file_written(path));
        // Sessions that cannot be listed tell nothing: the file stays as it is;
        // so does a file of which nothing was put back (still only shrinks).
        if (!still || (!still->empty() && still->size() == owed_before)) return;
        replace_state_file(path, merged_state_file(*members, state_file_entries(*still), owed_names));
    });
}
