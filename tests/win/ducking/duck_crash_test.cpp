// A ducking host killed at random moments: the state file it leaves is absent
// only before its first write, and otherwise a whole file of one write that
// holds every session the host had lowered.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "duck_world.h"
#include "helpers/duck_crash_child.h"
#include "exports/kelo_audio.h"
#include "text/utf8.h"

namespace {

// The state file's keys are UTF-8 while a session's instance identifier is UTF-16, so each lookup
// in a parsed file goes through this conversion.
std::string crash_id(int k) {
    return utf16_to_utf8_lossy(crash_instance_id(k));
}

// The child executable is looked for beside the running test, whatever the current directory is: a
// module at C:\t\tests.exe gives C:\t, without the trailing separator.
std::string program_folder() {
    wchar_t module[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
    std::wstring path(module, length);
    return narrow_path(path.substr(0, path.find_last_of(L"\\/")));
}

// How many entries a state file from the child holds: k means exactly the
// first k sessions with their volumes before ducking; -1 means anything else.
int entries_of_one_write(const SavedVolumes& volumes) {
    // The size of the map decides how many sessions are looked up, so a gap shows as a missing
    // key: three entries for sessions 0, 1 and 3 fail at k = 2 and give -1. An empty map gives 0,
    // which the caller rejects too.
    const int count = static_cast<int>(volumes.size());
    for (int k = 0; k < count; ++k) {
        const auto found = volumes.find(crash_id(k));
        if (found == volumes.end()) return -1;
        // The bits are compared, not the values, so a volume that lost even its last digit on the
        // way through the file's text counts as wrong.
        if (std::bit_cast<uint32_t>(found->second) != std::bit_cast<uint32_t>(crash_volume(k))) return -1;
    }
    return count;
}

// The environment can shorten or lengthen both tests. Text that does not begin with a number gives
// 0, and without a kill both tests fail their check that a lowering was seen.
int kill_count() {
    const char* configured = std::getenv("KELO_DUCK_KILLS");
    return configured ? std::atoi(configured) : 100;
}

TEST(DuckCrash, KilledAtRandomMomentsTheStateFileIsAbsentOrWholeAndRecoverable) {
    const std::string folder = scratch_folder("crash");
    const std::string path = folder + "\\state.json";
    const std::string temporary = state_file_temporary_path(path);
    const std::string child = program_folder() + "\\duck_crash_child.exe";
    // The seed is recorded in the test's results, so the sequence of delays behind a failure is
    // known.
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    RecordProperty("seed", std::to_string(seed));

    int absent = 0, whole = 0, mid_write = 0, most_entries = 0, most_lowered = 0;
    std::string last_whole;
    const int kills = kill_count();
    for (int kill = 0; kill < kills; ++kill) {
        // Both files go before each run; one left by the previous kill would otherwise be counted
        // as this child's whole file or interrupted write.
        DeleteFileW(wide_path(path).c_str());
        DeleteFileW(wide_path(temporary).c_str());
        // The process id and the kill number keep the name unique. Creating a mapping under a name
        // still in use would open the existing one, with its old contents.
        const std::string page_name = "kelo-duck-crash-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(kill);
        // The page is backed by the paging file and starts as zeros, so started, confirmed and
        // lowered need no setting up. This process holds it open, so what the child reported
        // outlives the child.
        HANDLE page = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(CrashReport), page_name.c_str());
        ASSERT_NE(page, nullptr);
        auto* report = static_cast<CrashReport*>(MapViewOfFile(page, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(CrashReport)));
        ASSERT_NE(report, nullptr);

        std::string command = "\"" + child + "\" \"" + path + "\" " + page_name;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        // Starting the child is not what is tested: a rare refusal by Wine is tried again.
        bool started = false;
        for (int attempt = 0; attempt < 3 && !started; ++attempt) {
            started = CreateProcessA(child.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                     &process);
            if (!started) Sleep(100);
        }
        ASSERT_TRUE(started) << child << " error " << GetLastError() << " at kill " << kill;
        // The wait also ends when the child exits, so a child that fails at startup is reported at
        // once by the next check instead of using up the whole wait.
        ASSERT_TRUE(eventually([&] {
            return report->started != 0 || WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0;
        }));
        ASSERT_NE(report->started, 0) << "the child ended before ducking";
        // The delay is 0 to 199 ms, counted from the moment the child reports that it has started.
        Sleep(rng() % 200);
        TerminateProcess(process.hProcess, 9);
        // TerminateProcess only begins the end of the process. Until this wait returns, the child
        // could still change the page or the files that are read below.
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        // Everything needed from the page is copied out before the view is unmapped.
        const int confirmed = report->confirmed;
        std::vector<int> lowered;
        for (int k = 0; k < kCrashSessions; ++k) {
            if (report->lowered[k] != 0) lowered.push_back(k);
        }
        UnmapViewOfFile(report);
        CloseHandle(page);

        // A temporary file still there means the kill came before the replace. That is counted,
        // not failed: only the file at the final path has to be whole.
        mid_write += file_exists(temporary);
        const auto bytes = read_file(path);
        if (!bytes) {
            ++absent;
            EXPECT_EQ(confirmed, 0) << "kill " << kill << ": no file after a completed write";
            EXPECT_TRUE(lowered.empty()) << "kill " << kill << ": " << lowered.size() << " sessions lowered, no file";
            continue;
        }
        ASSERT_TRUE(is_valid_utf8(*bytes)) << "kill " << kill;
        const auto volumes = parse_state_file(*bytes);
        ASSERT_TRUE(volumes.has_value()) << "kill " << kill << ": a broken file of " << bytes->size() << " bytes";
        const int entries = entries_of_one_write(*volumes);
        ASSERT_GE(entries, 1) << "kill " << kill << ": not the content of one write";
        // The file may be ahead of the report, because the kill can fall between the replace and
        // the child's note of it: with 3 confirmed, 4 entries pass and 2 fail.
        EXPECT_GE(entries, confirmed) << "kill " << kill << ": older than a completed write";
        // Every lowered session is on record: it can be given back.
        for (const int k : lowered) {
            ASSERT_TRUE(volumes->contains(crash_id(k))) << "kill " << kill << ": session " << k << " lowered, not in the file";
        }
        most_lowered = std::max(most_lowered, static_cast<int>(lowered.size()));
        ++whole;
        most_entries = std::max(most_entries, entries);
        last_whole = *bytes;
    }
    std::printf("%d kills: %d without a file, %d with a whole file (up to %d entries, %d lowered), %d during a write\n",
                kills, absent, whole, most_entries, most_lowered, mid_write);
    // Without this check the test could pass with every kill landing before the first lowering,
    // having proved nothing about lowered sessions.
    EXPECT_GT(most_lowered, 0) << "no kill came after a lowering";
    RecordProperty("kills_during_a_write", mid_write);
    ASSERT_FALSE(last_whole.empty()) << "no kill came after a write";
    // About half the kills land between the start of a write and its replace;
    // none would mean the test no longer reaches the moment it is about.
    EXPECT_GT(mid_write, 0);

    // The host starts again and recovers what the last child left.
    FakeLedger ledger;
    {
        // The fakes live in this inner block so that they are destroyed before the ledger,
        // declared outside it, is checked.
        std::vector<std::unique_ptr<FakeSession>> sessions;
        std::vector<FakeSession*> listed;
        for (int k = 0; k < kCrashSessions; ++k) {
            sessions.push_back(std::make_unique<FakeSession>("session", 900 + k, crash_instance_id(k)));
            // Each session starts at the lowered level under the identifier the child used, so a
            // volume that differs afterwards can only come from the recovery.
            sessions.back()->set_volume(kCrashLevel);
            listed.push_back(sessions.back().get());
        }
        FakeOutput output(u"{restarted}", listed);
        FakeDeviceCollection outputs("outputs", {&output.device});
        FakeDeviceEnumerator enumerator;
        enumerator.outputs = &outputs;
        ScopedFakeEnumerator scoped(&enumerator);
        // The file is written anew because the last kill may have left none; last_whole can come
        // from an earlier one.
        ASSERT_TRUE(write_file(path, last_whole));
        // Half a file at the temporary path stands for an interrupted write. Recovery must take
        // its volumes from the whole file and remove both.
        ASSERT_TRUE(write_file(temporary, last_whole.substr(0, last_whole.size() / 2)));
        const int entries = entries_of_one_write(*parse_state_file(last_whole));
        ka_recover(path.c_str());
        for (int k = 0; k < kCrashSessions; ++k) {
            // Only recorded sessions change: with 5 entries, sessions 0 to 4 return to
            // crash_volume(k) and those from 5 on stay at kCrashLevel.
            ASSERT_EQ(sessions[k]->volume(), k < entries ? crash_volume(k) : kCrashLevel) << "session " << k;
        }
        EXPECT_FALSE(file_exists(path));
        EXPECT_FALSE(file_exists(temporary));
    }
    EXPECT_EQ(ledger.check(), "");
    remove_tree(folder);
}

// One child's run: its process and its report page.
struct CrashChild {
    HANDLE process = nullptr;
    HANDLE page = nullptr;
    CrashReport* report = nullptr;

