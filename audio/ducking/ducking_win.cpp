#include "ducking/ducking_win.h"

#include <windows.h>
#include <audiopolicy.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "sessions/audio_sessions_win.h"
#include "ducking/duck_decisions.h"
#include "interface/entry_points_win.h"
#include "interface/error_texts.h"
#include "interface/last_error.h"
#include "ducking/state_file.h"
#include "interface/text.h"
#include "ducking/volume_state_win.h"
#include "interface/windows_error_win.h"

void DuckStop::wait(std::chrono::milliseconds step) const {
    if (event_.get() == nullptr) {
        std::this_thread::sleep_for(step);
        return;
    }
    const auto bounded = std::clamp<std::chrono::milliseconds::rep>(step.count(), 0, INFINITE - 1);
    WaitForSingleObject(event_.get(), static_cast<DWORD>(bounded));
}

namespace {

// Writes every owed entry while the file lacks some; a refused write leaves
// them pending for the next try.
void write_pending(DuckWorkerState& state) {
    if (state.unwritten && write_state_file(state.state_path, state_file_entries(state.saved))) state.unwritten = false;
}

// Volumes an earlier run lowered and did not put back stay owed by this one:
// its first write keeps them, and its stop gives them back where it can.
void start_from_state_file(DuckWorkerState& state) {
    const auto bytes = read_state_file(state.state_path);
    if (!bytes || !is_valid_utf8(*bytes)) return;
    if (const auto entries = parse_state_file(*bytes)) state.saved = saved_sessions_from_file(*entries);
}

// Gives back what can be given back; the file keeps the rest. Sessions that
// cannot be listed tell nothing, so then the file keeps everything.
void stop_ducking(DuckWorkerState& state) {
    std::optional<SavedSessions> still = restore_volumes(state.saved);
    if (still) {
        keep_owed_in_state_file(state.state_path, *still);
    } else {
        write_pending(state);
    }
    state.saved = {};
}

void run_duck_worker(DuckWorkerState state, std::shared_ptr<DuckStop> stop, DuckTiming timing) {
    try {
        start_from_state_file(state);
        while (!stop->requested()) {
            const Result<void> pass = duck_pass(state);
            if (!pass) set_last_error(pass.error());
            for (int i = 0; i < timing.sleeps && !stop->requested(); ++i) stop->wait(timing.sleep_step);
        }
    } catch (...) {
        // A fault ends the passes; the volumes still go back below.
    }
    try {
        stop_ducking(state);
    } catch (...) {
        // Whatever was written last stays in the file for ka_recover.
    }
}

}  // namespace

Result<void> duck_pass(DuckWorkerState& state) {
    const ProcessTable table = snapshot_processes();
    const uint32_t own_pid = windows_entry_points().get_current_process_id();
    auto sessions = list_audio_sessions();
    if (!sessions) return sessions.forward_failure();
    begin_pass(state.saved);
    std::vector<const AudioSession*> to_lower;
    for (const AudioSession& session : *sessions) {
        // A session that several processes share is theirs as much as the
        // target's: lowering it would lower them too.
        if (!session.single_process || !is_duck_target(table, session.pid, own_pid, state.target_pid)) continue;
        // A volume that cannot be read is neither saved nor changed.
        const std::optional<float> current = read_master_volume(session);
        if (!current) continue;
        if (remember_session(state.saved, session.instance_id, session.session_id, [&] { return current; })) {
            state.unwritten = true;
        }
        if (!needs_volume_change(current, state.level)) continue;
        if (note_lowering(state.saved, session.session_id, state.level)) state.unwritten = true;
        to_lower.push_back(&session);
    }
    // On record before anything is lowered: a host killed after a set must
    // not leave a volume that no file holds. A refused write still lowers.
    write_pending(state);
    for (const AudioSession* session : to_lower) {
        const HRESULT hr = session->volume_control->SetMasterVolume(state.level, &GUID_NULL);
        if (FAILED(hr)) return failure(windows_error(kSetVolumeContext, hr));
    }
    return {};
}

DuckHandle* start_ducking(uint32_t target_pid, float level, std::string state_path, DuckTiming timing) {
    auto handle = std::make_unique<DuckHandle>();
    handle->stop = std::make_shared<DuckStop>();
    DuckWorkerState state{target_pid, clamp_duck_level(level), std::move(state_path), {}};
    handle->worker = std::thread(run_duck_worker, std::move(state), handle->stop, timing);
    return handle.release();
}

// No guard here: a worker that cannot be started ends the process.
extern "C" DuckHandle* ka_duck(uint32_t target_pid, float level, const char* state_path) noexcept {
    return start_ducking(target_pid, level, convert_text_argument(state_path));
}

extern "C" void ka_unduck(DuckHandle* handle) noexcept {
    if (handle == nullptr) return;
    handle->stop->request();
    if (handle->worker.joinable()) handle->worker.join();
    delete handle;
}
