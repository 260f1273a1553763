#include "ducking/state_file_win.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "ducking/state_file.h"
#include "errors/error_texts.h"
#include "text/utf8.h"
#include "errors/windows_error_win.h"

namespace {

std::wstring wide(std::string_view utf8) {
    const std::u16string text = utf8_to_utf16(utf8);
    return std::wstring(text.begin(), text.end());
}

bool write_all(HANDLE file, const std::string& bytes) {
    size_t written = 0;
    while (written < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - written, 1u << 20));
        DWORD done = 0;
        if (!WriteFile(file, bytes.data() + written, chunk, &done, nullptr) || done == 0) return false;
        written += done;
    }
    return true;
}

}  // namespace

bool write_state_file(const std::string& state_path, const SavedVolumes& volumes, DWORD* error) {
    DWORD ignored = 0;
    DWORD& refused = error ? *error : ignored;
    refused = ERROR_INVALID_NAME;
    if (state_path.empty()) return false;
    for (const std::string& folder : state_file_folders(state_path)) {
        CreateDirectoryW(wide(folder).c_str(), nullptr);  // existing folders are fine
    }
    const std::string text = state_file_text(volumes);
    const std::wstring path = wide(state_path);
    const std::wstring temporary = wide(state_file_temporary_path(state_path));

    // Exclusive: a second writer at the same path skips its write instead of
    // mixing its bytes into ours.
    UniqueHandle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        refused = GetLastError();
        return false;
    }
    const bool written = write_all(file.get(), text) && FlushFileBuffers(file.get());
    if (!written) refused = GetLastError();
    file.reset();
    // The replace is refused while anyone holds the file open without
    // sharing it for deleting (virus scanners and indexers do, briefly).
    if (!written || !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        if (written) refused = GetLastError();
        DeleteFileW(temporary.c_str());
        return false;
    }
    refused = ERROR_SUCCESS;
    return true;
}

namespace {

// The error of a refused delete, or ERROR_SUCCESS.
DWORD delete_file(const std::wstring& path) {
    if (DeleteFileW(path.c_str())) return ERROR_SUCCESS;
    const DWORD refused = GetLastError();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !(attributes & FILE_ATTRIBUTE_READONLY)) {
        return refused;
    }
    if (!SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) return refused;
    if (DeleteFileW(path.c_str())) return ERROR_SUCCESS;
    const DWORD again = GetLastError();
    SetFileAttributesW(path.c_str(), attributes);
    return again;
}

}  // namespace

DWORD delete_state_file(const std::string& state_path) {
    if (state_path.empty()) return ERROR_SUCCESS;
    const DWORD refused = delete_file(wide(state_path));
    delete_state_file_temporary(state_path);
    return refused;
}

void delete_state_file_temporary(const std::string& state_path) {
    if (state_path.empty()) return;
    DeleteFileW(wide(state_file_temporary_path(state_path)).c_str());
}

namespace {

enum class Opened { file, missing, refused };

// The whole file; `missing` tells a file that is not there from one that
// cannot be read.
std::optional<std::string> read_whole(const std::string& state_path, Opened& opened, DWORD& refused) {
    opened = Opened::refused;
    refused = ERROR_INVALID_NAME;
    if (state_path.empty()) return std::nullopt;
    UniqueHandle file(CreateFileW(wide(state_path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        refused = GetLastError();
        if (refused == ERROR_FILE_NOT_FOUND || refused == ERROR_PATH_NOT_FOUND) opened = Opened::missing;
        return std::nullopt;
    }
    std::string bytes;
    char buffer[16384];
    while (true) {
        DWORD done = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &done, nullptr)) {
            refused = GetLastError();
            return std::nullopt;
        }
        if (done == 0) break;
        bytes.append(buffer, done);
    }
    opened = Opened::file;
    return bytes;
}

}  // namespace

std::optional<std::string> read_state_file(const std::string& state_path) {
    Opened opened;
    DWORD refused;
    return read_whole(state_path, opened, refused);
}

std::optional<SavedVolumes> read_state_file_members(const std::string& state_path, DWORD* error) {
    Opened opened;
    DWORD refused;
    const std::optional<std::string> bytes = read_whole(state_path, opened, refused);
    if (!bytes) {
        if (opened == Opened::missing) return SavedVolumes{};
        if (error) *error = refused;
        return std::nullopt;
    }
    if (!is_valid_utf8(*bytes)) return SavedVolumes{};
    return parse_state_file(*bytes).value_or(SavedVolumes{});
}

