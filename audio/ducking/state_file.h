#pragma once
// The volume state file's text: one flat JSON object from identifier to saved
// volume, session instance identifiers and session identifiers side by side,
// shared by every ducking worker and recovery at its path.
// Windows-free; the shell does the file work.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ducking/saved_volumes.h"

// The file's entries: every instance entry and, beside them, each session
// identifier with the first volume saved under it, and a member for the
// level its sessions were left at, named by left_level_name. A name used as
// both kinds keeps its instance entry.
SavedVolumes state_file_entries(const SavedSessions& saved);

// What such entries owe, as the passes of an earlier run: a name with a
// member for its left level (either form) is a session identifier (pass 0);
// every other name is an instance identifier, or a session identifier of a
// file written before left levels were saved, and goes to by_instance. A
// left level without its name is dropped.
SavedSessions saved_sessions_from_file(const SavedVolumes& entries);

// The name of the member that holds the left level of a session identifier:
// a printable marker, then the identifier. Windows' identifiers begin with
// '{', so no listed session is ever named like it, and a reader that knows
// nothing of it still matches the session identifier.
std::string left_level_name(const std::string& session_id);

// The form earlier files used for it: the identifier and a NUL. Still read.
std::string nul_left_level_name(const std::string& session_id);

// Every member name that stands for what `saved` owes, the earlier form of
// its left levels included.
std::unordered_set<std::string> state_file_names(const SavedSessions& saved);

// The file after one writer's read-modify-write: the members that are not
// the writer's stay as they are, the ones it no longer owes (released)
// leave, and its entries are written over what the file held.
SavedVolumes merged_state_file(SavedVolumes file, const SavedVolumes& entries,
                               const std::unordered_set<std::string>& released);

// Whether the file has a member of every name in entries.
bool holds_all(const SavedVolumes& file, const SavedVolumes& entries);

// Whether two full paths of state files are one file for the claims of this
// process's workers: equal with ASCII letters folded, as Windows compares
// most paths, and without a \\?\ prefix.
bool same_state_file_key(std::string_view a, std::string_view b);

// The compact form we write: no whitespace, names escaped, values as the
// shortest decimal that reads back as the same float.
std::string state_file_text(const SavedVolumes& volumes);

// The strict reader of what the file may hold: standard JSON whitespace, an
// object whose every value is a number (converted to the nearest 32-bit
// float, infinite beyond its range), the last of duplicate names wins, and
// nothing after the object. Anything else gives nothing.
std::optional<SavedVolumes> parse_state_file(std::string_view text);

// The folders to create, outermost first, so that the file's folder exists:
// each prefix of the path up to a separator ('\\' or '/'), without empty ones
// and bare drives ("C:"). A bare file name needs none.
std::vector<std::string> state_file_folders(std::string_view path);

// The lock file beside the state file: every reader and writer of the state
// file, in every process, holds a byte-range lock on it around its
// read-modify-write. It stays, empty, once made.
std::string state_file_lock_path(std::string_view path);

// The temporary file a new content is written to before it replaces the
// state file; it lies in the same folder so that the replace is one rename.
std::string state_file_temporary_path(std::string_view path);