    // After true, the process, page and report are all set, which lowered and kill rely on. The
    // tag goes to the child as its last argument and keeps its session identifiers apart from the
    // other child's.
    bool start(const std::string& child, const std::string& path, const std::string& page_name, char tag) {
        page = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(CrashReport), page_name.c_str());
        if (page == nullptr) return false;
        report = static_cast<CrashReport*>(MapViewOfFile(page, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(CrashReport)));
        if (report == nullptr) return false;
        std::string command = "\"" + child + "\" \"" + path + "\" " + page_name + " " + tag;
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (CreateProcessA(child.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
                CloseHandle(info.hThread);
                process = info.hProcess;
                return true;
            }
            Sleep(100);
        }
        return false;
    }
    // This reads the live page, so for a running child the result is a snapshot that may grow
    // right afterwards. It must be called before kill, which unmaps the page.
    std::vector<int> lowered() const {
        std::vector<int> out;
        for (int k = 0; k < kCrashSessions; ++k) {
            if (report->lowered[k] != 0) out.push_back(k);
        }
        return out;
    }
    // The object is back in its empty state afterwards, so start can be called on it again.
    void kill() {
        TerminateProcess(process, 9);
        WaitForSingleObject(process, INFINITE);
        CloseHandle(process);
        UnmapViewOfFile(report);
        CloseHandle(page);
        *this = {};
    }
};

