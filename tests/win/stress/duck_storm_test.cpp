// ka_duck and ka_unduck in quick succession from several threads over fake
// sessions: every unduck returns and deletes its state file, no reference is
// left behind, and a duck after the storm still restores what it found. And
// the races between a worker's first pass and another owner of its state
// file giving volumes back, run over and over.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "windows/com_thread_win.h"
#include "duck_world.h"
#include "fakes/fake_com.h"
#include "exports/kelo_audio.h"
#include "ducking/state_file.h"

namespace {

TEST(DuckStorm, QuickDucksAndUnducksRestoreEverything) {
    ensure_com_initialized();
    FakeLedger ledger;
    {
        FakeSession target{"target", kTarget, u"{a}|app.exe%b{1}"};
        FakeSession child{"child", kTargetChild, u"{b}|app.exe%b{2}"};
        FakeSession other{"other", kOther, u"other"};
        FakeOutput output_a{u"{a}", {&target, &other}};
        FakeOutput output_b{u"{b}", {&child}};
        FakeDeviceCollection outputs{"outputs", {&output_a.device, &output_b.device}};
        FakeDeviceEnumerator enumerator;
        enumerator.outputs = &outputs;
        ScopedFakeEnumerator scope{&enumerator};
        ScopedFakeProcesses processes{duck_processes(), kHost};
        target.set_volume(0.8f);
        child.set_volume(0.6f);
        other.set_volume(0.4f);
        const std::string folder = scratch_folder("storm");

        // One ducking worker at a time per thread, each with a file of its own;
        // the threads overlap, as a host that ducks from several places would.
        std::vector<std::thread> threads;
        std::atomic<int> files_left{0};
        for (int t = 0; t < 3; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 random(t);
                const std::string path = folder + "\\s" + std::to_string(t) + "\\state.json";
                for (int round = 0; round < 40; ++round) {
                    DuckHandle* handle = ka_duck(kTarget, 0.1f * static_cast<float>(t + 1), path.c_str());
                    ASSERT_NE(handle, nullptr);
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
                    ka_unduck(handle);
                    if (file_exists(path)) ++files_left;
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(files_left.load(), 0) << "an unduck left its state file";
        EXPECT_EQ(other.volume_changes().size(), 0u) << "an unrelated application was touched";
        // Workers overlapping on one session each restore what they found, so
        // the storm may end anywhere; a single duck afterwards gives back
        // exactly what it found once its first pass has run.
        target.set_volume(0.8f);
        child.set_volume(0.6f);
        const float before_target = target.volume(), before_child = child.volume();
        const int passes = processes.snapshots_taken();
        DuckHandle* last = ka_duck(kTarget, 0.2f, (folder + "\\last.json").c_str());
        ASSERT_TRUE(eventually([&] { return target.volume() == 0.2f && child.volume() == 0.2f; }));
        EXPECT_GT(processes.snapshots_taken(), passes);
        ka_unduck(last);
        EXPECT_EQ(target.volume(), before_target);
        EXPECT_EQ(child.volume(), before_child);
        remove_tree(folder);
        EXPECT_EQ(ledger.check(), "");
    }
}

// The sequences in which a volume read before another owner of the state
// file gave it back would be saved as the volume before ducking, each run
// many times over: afterwards the target always has its own volume back.
class DuckRaceStorm : public ::testing::Test {
protected:
    static constexpr int kRounds = 200;
    static constexpr float kLevel = 0.25f;

    void SetUp() override {
        ensure_com_initialized();
        enumerator.outputs = &outputs;
        folder = scratch_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        path = folder + "\\state.json";
        // A set is a call into the audio service, which takes its time: up
        // to 2 ms here, varied from call to call, so that the other side's
        // steps fall anywhere beside it.
        for (FakeSession* session : tree()) {
            session->before_set = [this](float) {
                const unsigned step = sets.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds((step * 7919u) % 2000u));
            };
        }
    }
    void TearDown() override {
        processes.reset();
        scope.reset();
        remove_tree(folder);
        EXPECT_EQ(ledger.check(), "");
    }

    // Whether the target tree is at the level. Once no other owner of the
    // file is at work, that means a worker has saved the volumes (it put
    // them on record before it lowered, or took over the entries before the
    // other owner could give them back); looking at the file meanwhile
    // could refuse the worker's replace.
    bool at_level() {
        for (const FakeSession* session : tree()) {
            if (session->volume() != kLevel) return false;
        }
        return true;
    }
    // Whether the file holds an entry for each of the tree.
    bool on_record() {
        const auto bytes = read_file(path);
        const auto entries = bytes ? parse_state_file(*bytes) : std::nullopt;
        if (!entries) return false;
        for (const FakeSession* session : tree()) {
            if (!entries->contains(name_of(*session))) return false;
        }
        return true;
    }
    // What a crashed run leaves: the tree at the level, its volumes on record.
    void crashed_run_left() {
        std::string text = "{";
        for (FakeSession* session : tree()) {
            if (text.size() > 1) text += ',';
            text += "\"" + name_of(*session) + "\":" + std::to_string(original(*session));
            session->set_volume(kLevel);
        }
        ASSERT_TRUE(write_file(path, text + "}"));
    }
    void original_volumes() {
        for (FakeSession* session : tree()) session->set_volume(original(*session));
    }
    // Whether a session of the tree is not back at its own volume.
    bool any_lost() {
        for (const FakeSession* session : tree()) {
            if (session->volume() != original(*session)) return true;
        }
        return false;
    }

    static std::string name_of(const FakeSession& session) {
        return std::string(session.instance_id.begin(), session.instance_id.end());
    }
    float original(const FakeSession& session) const { return &session == &target ? 0.8f : &session == &child ? 0.6f : 0.5f; }
    std::vector<FakeSession*> tree() { return {&target, &child, &grandchild}; }

    FakeLedger ledger;
    FakeSession target{"target", kTarget, u"{a}|app.exe%b{1}"};
    FakeSession child{"child", kTargetChild, u"{b}|app.exe%b{2}"};
    FakeSession grandchild{"grandchild", kTargetGrandchild, u"{b}|helper.exe%b{3}"};
    FakeSession host{"host", kHost, u"host"};
    FakeSession host_child{"host child", kHostChild, u"host child"};
    FakeSession other{"other", kOther, u"other"};
    FakeOutput output_a{u"{a}", {&target, &host, &other}};
    FakeOutput output_b{u"{b}", {&child, &host_child, &grandchild}};
    FakeDeviceCollection outputs{"outputs", {&output_a.device, &output_b.device}};
    FakeDeviceEnumerator enumerator;
    std::optional<ScopedFakeEnumerator> scope{std::in_place, &enumerator};
    std::optional<ScopedFakeProcesses> processes{std::in_place, duck_processes(), kHost};
    std::string folder, path;
    std::atomic<unsigned> sets{0};
};

// A host at start-up: ka_duck, then at once ka_recover on the same thread,
// over a file a crashed run left while the target still sits at the level.
TEST_F(DuckRaceStorm, ARecoveryRightAfterKaDuckNeverLeavesTheLoweredVolumeSaved) {
    int lost = 0, stuck = 0;
    for (int round = 0; round < kRounds; ++round) {
        crashed_run_left();
        DuckHandle* handle = ka_duck(kTarget, kLevel, path.c_str());
        ka_recover(path.c_str());
        if (!eventually([&] { return at_level(); }) || !on_record()) ++stuck;
        ka_unduck(handle);
        if (any_lost()) ++lost;
        DeleteFileW(wide_path(path).c_str());
    }
    std::printf("ka_duck then ka_recover: %d of %d rounds lost the volume, %d not ducked with it on record\n", lost, kRounds, stuck);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(stuck, 0);
}

// A second worker at the same path starts while the first one's ka_unduck
// gives the volume back.
TEST_F(DuckRaceStorm, ASecondWorkerStartingWhileTheFirstRestoresNeverSavesTheLoweredVolume) {
    std::mt19937 random(32);
    int lost = 0, stuck = 0;
    for (int round = 0; round < kRounds; ++round) {
        original_volumes();
        DuckHandle* first = ka_duck(kTarget, kLevel, path.c_str());
        if (!eventually([&] { return at_level(); })) ++stuck;
        std::thread stopping([first] { ka_unduck(first); });
        // Somewhere within the first one's stop.
        const auto start = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 3000);
        while (std::chrono::steady_clock::now() < start) std::this_thread::yield();
        DuckHandle* second = ka_duck(kTarget, kLevel, path.c_str());
        stopping.join();
        if (!eventually([&] { return at_level(); }) || !on_record()) ++stuck;
        ka_unduck(second);
        if (any_lost()) ++lost;
        DeleteFileW(wide_path(path).c_str());
    }
    std::printf("a second worker beside a stop: %d of %d rounds lost the volume, %d not ducked with it on record\n", lost, kRounds,
                stuck);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(stuck, 0);
}

}  // namespace
