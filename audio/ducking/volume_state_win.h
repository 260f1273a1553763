#pragma once
// The state file on disk and the restore of saved volumes. None of these
// report anything: nobody waits for their answer.
#include <string>

#include "saved_volumes.h"

// Creates the file's folders, writes the new content beside the file and
// moves it over the file in one replace, so that a crash at any moment leaves
// either the previous file or the new one whole. True when the file now holds
// the new content; the caller may try again later otherwise.
bool write_state_file(const std::string& state_path, const SavedVolumes& volumes);

// Deletes the file, also a read-only one, and a temporary file that a
// killed writer left beside it.
void delete_state_file(const std::string& state_path);

// What a restore matches listed sessions by.
enum class RestoreMatch {
    instance_id,
    // The instance identifier, else the session identifier (saved_volume_for).
    instance_or_session_id,
};

// Sets every listed session that has a saved volume back to it.
void restore_volumes(const SavedVolumes& volumes, RestoreMatch match);
