#pragma once
// The volume state file's text: one flat JSON object from identifier to saved
// volume, session instance identifiers and session identifiers side by side.
// Windows-free; the shell does the file work.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ducking/saved_volumes.h"

// The file's entries: every instance entry and, beside them, each session
// identifier with the first volume saved under it, followed by a member
// named like it with a NUL appended, whose value is the level its sessions
// were left at. Windows identifiers are NUL-terminated texts, so no listed
// session ever matches such a name, and a reader that knows nothing of it
// still matches the session identifier. A name used as both kinds keeps its
// instance entry.
SavedVolumes state_file_entries(const SavedSessions& saved);

// What such entries owe, as the passes of an earlier run: a name with a
// member for its left level is a session identifier (pass 0); every other
// name is an instance identifier, or a session identifier of a file written
// before left levels were saved, and goes to by_instance. A left level
// without its name is dropped.
SavedSessions saved_sessions_from_file(const SavedVolumes& entries);

// The name of the member that holds the left level of a session identifier.
std::string left_level_name(const std::string& session_id);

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

// The temporary file a new content is written to before it replaces the
// state file; it lies in the same folder so that the replace is one rename.
std::string state_file_temporary_path(std::string_view path);
