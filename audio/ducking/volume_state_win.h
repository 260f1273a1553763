#pragma once
// The state file on disk and the restore of saved volumes. None of these
// report anything: nobody waits for their answer.
#include <optional>
#include <string>

#include "ducking/saved_volumes.h"

// Creates the file's folders, writes the new content beside the file and
// moves it over the file in one replace, so that a crash at any moment leaves
// either the previous file or the new one whole. True when the file now holds
// the new content; the caller may try again later otherwise.
bool write_state_file(const std::string& state_path, const SavedVolumes& volumes);

// Deletes the file, also a read-only one, and a temporary file that a
// killed writer left beside it.
void delete_state_file(const std::string& state_path);

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_state_file(const std::string& state_path);

// What the file must hold after a restore: deleted when nothing is owed any
// more, else rewritten with what is.
void keep_owed_in_state_file(const std::string& state_path, const SavedSessions& owed);

// Sets every listed session that carries a saved volume back to it
// (restore_volume_for). Returns what is still owed (still_owed), or nothing
// when the sessions cannot be listed: then nothing is known, and all of it
// stays owed.
std::optional<SavedSessions> restore_volumes(SavedSessions owed);