void delete_state_file_without_entries(const std::string& state_path) {
    const std::optional<std::string> bytes = read_state_file(state_path);
    if (!bytes || !is_valid_utf8(*bytes)) return;
    const std::optional<SavedVolumes> members = parse_state_file(*bytes);
    if (!members || members->empty()) delete_state_file(state_path);
}

std::optional<uint64_t> state_file_written(const std::string& state_path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (state_path.empty() || !GetFileAttributesExW(wide(state_path).c_str(), GetFileExInfoStandard, &data)) {
        return std::nullopt;
    }
    return (static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
}

bool replace_state_file(const std::string& state_path, const SavedVolumes& members, DWORD* error) {
    if (!members.empty()) return write_state_file(state_path, members, error);
    const DWORD refused = delete_state_file(state_path);
    const bool gone = GetFileAttributesW(wide(state_path).c_str()) == INVALID_FILE_ATTRIBUTES;
    if (!gone && error) *error = refused != ERROR_SUCCESS ? refused : ERROR_ACCESS_DENIED;
    return gone;
}

namespace {

// The path with every 8.3 short name that it holds expanded, or nothing
// when it does not exist.
std::optional<std::wstring> long_path(const std::wstring& path) {
    const DWORD size = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (size == 0) return std::nullopt;
    std::wstring out(size, L'\0');
    const DWORD length = GetLongPathNameW(path.c_str(), out.data(), size);
    if (length == 0 || length >= size) return std::nullopt;
    out.resize(length);
    return out;
}

}  // namespace

std::string state_file_key(const std::string& state_path) {
    if (state_path.empty()) return {};
    const std::wstring path = wide(state_path);
    // Relative paths and "/" separators name the file the same way as its
    // full path, for the claims as for the lock file beside it.
    const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    std::wstring full(size, L'\0');
    const DWORD length = size ? GetFullPathNameW(path.c_str(), size, full.data(), nullptr) : 0;
    if (length == 0 || length >= size) return state_path;
    full.resize(length);
    // The lock file's name is made from the file's name, so a short name of
    // it must give the same: expanded, also for a file that is not there yet
    // (through its folder).
    if (std::optional<std::wstring> expanded = long_path(full)) {
        full = std::move(*expanded);
    } else if (const size_t slash = full.find_last_of(L"\\/"); slash != std::wstring::npos && slash > 0) {
        if (std::optional<std::wstring> folder = long_path(full.substr(0, slash))) full = *folder + full.substr(slash);
    }
    return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(full.data()), full.size()));
}

namespace {

HANDLE open_lock_file(const std::wstring& path) {
    // Full sharing: every holder opens it at once, and nobody is kept from
    // the folder. Never inherited by a child process, which would hold the
    // lock on after us.
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The one byte the lock covers; locking past the end of the file leaves it
// empty.
bool lock_byte(HANDLE file) {
    OVERLAPPED at_start{};
    return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_start);
}

}  // namespace

StateFileLock::StateFileLock(const std::string& file_key, std::chrono::milliseconds wait) {
    if (file_key.empty()) return;
    const std::wstring path = wide(state_file_lock_path(file_key));
    file_.reset(open_lock_file(path));
    if (!file_.valid() && GetLastError() == ERROR_PATH_NOT_FOUND) {
        for (const std::string& folder : state_file_folders(file_key)) {
            CreateDirectoryW(wide(folder).c_str(), nullptr);  // existing folders are fine
        }
        file_.reset(open_lock_file(path));
    }
    if (!file_.valid()) {
        error_ = windows_error(kLockStateFileContext, last_error_hresult());
        return;
    }
    // Polled: an overlapped wait would need a file opened for it, and a
    // bounded one a cancel. Short steps, as a write takes little: a lock
    // given back is taken within a few ms.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::chrono::milliseconds step{1};
    while (!lock_byte(file_.get())) {
        const DWORD error = GetLastError();
        if ((error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) || std::chrono::steady_clock::now() >= deadline) {
            error_ = windows_error(kLockStateFileContext, HRESULT_FROM_WIN32(error == ERROR_IO_PENDING ? ERROR_LOCK_VIOLATION : error));
            file_.reset();
            return;
        }
        std::this_thread::sleep_for(step);
        step = std::min(step * 2, std::chrono::milliseconds(4));
    }
    held_ = true;
}

StateFileLock::~StateFileLock() {
    if (!held_) return;
    OVERLAPPED at_start{};
    UnlockFileEx(file_.get(), 0, 1, 0, &at_start);
}

bool no_state_file(const std::string& state_path) {
    if (state_path.empty()) return true;
    const DWORD attributes = GetFileAttributesW(wide(state_path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}