// Two hosts duck at one path, each its own application; they are killed in
// turn, and each killed one is started again. After every kill the file
// holds every session either of them had lowered: the one killed, and the
// one still running, whose writes keep the other's entries.
TEST(DuckCrash, TwoWorkersAtOnePathKilledInTurnKeepEachOthersEntries) {
    const std::string folder = scratch_folder("crash-two");
    const std::string path = folder + "\\state.json";
    const std::string child = program_folder() + "\\duck_crash_child.exe";
    const unsigned seed = std::random_device{}();
    std::mt19937 rng(seed);
    RecordProperty("seed", std::to_string(seed));
    const char tags[2] = {'a', 'b'};
    const auto name = [&](int k, int which) { return utf16_to_utf8_lossy(crash_instance_id(k, tags[which])); };
    CrashChild children[2];
    int runs = 0;
    const auto start = [&](int which) {
        // The counter rises with every start, so a restarted child gets a new zeroed page and its
        // started flag cannot be left over from the run before.
        const std::string page = "kelo-duck-crash-two-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(runs++);
        return children[which].start(child, path, page, tags[which]);
    };
    ASSERT_TRUE(start(0));
    ASSERT_TRUE(start(1));
    const int kills = kill_count();
    int most_lowered = 0;
    for (int kill = 0; kill < kills; ++kill) {
        // Even kills hit child 0 and odd ones child 1, so each restarted child survives one kill
        // before its own.
        const int victim = kill % 2, survivor = 1 - victim;
        // Both have to be ducking before the delay begins, including the one restarted at the end
        // of the previous round.
        for (const CrashChild& running : children) {
            ASSERT_TRUE(eventually([&] {
                return running.report->started != 0 || WaitForSingleObject(running.process, 0) == WAIT_OBJECT_0;
            }));
            ASSERT_NE(running.report->started, 0) << "a child ended before ducking, kill " << kill;
        }
        Sleep(rng() % 200);
        // Taken before the kill because the page goes with it. A session lowered in between is
        // simply not demanded of the file.
        const std::vector<int> killed_lowered = children[victim].lowered();
        children[victim].kill();
        // What the survivor had lowered before the file is read: on record.
        const std::vector<int> survivor_lowered = children[survivor].lowered();
        // The file is read after both lists are taken. In the opposite order, a session lowered
        // after the read would be missed in a file that was correct when read.
        std::optional<SavedVolumes> volumes;
        // The survivor may be replacing the file at this moment.
        for (int attempt = 0; attempt < 50 && !volumes; ++attempt) {
            const auto bytes = read_file(path);
            if (bytes) volumes = parse_state_file(*bytes);
            if (!volumes) Sleep(10);
        }
        // No file is acceptable only while neither child has lowered anything. The victim is still
        // restarted, since the next round expects two running children.
        if (killed_lowered.empty() && survivor_lowered.empty() && !volumes) {
            ASSERT_TRUE(start(victim));
            continue;
        }
        ASSERT_TRUE(volumes.has_value()) << "kill " << kill << ": no whole file";
        // Each list is looked up under its own child's tag, so an entry of one child cannot stand
        // in for a missing one of the other.
        for (const auto& [which, lowered] : {std::pair{victim, killed_lowered}, std::pair{survivor, survivor_lowered}}) {
            for (const int k : lowered) {
                const auto found = volumes->find(name(k, which));
                ASSERT_NE(found, volumes->end())
                    << "kill " << kill << ": session " << k << " of child " << tags[which] << " lowered, not in the file";
                ASSERT_EQ(std::bit_cast<uint32_t>(found->second), std::bit_cast<uint32_t>(crash_volume(k))) << "kill " << kill;
            }
        }
        most_lowered = std::max(most_lowered, static_cast<int>(killed_lowered.size() + survivor_lowered.size()));
        ASSERT_TRUE(start(victim));
    }
    // Each round ends with a restart, so both children are running here. They have to be gone
    // before the folder they write to is removed.
    for (CrashChild& running : children) running.kill();
    std::printf("%d kills of two workers at one path: up to %d sessions lowered at a kill\n", kills, most_lowered);
    EXPECT_GT(most_lowered, 0) << "no kill came after a lowering";
    remove_tree(folder);
}

}  // namespace
