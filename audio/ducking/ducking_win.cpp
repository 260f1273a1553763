#include "ducking/ducking_win.h"

#include <windows.h>
#include <audiopolicy.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "sessions/audio_sessions_win.h"
#include "ducking/duck_decisions.h"
#include "windows/entry_points_win.h"
#include "errors/error_texts.h"
#include "exports/export_guard.h"
#include "errors/last_error.h"
#include "windows/module_pin_win.h"
#include "ducking/restore_win.h"
#include "ducking/session_created_watch_win.h"
#include "ducking/state_file.h"
#include "ducking/state_file_claims.h"
#include "ducking/state_file_win.h"
#include "text/utf8.h"
#include "errors/windows_error_win.h"

namespace {

// A session of the target in one pass, with the volume read for it.
struct DuckTarget {
    const AudioSession* session;
    float current;
};

// What write_owed could not do, as error texts: a write refused, and why the
// file may lack an entry the worker owes (that write, or a file that could
// not be read). Nothing of either: all on record.
struct OnRecord {
    std::optional<std::string> refused_write;
    std::optional<std::string> lacking;
};

// Puts what the worker owes into the file whenever the file lacks one of its
// members, or still holds one the worker no longer owes; every member that
// is not the worker's stays as the file holds it, whoever wrote it. Nothing
// is written when the file could not be read (file is nothing, read_error
// tells why): the write would lose what it holds. Then publishes the
// worker's claim.
OnRecord write_owed(DuckWorkerState& state, const std::optional<SavedVolumes>& file, const SavedSessions& owed,
                    DWORD read_error = ERROR_SUCCESS) {
    OnRecord record;
    const SavedVolumes entries = state_file_entries(owed);
    std::unordered_set<std::string> released;
    for (const std::string& name : state.written) {
        if (!entries.contains(name)) released.insert(name);
    }
    // What another worker of this process owes stays, whoever wrote it first.
    for (const std::string& name : claimed_state_file_names(state.claim->file_key(), state.claim.get())) {
        released.erase(name);
    }
    const bool stale = file && std::any_of(released.begin(), released.end(),
                                           [&](const std::string& name) { return file->contains(name); });
    const std::unordered_set<std::string> names = state_file_names(owed);
    if (file) {
        // Ours in the file from now on: what we owe that it holds, also what
        // we took over without writing it, and what a refused write could
        // not take out yet.
        std::unordered_set<std::string> ours;
        const SavedVolumes* now = &*file;
        SavedVolumes merged;
        if (stale || !holds_all(*file, entries)) {
            merged = merged_state_file(*file, entries, released);
            DWORD refused = ERROR_SUCCESS;
            if (replace_state_file(state.state_path, merged, &refused)) {
                now = &merged;
            } else {
                for (const std::string& name : state.written) {
                    if (file->contains(name)) ours.insert(name);
                }
                record.refused_write = windows_error(kWriteStateFileContext, HRESULT_FROM_WIN32(refused));
                if (!holds_all(*file, entries)) record.lacking = record.refused_write;
            }
        }
        for (const std::string& name : names) {
            if (now->contains(name)) ours.insert(name);
        }
        state.written = std::move(ours);
    } else if (!entries.empty()) {
        record.lacking = windows_error(kReadStateFileContext, HRESULT_FROM_WIN32(read_error));
    }
    state.claim->set(names);
    return record;
}

// A target session whose entries the file already holds takes them over,
// written by an earlier run or by another worker: they hold its volume from
// before anyone lowered it, which the session itself no longer reports.
void take_over_from_file(SavedSessions& saved, const SavedVolumes& file, const std::vector<DuckTarget>& targets) {
    if (file.empty()) return;
    const SavedSessions kept = saved_sessions_from_file(file);
    for (const DuckTarget& target : targets) {
        const std::string& instance_id = target.session->instance_id;
        if (const auto found = kept.by_instance.find(instance_id); found != kept.by_instance.end()) {
            saved.by_instance.try_emplace(instance_id, found->second);
        }
        const std::string& session_id = target.session->session_id;
        if (session_id.empty() || saved.by_session.contains(session_id)) continue;
        if (const auto found = kept.by_session.find(session_id); found != kept.by_session.end()) {
            saved.by_session.emplace(session_id, found->second);
        }
    }
}

// Gives back what can be given back; the file keeps the rest. Sessions that
// cannot be listed tell nothing, so then the file keeps everything. What
// another worker of this process also owes is left to it, untouched.
void stop_ducking(DuckWorkerState& state) {
    // Nothing owed and no file: nothing to write or delete, and no lock file
    // (nor its folders) is made for it.
    const bool idle = state.saved.empty() && state.written.empty() && no_state_file(state.state_path);
    const StateFileLock lock(idle ? std::string() : state.claim->file_key());
    const std::unordered_set<std::string> others = claimed_state_file_names(state.claim->file_key(), state.claim.get());
    SavedSessions give_back = std::move(state.saved);
    std::erase_if(give_back.by_instance, [&](const auto& entry) { return others.contains(entry.first); });
    std::erase_if(give_back.by_session, [&](const auto& entry) { return others.contains(entry.first); });
    std::optional<SavedSessions> still = restore_volumes(give_back, others);
    if (!still) still = std::move(give_back);
    // Without the lock the file is left as it is: what it still holds of
    // ours was given back, so a later restore sets the same volumes again.
    if (lock.held()) {
        write_owed(state, read_state_file_members(state.state_path), *still);
        // Nobody owes anything in a file that holds no entry; ka_recover
        // would delete it too.
        delete_state_file_without_entries(state.state_path);
        // Every write is made under the lock: a temporary file now is one
        // that a killed writer left.
        delete_state_file_temporary(state.state_path);
    }
    // Dropped under the lock: what stays owed is a leftover for ka_recover.
    state.claim.reset();
    state.saved = {};
}

// The text made for it, once: storing it needs no memory.
void report_worker_fault(DuckWorkerState& state) noexcept {
    if (!state.internal_fault) return;
    store_last_error(std::move(*state.internal_fault));
    state.internal_fault.reset();
}

void run_duck_worker(DuckWorkerState state, std::shared_ptr<DuckStop> stop, DuckTiming timing) {
    const WorkerEndMark ended(stop->worker_end());
    try {
        // A new session ends the wait for the next pass; unregistered as the
        // loop is left, before the volumes go back.
        SessionCreatedWatch created;
        while (!stop->requested()) {
            created.register_new_outputs();
            const Result<void> pass = duck_pass(state, created.take_reported());
            if (!pass) set_last_error(pass.error());
            for (int i = 0; i < timing.sleeps && !stop->requested(); ++i) {
                if (created.wait(*stop, timing.sleep_step)) break;
            }
        }
    } catch (...) {
        // A fault ends the passes; the volumes still go back below.
        report_worker_fault(state);
    }
    try {
        stop_ducking(state);
    } catch (...) {
        // Whatever was written last stays in the file for ka_recover.
        report_worker_fault(state);
    }
}

// Sessions Windows reported since the last pass, which an enumerator may not
// list yet: each one this pass did not list joins the listed ones, read as
// they are. Listed is one with the same control, or the same instance
// identifier.
void add_reported_sessions(std::vector<AudioSession>& sessions, const std::vector<ComPtr<IAudioSessionControl>>& reported) {
    for (const ComPtr<IAudioSessionControl>& control : reported) {
        std::optional<AudioSession> session = read_reported_session(control.Get());
        if (!session) continue;
        const bool listed = std::any_of(sessions.begin(), sessions.end(), [&](const AudioSession& other) {
            return other.session_control.Get() == session->session_control.Get() ||
                   (!session->instance_id.empty() && other.instance_id == session->instance_id);
        });
        if (!listed) sessions.push_back(std::move(*session));
    }
}

}  // namespace

