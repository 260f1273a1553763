#pragma once
// What a ducking pass decides for one session, apart from the Windows calls.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "sessions/process_table.h"
#include "ducking/saved_volumes.h"

// Further than this above the level (single precision), a session is set;
// this near, a volume counts as the level.
inline constexpr float kDuckTolerance = 0.005f;

// The level limited to 0..1; NaN stays NaN and then lowers nothing.
float clamp_duck_level(float level);

// Whether the session is one to lower: below the target (or the target
// itself), the process of that id created at target_created
// (is_process_or_descendant), and not the host's own process or one of its
// descendants.
bool is_duck_target(const ProcessTable& table, uint32_t session_pid, uint32_t own_pid, uint32_t target_pid,
                    std::optional<uint64_t> target_created);

// Whether the session must be set to the level: its current volume lies
// above the level by more than the tolerance. Ducking never raises a session
// the user keeps quieter. A failed read (nothing), a NaN volume or a NaN
// level leave the session alone.
bool needs_volume_change(std::optional<float> current, float level);

// Whether a session's current volume is the level we left its session
// identifier at: Windows started it there, so it is ours to give back.
bool carries_level(std::optional<float> current, float left);

// Counts the pass that begins.
void begin_pass(SavedSessions& saved);

// Called for each target session of a pass. Saves the volume before ducking
// of one whose instance identifier is not saved yet and returns true; returns
// false, reading nothing, for one already saved, and false, saving nothing,
// when read gives nothing (the session is then left alone until a pass reads
// it). An empty instance identifier (one that could not be read) is never
// saved. ours_listed tells whether a session saved under its session
// identifier before this pass is listed in it.
//
// Windows starts a new instance of a session at the level it keeps for the
// session identifier. Beside an instance we lowered in an earlier pass, a new
// one takes the volume first saved under its non-empty identifier, unread.
// Otherwise it is read: one that carries the level the identifier was left
// at takes that volume too; one away from it takes its own, and, when none
// of ours is listed, its volume becomes the identifier's: Windows or the
// user gave it one of its own.
bool remember_session(SavedSessions& saved, const std::string& instance_id, const std::string& session_id,
                      const std::function<std::optional<float>()>& read, bool ours_listed = true);

// Before a session is set to the level: the level its session identifier is
// left at from now on. True when that changes what the state file must hold.
bool note_lowering(SavedSessions& saved, const std::string& session_id, float level);
