// The check's hold on Windows, under Wine: a second child started below an
// earlier one is that child's own process, runs as a copy of the program
// under another file name, writes where the check reads it, and is ended with
// the others; the temporary folder with the copy goes with the host.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "check/check_host_win.h"

namespace {

// Cuts the running test program's path after its last separator, so the result ends in one and a
// file name can be appended directly; without a separator it is empty.
std::wstring bin_folder() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

struct Listed {
    DWORD parent = 0;
    std::wstring image;
};
// Walks a snapshot of the system's processes looking for pid. None means that the snapshot failed
// or that pid was not in it.
std::optional<Listed> process_entry(DWORD pid) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::nullopt;
    PROCESSENTRY32W entry{};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    std::optional<Listed> found;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        if (entry.th32ProcessID == pid) found = Listed{entry.th32ParentProcessID, entry.szExeFile};
    CloseHandle(snapshot);
    return found;
}

// Polls every 20 ms for up to 30 s. The output is looked at before the process state, so a child
// that has written the sign and already ended still counts, while one that ended without it fails
// at once instead of using up the time.
bool says(CheckHost& host, uint32_t pid, const char* sign) {
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        if (host.output_of(pid).find(sign) != std::string::npos) return true;
        if (!host.running(pid)) return false;
    }
    return false;
}

// -40 dBFS is an amplitude of 0.01 of full scale. The 60 s give the first child time to play on
// while the second is started, looked at and ended.
const std::vector<std::string> kQuietTone = {"tone", "--hz", "440", "--seconds", "60", "--dbfs", "-40"};

TEST(CheckHostOnWine, ASecondChildRunsBelowTheFirstUnderAnotherName) {
    // Declared outside the block so that the path outlives the host, whose destructor removes the
    // folder at the closing brace.
    std::filesystem::path folder;
    {
        WindowsCheckHost host(bin_folder() + L"kelo-audio.exe");
        const auto first = host.start_child(kQuietTone, true);
        ASSERT_TRUE(first) << first.error();
        ASSERT_TRUE(says(host, *first, "playing ")) << host.output_of(*first);
        const auto second = host.start_below_child(*first, kQuietTone);
        ASSERT_TRUE(second) << second.error();
        EXPECT_TRUE(says(host, *second, "(stream open at ")) << host.output_of(*second);
        const auto listed = process_entry(*second);
        ASSERT_TRUE(listed.has_value());
        EXPECT_EQ(listed->parent, *first) << "not below the first child";
        EXPECT_EQ(listed->image, L"kelo-audio-second-session.exe");
        const auto temp = host.temp_folder();
        ASSERT_TRUE(temp);
        folder = std::filesystem::u8path(*temp);
        EXPECT_TRUE(std::filesystem::exists(folder / "kelo_audio.dll")) << "the copy loads the library beside it";

        // This process exists but is not among the host's children_, so the call is refused before
        // any process is opened or started.
        const auto stranger = host.start_below_child(GetCurrentProcessId(), kQuietTone);
        EXPECT_FALSE(stranger) << "only a child of the check has children started below it";

        EXPECT_TRUE(host.kill(*second));
        EXPECT_FALSE(host.running(*second));
        EXPECT_TRUE(host.running(*first)) << "the first child plays on";
    }
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the temporary folder, with the copy, was left";
}

}  // namespace
