#pragma once
// A machine of fakes for the ducking tests: two output endpoints, their
// sessions and a process tree, installed through the entry-point table.
#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_devices.h"
#include "fakes/fake_sessions.h"
#include "fixtures/eventually.h"
#include "ducking/saved_volumes.h"
#include "ducking/state_file.h"

// The processes: 500 is the target with child 501 and grandchild 502; the
// host (0x7000) runs below the target too, with its child 0x7001; 600 is an
// unrelated program.
inline constexpr DWORD kTarget = 500;
inline constexpr DWORD kTargetChild = 501;
inline constexpr DWORD kTargetGrandchild = 502;
inline constexpr DWORD kHost = 0x7000;
inline constexpr DWORD kHostChild = 0x7001;
inline constexpr DWORD kOther = 600;

inline std::vector<FakeProcess> duck_processes() {
    return {
        {4, 0, u"System"},
        {kTarget, 4, u"app.exe"},
        {kTargetChild, kTarget, u"app.exe"},
        {kTargetGrandchild, kTargetChild, u"helper.exe"},
        {kHost, kTarget, u"pythonw.exe"},
        {kHostChild, kHost, u"python.exe"},
        {kOther, 4, u"other.exe"},
    };
}

// One output endpoint with the sessions its manager lists; the list can be
// replaced while a worker runs (the device swaps managers under its lock).
struct FakeOutput {
    FakeOutput(std::u16string id, std::vector<FakeSession*> sessions)
        : device(id, eRender, u"Speakers") {
        show(std::move(sessions));
    }
    void show(std::vector<FakeSession*> sessions) {
        const std::string tag = std::to_string(managers.size());
        enumerators.push_back(std::make_unique<FakeSessionEnumerator>("sessions " + tag, std::move(sessions)));
        managers.push_back(std::make_unique<FakeSessionManager>("manager " + tag, enumerators.back().get()));
        device.set_activation(__uuidof(IAudioSessionManager2), managers.back().get());
    }
    FakeDevice device;
    std::vector<std::unique_ptr<FakeSessionEnumerator>> enumerators;
    std::vector<std::unique_ptr<FakeSessionManager>> managers;
};


inline std::wstring wide_path(const std::string& utf8) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(size, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), size);
    return out;
}

inline std::string narrow_path(const std::wstring& wide) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), size, nullptr, nullptr);
    return out;
}

inline bool file_exists(const std::string& path) {
    return GetFileAttributesW(wide_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The bytes of a file, or nothing when it cannot be read.
inline std::optional<std::string> read_file(const std::string& path) {
    HANDLE file = CreateFileW(wide_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    DWORD done = 0;
    bool ok = true;
    while ((ok = ReadFile(file, buffer, sizeof buffer, &done, nullptr)) && done > 0) bytes.append(buffer, done);
    CloseHandle(file);
    if (!ok) return std::nullopt;
    return bytes;
}

inline bool write_file(const std::string& path, const std::string& bytes) {
    HANDLE file = CreateFileW(wide_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) && done == bytes.size();
    CloseHandle(file);
    return ok;
}

// A fresh folder under the temporary folder, named for the test.
inline std::string scratch_folder(const std::string& name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::string folder = narrow_path(temp) + "kelo-duck-" + std::to_string(GetCurrentProcessId()) + "-" + name;
    CreateDirectoryW(wide_path(folder).c_str(), nullptr);
    return folder;
}

// Removes a folder tree (read-only files too).
inline void remove_tree(const std::string& folder) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide_path(folder + "\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::string child = folder + "\\" + narrow_path(name);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_tree(child);
            } else {
                SetFileAttributesW(wide_path(child).c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(wide_path(child).c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(wide_path(folder).c_str());
}
