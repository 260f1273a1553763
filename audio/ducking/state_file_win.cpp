#include <windows.h>

#include <algorithm>

#include "ducking/state_file.h"
#include "interface/text.h"
#include "ducking/volume_state_win.h"
#include "interface/win_owners.h"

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

bool write_state_file(const std::string& state_path, const SavedVolumes& volumes) {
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
    if (!file.valid()) return false;
    const bool written = write_all(file.get(), text) && FlushFileBuffers(file.get());
    file.reset();
    // The replace is refused while anyone holds the file open without
    // sharing it for deleting (virus scanners and indexers do, briefly).
    if (!written || !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

namespace {

void delete_file(const std::wstring& path) {
    if (DeleteFileW(path.c_str())) return;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) ||
        !(attributes & FILE_ATTRIBUTE_READONLY)) {
        return;
    }
    if (!SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) return;
    if (!DeleteFileW(path.c_str())) SetFileAttributesW(path.c_str(), attributes);
}

}  // namespace

void delete_state_file(const std::string& state_path) {
    if (state_path.empty()) return;
    delete_file(wide(state_path));
    // A writer killed before its replace leaves its temporary file behind.
    DeleteFileW(wide(state_file_temporary_path(state_path)).c_str());
}

std::optional<std::string> read_state_file(const std::string& state_path) {
    if (state_path.empty()) return std::nullopt;
    UniqueHandle file(CreateFileW(wide(state_path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::nullopt;
    std::string bytes;
    char buffer[16384];
    while (true) {
        DWORD done = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &done, nullptr)) return std::nullopt;
        if (done == 0) break;
        bytes.append(buffer, done);
    }
    return bytes;
}

void keep_owed_in_state_file(const std::string& state_path, const SavedSessions& owed) {
    if (owed.empty()) {
        delete_state_file(state_path);
    } else {
        write_state_file(state_path, state_file_entries(owed));
    }
}