Result<void> duck_pass(DuckWorkerState& state, std::vector<ComPtr<IAudioSessionControl>> reported) {
    const ProcessTable table = snapshot_processes();
    const uint32_t own_pid = windows_entry_points().get_current_process_id();
    auto sessions = list_audio_sessions();
    if (!sessions) return sessions.forward_failure();
    add_reported_sessions(*sessions, reported);
    begin_pass(state.saved);
    std::vector<const AudioSession*> candidates;
    for (const AudioSession& session : *sessions) {
        // A session that several processes share is theirs as much as the
        // target's: lowering it would lower them too.
        if (!session.single_process ||
            !is_duck_target(table, session.pid, own_pid, state.target_pid, state.target_created)) {
            continue;
        }
        // One whose instance identifier cannot be read cannot be put on
        // record, so it is not changed.
        if (session.instance_id.empty()) continue;
        candidates.push_back(&session);
    }
    if (candidates.empty() && state.saved.empty() && state.written.empty()) return {};
    // Everything from the reads of the volumes and of the file to the last
    // change under its lock: a ka_recover or a stopping worker gives volumes
    // back and takes their entries out under it, so a volume read before it
    // may be a lowered one whose entry is gone by the time we look. Held
    // elsewhere for long, the pass says so and waits for the next one.
    const StateFileLock lock(state.claim->file_key());
    if (!state.claim->file_key().empty() && !lock.held()) return failure(lock.error());
    std::vector<DuckTarget> targets;
    for (const AudioSession* session : candidates) {
        // A volume that cannot be read is neither saved nor changed.
        const std::optional<float> current = read_master_volume(*session);
        if (!current) continue;
        targets.push_back({session, *current});
    }
    if (targets.empty() && state.saved.empty() && state.written.empty()) return {};
    DWORD read_error = ERROR_SUCCESS;
    const std::optional<SavedVolumes> file = read_state_file_members(state.state_path, &read_error);
    if (file) take_over_from_file(state.saved, *file, targets);
    std::vector<ListedVolume> listed;
    listed.reserve(sessions->size());
    for (const AudioSession& session : *sessions) {
        const bool owed = !session.session_id.empty() && state.saved.by_session.contains(session.session_id);
        listed.push_back({session.instance_id, session.session_id, owed ? read_master_volume(session) : std::nullopt,
                          session.pid});
    }
    watch_identifiers(state.saved, state.witnesses, listed);
    const std::unordered_set<std::string> ours_listed = identifiers_with_ours_listed(state.saved, listed);
    std::vector<const AudioSession*> to_lower;
    for (const DuckTarget& target : targets) {
        remember_session(state.saved, target.session->instance_id, target.session->session_id,
                         [&] { return std::optional<float>(target.current); },
                         ours_listed.contains(target.session->session_id));
        if (!needs_volume_change(target.current, state.level)) continue;
        note_lowering(state.saved, target.session->session_id, state.level);
        to_lower.push_back(target.session);
    }
    // On record before anything is lowered: a host killed after a set must
    // not leave a volume that no file holds. A refused write still lowers,
    // and says so: the host learns that a crash now would lose a volume.
    const OnRecord record = write_owed(state, file, state.saved, read_error);
    for (const AudioSession* session : to_lower) {
        const HRESULT hr = session->volume_control->SetMasterVolume(state.level, &GUID_NULL);
        if (FAILED(hr)) return failure(windows_error(kSetVolumeContext, hr));
    }
    // No path names no file: nothing was refused.
    if (state.state_path.empty()) return {};
    if (record.refused_write) return failure(*record.refused_write);
    if (record.lacking && !to_lower.empty()) return failure(*record.lacking);
    return {};
}

