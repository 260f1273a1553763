#pragma once
// What a ducking pass decides for one session, apart from the Windows calls.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "process_table.h"
#include "saved_volumes.h"

// Further than this from the level (single precision), a session is set.
inline constexpr float kDuckTolerance = 0.005f;

// The level limited to 0..1; NaN stays NaN and then lowers nothing.
float clamp_duck_level(float level);

// Whether the session is one to lower: below the target (or the target
// itself) and not the host's own process or one of its descendants.
bool is_duck_target(const ProcessTable& table, uint32_t session_pid, uint32_t own_pid, uint32_t target_pid);

// The volume remembered when a session is first seen: what was read, or 1.0
// when the read failed.
float volume_before_ducking(std::optional<float> read);

// The volume compared with the level: what was read, or -1.0 when the read
// failed, so that a set is attempted.
float volume_for_comparison(std::optional<float> read);

// Whether the session's volume must be set to the level: the difference is
// greater than the tolerance; a NaN difference leaves it alone.
bool needs_volume_change(float current, float level);

// Counts the pass that begins.
void begin_pass(SavedSessions& saved);

// For a session to lower whose instance identifier is not saved yet: saves
// its volume before ducking and returns true (false, reading nothing, for one
// already saved). Windows starts a new instance of a session at the level it
// keeps for the session identifier, ours once an earlier pass lowered an
// instance of it; such a session takes the volume saved under its non-empty
// session identifier by an earlier pass. Any other takes what read gives,
// 1.0 when the read fails.
bool remember_session(SavedSessions& saved, const std::string& instance_id, const std::string& session_id,
                      const std::function<std::optional<float>()>& read);
