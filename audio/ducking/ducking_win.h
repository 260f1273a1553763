#pragma once
// The ducking worker behind ka_duck and ka_unduck.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <windows.h>
#include <audiopolicy.h>

#include "ducking/duck_stop_win.h"
#include "ducking/restore_plan.h"
#include "ducking/saved_volumes.h"
#include "ducking/state_file_claims.h"
#include "exports/kelo_audio.h"
#include "streams/handle_table.h"
#include "errors/result.h"
#include "streams/startup.h"
#include "streams/stop_event_win.h"
#include "windows/win_owners.h"

// What a DuckHandle value names.
struct DuckRecord {
    std::shared_ptr<DuckStop> stop;
    std::thread worker;
    // Where ka_unduck parks a worker that has not ended within kCloseWait.
    ParkingPlace parking;
};

// Ducking workers running at once; a ka_duck beyond them fails as an internal fault.
inline constexpr size_t kMaxDuckHandles = 256;
using DuckHandles = HandleTable<DuckHandle, DuckRecord, kMaxDuckHandles>;
DuckHandles& duck_handles();

// What one ducking worker owns.
struct DuckWorkerState {
    uint32_t target_pid = 0;
    // When the target was created, read as ka_duck starts; nothing when it
    // could not be read, and then nothing is the target.
    std::optional<uint64_t> target_created;
    float level = 0.0f;  // already clamped
    std::string state_path;
    SavedSessions saved;
    // The names of our members the file holds, as far as we know (written
    // by us or taken over): what leaves `saved` leaves the file with our
    // next write.
    std::unordered_set<std::string> written;
    // Our claim on the file's members, at the file's key (state_file_key).
    std::unique_ptr<StateFileClaim> claim;
    // What the passes saw of the session identifiers we owe.
    IdentifierWitnesses witnesses;
    // Stored in LastError by a fault that ends the worker: made beforehand,
    // since the fault may be that memory ran out.
    std::optional<std::string> internal_fault = std::string(kInternalFault);
};

// The wait between passes: `sleeps` waits of `sleep_step`, each after a look
// at the stop flag and each ended early by a stop. ka_duck uses 10 of 50 ms.
struct DuckTiming {
    std::chrono::milliseconds sleep_step{50};
    int sleeps = 10;
};

// Starts a worker as ka_duck does, with the given wait between passes.
DuckHandle* start_ducking(uint32_t target_pid, float level, std::string state_path, DuckTiming timing = {});

// One pass over the listed sessions: remembers the target's, rewrites the
// state file while it lacks an owed entry, and only then lowers those above
// the level, all under the file's lock. A refused change ends the lowering
// with an error text. A refused write, or a file that could not be read
// while the pass lowered, still lowers and gives the file's error text.
// Sessions Windows reported since the last pass take part as listed ones.
Result<void> duck_pass(DuckWorkerState& state, std::vector<ComPtr<IAudioSessionControl>> reported = {});
