#pragma once
// The state file on disk and the lock that every reader and writer of one
// file holds around its read-modify-write, in every process. None of these
// report anything but the lock: nobody waits for their answer.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ducking/saved_volumes.h"
#include "windows/win_owners.h"

// Creates the file's folders, writes the new content beside the file and
// moves it over the file in one replace, so that a crash at any moment leaves
// either the previous file or the new one whole. True when the file now holds
// the new content; the caller may try again later otherwise, and error (when
// given) then holds the Windows error of the call that failed.
bool write_state_file(const std::string& state_path, const SavedVolumes& volumes, DWORD* error = nullptr);

// Deletes the file, also a read-only one, and a temporary file that a
// killed writer left beside it. Returns the Windows error of a refused
// delete of the file, or ERROR_SUCCESS.
DWORD delete_state_file(const std::string& state_path);

// Deletes the temporary file that a writer killed before its replace left.
void delete_state_file_temporary(const std::string& state_path);

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_state_file(const std::string& state_path);

// What the file holds for a read-modify-write: its members; none when the
// file is missing or holds nothing of our form (not UTF-8, not our JSON),
// since then there is nothing to keep. Nothing when the file is there but
// cannot be read: a write would lose what it holds, and error (when given)
// then holds the Windows error of the read.
std::optional<SavedVolumes> read_state_file_members(const std::string& state_path, DWORD* error = nullptr);

// Deletes the file when it holds no entry: an empty object, or UTF-8 text
// that is not of our form. A file that cannot be read, or is not UTF-8,
// stays for a later look, as ka_recover leaves it.
void delete_state_file_without_entries(const std::string& state_path);

// When the file was last written (100 ns units), or nothing.
std::optional<uint64_t> state_file_written(const std::string& state_path);

// Writes the members, or deletes the file when there are none. True when
// the file now holds them (or is gone); else error, when given, holds the
// Windows error of the write or the delete.
bool replace_state_file(const std::string& state_path, const SavedVolumes& members, DWORD* error = nullptr);

// The file's full path (GetFullPathNameW), which names its lock file and
// its workers' claims; empty for an empty path, which names no file.
std::string state_file_key(const std::string& state_path);

// How long a reader or writer waits for the lock that another holds; a
// process that hangs while it holds the lock never hangs us.
inline constexpr std::chrono::milliseconds kStateFileLockWait{1000};

// Holds the lock of one state file, waiting at most `wait` for it: an
// exclusive byte-range lock (LockFileEx) on the lock file beside it
// (state_file_lock_path), made with its folders where missing and opened
// with full sharing. Being the file system's, it is one lock for every
// spelling of the path and every session and integrity level that reaches
// the file; and it ends with its handle, so the lock of a killed process is
// free again. Every write replaces the state file whole, so what it holds
// is whole too.
class StateFileLock {
public:
    StateFileLock(const std::string& file_key, std::chrono::milliseconds wait = kStateFileLockWait);
    ~StateFileLock();
    StateFileLock(const StateFileLock&) = delete;
    StateFileLock& operator=(const StateFileLock&) = delete;

    bool held() const { return held_; }
    // Why the lock could not be had: "bloquear arquivo de estado" and the
    // Windows error (a lock held elsewhere for the whole wait is
    // ERROR_LOCK_VIOLATION). Empty when held, and for an empty key.
    const std::string& error() const { return error_; }

private:
    UniqueHandle file_;
    bool held_ = false;
    std::string error_;
};

// Whether nothing that could be a state file is at the path: no file there,
// or a folder.
bool no_state_file(const std::string& state_path);
