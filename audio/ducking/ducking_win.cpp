#include "ducking_win.h"

#include <windows.h>
#include <audiopolicy.h>

#include <optional>

#include "audio_sessions_win.h"
#include "duck_decisions.h"
#include "entry_points_win.h"
#include "last_error.h"
#include "state_file.h"
#include "text.h"
#include "volume_state_win.h"
#include "windows_error_win.h"

namespace {

constexpr std::string_view kSetVolumeContext = "ajustar volume do original";

std::optional<float> read_volume(const AudioSession& session) {
    float volume = 0.0f;
    if (FAILED(session.volume_control->GetMasterVolume(&volume))) return std::nullopt;
    return volume;
}

// Writes every remembered entry while the file lacks some; a refused write
// leaves them pending for the next pass.
void write_pending(DuckWorkerState& state) {
    if (state.unwritten && write_state_file(state.state_path, state_file_entries(state.saved))) state.unwritten = false;
}

void run_duck_worker(DuckWorkerState state, std::shared_ptr<std::atomic<bool>> stop, DuckTiming timing) {
    try {
        while (!stop->load()) {
            const Result<void> pass = duck_pass(state);
            if (!pass) set_last_error(pass.error());
            for (int i = 0; i < timing.sleeps && !stop->load(); ++i) std::this_thread::sleep_for(timing.sleep_step);
        }
    } catch (...) {
        // A fault ends the passes; the volumes still go back below.
    }
    try {
        // Only what the passes saw: another application's instance of a
        // saved session identifier was never lowered by us.
        restore_volumes(state.saved.by_instance, RestoreMatch::instance_id);
    } catch (...) {
    }
    state.saved = {};
    try {
        delete_state_file(state.state_path);
    } catch (...) {
    }
}

}  // namespace

Result<void> duck_pass(DuckWorkerState& state) {
    const ProcessTable table = snapshot_processes();
    const uint32_t own_pid = windows_entry_points().get_current_process_id();
    auto sessions = list_audio_sessions();
    if (!sessions) return failure(std::move(sessions).error());
    begin_pass(state.saved);
    for (const AudioSession& session : *sessions) {
        if (!is_duck_target(table, session.pid, own_pid, state.target_pid)) continue;
        if (remember_session(state.saved, session.instance_id, session.session_id, [&] { return read_volume(session); })) {
            state.unwritten = true;
        }
        if (!needs_volume_change(volume_for_comparison(read_volume(session)), state.level)) continue;
        const HRESULT hr = session.volume_control->SetMasterVolume(state.level, &GUID_NULL);
        if (FAILED(hr)) {
            // Sessions before this one are lowered already: a session that
            // refuses every pass must not keep their volumes from the file.
            write_pending(state);
            return failure(windows_error(kSetVolumeContext, hr));
        }
    }
    write_pending(state);
    return {};
}

DuckHandle* start_ducking(uint32_t target_pid, float level, std::string state_path, DuckTiming timing) {
    auto handle = std::make_unique<DuckHandle>();
    handle->stop = std::make_shared<std::atomic<bool>>(false);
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
    handle->stop->store(true);
    if (handle->worker.joinable()) handle->worker.join();
    delete handle;
}