DuckHandles& duck_handles() {
    // Never destroyed: a ka_unduck may come in while the process exits.
    alignas(DuckHandles) static unsigned char storage[sizeof(DuckHandles)];
    static DuckHandles* table = new (storage) DuckHandles;
    return *table;
}

DuckHandle* start_ducking(uint32_t target_pid, float level, std::string state_path, DuckTiming timing) {
    DuckHandles::Reservation reserved = duck_handles().reserve();
    auto handle = std::make_unique<DuckRecord>();
    handle->stop = std::make_shared<DuckStop>();
    DuckWorkerState state;
    state.target_pid = target_pid;
    // The process asked for: a later one that takes its id is not it.
    state.target_created = read_process_created(target_pid);
    state.level = clamp_duck_level(level);
    state.state_path = std::move(state_path);
    // Claimed before ka_duck returns, but empty until the first pass has
    // written: a ka_recover before that gives back what it finds, and that
    // pass reads the volumes it left.
    state.claim = std::make_unique<StateFileClaim>(state_file_key(state.state_path));
    handle->worker = std::thread(run_duck_worker, std::move(state), handle->stop, timing);
    return duck_handles().publish(std::move(reserved), handle.release());
}

// A worker that cannot be started (no thread, no memory) is an internal fault.
extern "C" DuckHandle* ka_duck(uint32_t target_pid, float level, const char* state_path) noexcept {
    return guarded_export<DuckHandle*>(nullptr, [&] {
        return start_ducking(target_pid, level, convert_text_argument(state_path));
    });
}

// Waits up to kCloseWait; a worker still inside a Windows call by then is
// parked, and what it gives back afterwards still reaches the file under its
// lock. Null, a second ka_unduck or one already under way does nothing.
extern "C" void ka_unduck(DuckHandle* handle) noexcept {
    DuckRecord* record = duck_handles().close(handle);
    if (record == nullptr) return;
    record->stop->request();
    end_worker(record->worker, record->stop->worker_end(), record->parking, windows_entry_points().steady_now,
               keep_module_loaded);
    delete record;
}
