#pragma once
// Saved volumes set back on the listed sessions.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "ducking/saved_volumes.h"

// Sets every listed session that carries a saved volume back to it
// (restore_volume_for), except those whose instance identifier is in
// leave_alone: a running worker of this process owes them. Returns what is
// still owed (still_owed), or nothing when the sessions cannot be listed:
// then nothing is known, and all of it stays owed. Reports nothing.
//
// With witnesses_after, a session identifier also leaves when a session of
// it shows a volume of its own (forget_identifiers_given_a_volume), counting
// only sessions of processes created after that time (100 ns units): the
// entries were written before it, so those did not start beside ours.
std::optional<SavedSessions> restore_volumes(SavedSessions owed, const std::unordered_set<std::string>& leave_alone = {},
                                             std::optional<uint64_t> witnesses_after = std::nullopt);
