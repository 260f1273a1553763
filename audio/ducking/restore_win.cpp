/*
 * Carries out one restore: lists the sessions, reads their volumes, sets back those owed one, then
 * works out what remains owed. The listing, its readings and put_back share one index throughout.
 * The choices are made by the restore plan's functions, while this code supplies the Windows calls
 * and the process table.
 */
#include "ducking/restore_win.h"

#include <windows.h>
#include <audiopolicy.h>

#include <vector>

#include "ducking/restore_plan.h"
#include "sessions/audio_sessions_win.h"

std::optional<SavedSessions> restore_volumes(SavedSessions owed, const std::unordered_set<std::string>& leave_alone,
                                             std::optional<uint64_t> witnesses_after) {
    if (owed.empty()) return owed;
    bool complete = false;
    auto sessions = list_audio_sessions(&complete);
    if (!sessions) return std::nullopt;
    // Decided for every session before any is set: two sessions of one
    // entry (empty instance ids) both get its volume.
    std::vector<ListedVolume> listed;
    listed.reserve(sessions->size());
    for (const AudioSession& session : *sessions) {
        listed.push_back({session.instance_id, session.session_id, read_master_volume(session), session.pid});
    }
    std::vector<bool> put_back(listed.size(), false);
    for (size_t i = 0; i < listed.size(); ++i) {
        if (leave_alone.contains(listed[i].instance_id)) continue;
        const std::optional<float> saved = restore_volume_for(owed, listed[i]);
        if (!saved) continue;
        // A refusal leaves the entry owed, for a later restore.
        put_back[i] = SUCCEEDED((*sessions)[i].volume_control->SetMasterVolume(*saved, &GUID_NULL));
    }
    const ProcessTable table = snapshot_processes();
    // An unlisted instance stays owed while its process id is in the table, even if another
    // process now has that id. An identifier with no readable id gets no such stay.
    SavedSessions still = still_owed(std::move(owed), listed, put_back, complete, [&](const std::string& instance_id) {
        const std::optional<uint32_t> pid = pid_in_instance_id(instance_id);
        return pid && table.contains(*pid);
    });
    if (witnesses_after && !still.by_session.empty()) {
        forget_identifiers_given_a_volume(still, listed, [&](size_t i) {
            if (leave_alone.contains(listed[i].instance_id)) return false;
            // A process that is gone, or whose creation time is unknown, cannot be shown to be
            // newer and does not count.
            const auto process = table.find(listed[i].pid);
            return process != table.end() && process->second.created && *process->second.created > *witnesses_after;
        });
    }
    return still;
}
