// ka_duck and ka_unduck in quick succession from several threads over fake
// sessions: every unduck returns and deletes its state file, no reference is
// left behind, and a duck after the storm still restores what it found.
#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

#include "interface/com_thread_win.h"
#include "duck_world.h"
#include "fakes/fake_com.h"
#include "interface/kelo_audio.h"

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

}  // namespace
