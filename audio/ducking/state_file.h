#pragma once
// The volume state file's text: one flat JSON object from identifier to saved
// volume, session instance identifiers and session identifiers side by side.
// Windows-free; the shell does the file work.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "saved_volumes.h"

// The file's entries: every instance entry and, beside them, each session
// identifier with the first volume saved under it. A name used as both keeps
// its instance entry.
SavedVolumes state_file_entries(const SavedSessions& saved);

// What a listed session is restored to from such entries: its instance
// identifier's entry when there is one, else its non-empty session
// identifier's. A file written before session identifiers were saved holds
// instance entries only, and restores as before.
std::optional<float> saved_volume_for(const SavedVolumes& entries, const std::string& instance_id,
                                      const std::string& session_id);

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
