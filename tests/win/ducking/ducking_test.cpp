// ka_duck, ka_unduck and ka_recover over fake sessions and a fake process tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <thread>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include "duck_world.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_stream_waits.h"
#include "ducking/ducking_win.h"
#include "ducking/state_file_win.h"
#include "exports/kelo_audio.h"
#include "errors/last_error.h"
#include "streams/startup.h"
#include "windows/win_owners.h"

namespace {

using namespace std::chrono_literals;

constexpr float kLevel = 0.2f;

// Unducks also when an assertion ends the test early, so that no worker
// outlives the fakes it works on.
using Ducked = std::unique_ptr<DuckHandle, decltype(&ka_unduck)>;
Ducked duck(uint32_t target_pid, float level, const char* state_path) {
    return Ducked(ka_duck(target_pid, level, state_path), &ka_unduck);
}

std::string utf8(const std::u16string& text) {
    return narrow_path(std::wstring(text.begin(), text.end()));
}

class DuckWorld : public ::testing::Test {
protected:
    FakeLedger ledger;
    FakeSession target{"target", kTarget, u"{0.0.0.00000000}.{a}|\\Device\\HarddiskVolume3\\app.exe%b{1}"};
    FakeSession child{"child", kTargetChild, u"{0.0.0.00000000}.{b}|app.exe%b{2}"};
    FakeSession grandchild{"grandchild", kTargetGrandchild, u"helper \"quoted\" \\ caf\u00e9 \U0001F3B5 \t"};
    FakeSession host{"host", kHost, u"host"};
    FakeSession host_child{"host child", kHostChild, u"host child"};
    FakeSession other{"other", kOther, u"other"};
    FakeOutput output_a{u"{a}", {&target, &host, &other}};
    FakeOutput output_b{u"{b}", {&child, &host_child, &grandchild}};
    FakeDeviceCollection outputs{"outputs", {&output_a.device, &output_b.device}};
    FakeDeviceEnumerator enumerator;
    std::optional<ScopedFakeEnumerator> scoped_enumerator;
    std::optional<ScopedFakeProcesses> processes;
    std::string folder;
    std::string path;

    std::vector<FakeSession*> all() { return {&target, &child, &grandchild, &host, &host_child, &other}; }

    void SetUp() override {
        enumerator.outputs = &outputs;
        const float volumes[] = {0.8f, 0.6f, 0.7f, 0.9f, 0.5f, 0.4f};
        for (size_t i = 0; i < all().size(); ++i) all()[i]->set_volume(volumes[i]);
        // Muted and unmuted sessions on both sides of the target line.
        target.set_muted(true);
        host.set_muted(true);
        scoped_enumerator.emplace(&enumerator);
        processes.emplace(duck_processes(), kHost);
        folder = scratch_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        path = folder + "\\state.json";
    }

    void TearDown() override {
        processes.reset();
        scoped_enumerator.reset();
        remove_tree(folder);
        EXPECT_EQ(ledger.check(), "");
        // Ducking and recovery work on the master volume alone: mute is
        // never read or changed, whatever the test did.
        for (FakeSession* session : all()) {
            EXPECT_EQ(session->get_mute.calls(), 0) << session->name();
            EXPECT_EQ(session->set_mute.calls(), 0) << session->name();
            EXPECT_EQ(session->muted(), session == &target || session == &host) << session->name();
        }
    }

    // Waits until the worker has begun `count` passes after the ones so far.
    bool passes(int count) {
        const int goal = processes->snapshots_taken() + count;
        return eventually([&] { return processes->snapshots_taken() >= goal; });
    }

    // Waits until a pass has read the grandchild, the last session listed,
    // after this call, and has ended: a pass holds every listed session
    // until its end, its state file write included.
    bool pass_ended() {
        const int goal = grandchild.get_instance_id.calls() + 1;
        return eventually([&] { return grandchild.get_instance_id.calls() >= goal && grandchild.references() == 0; });
    }

    std::optional<SavedVolumes> state_file() {
        const auto bytes = read_file(path);
        if (!bytes) return std::nullopt;
        return parse_state_file(*bytes);
    }
};

bool all_changes_with_null_context(const FakeSession& session) {
    for (const auto& change : session.volume_changes()) {
        if (!change.context_given || !IsEqualGUID(change.context, GUID_NULL)) return false;
    }
    return true;
}

using Ducking = DuckWorld;

TEST_F(Ducking, LowersTheTargetTreeAndNeverTheHostTree) {
    Ducked handle = duck(kTarget, kLevel, path.c_str());
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(eventually([&] { return state_file().has_value(); }));
    ASSERT_TRUE(passes(2));

    EXPECT_EQ(target.volume(), kLevel);
    EXPECT_EQ(child.volume(), kLevel);
    EXPECT_EQ(grandchild.volume(), kLevel);
    for (FakeSession* untouched : {&host, &host_child, &other}) {
        EXPECT_TRUE(untouched->volume_changes().empty()) << untouched->name();
    }
    // One set per session: later passes find them at the level.
    for (FakeSession* lowered : {&target, &child, &grandchild}) {
        EXPECT_EQ(lowered->volume_changes().size(), 1u) << lowered->name();
    }
    const SavedVolumes expected = {{utf8(target.instance_id), 0.8f}, {utf8(child.instance_id), 0.6f},
                                   {utf8(grandchild.instance_id), 0.7f}};
    EXPECT_EQ(state_file(), expected);

    handle.reset();
    EXPECT_EQ(target.volume(), 0.8f);
    EXPECT_EQ(child.volume(), 0.6f);
    EXPECT_EQ(grandchild.volume(), 0.7f);
    for (FakeSession* untouched : {&host, &host_child, &other}) {
        EXPECT_TRUE(untouched->volume_changes().empty()) << untouched->name();
    }
    for (FakeSession* session : all()) EXPECT_TRUE(all_changes_with_null_context(*session)) << session->name();
    EXPECT_FALSE(file_exists(path));
    EXPECT_FALSE(file_exists(state_file_temporary_path(path)));
}

TEST_F(Ducking, TheHostAsTargetLowersOnlyWhatIsNotItsOwn) {
    // 4 is an ancestor of the host: every session below it but the host's.
    Ducked handle = duck(4, kLevel, path.c_str());
    ASSERT_TRUE(eventually([&] { return state_file().has_value(); }));
    ASSERT_TRUE(passes(1));
    EXPECT_EQ(state_file()->size(), 4u);
    EXPECT_EQ(other.volume(), kLevel);
    EXPECT_TRUE(host.volume_changes().empty());
    EXPECT_TRUE(host_child.volume_changes().empty());
    handle.reset();

    handle = duck(kHost, kLevel, path.c_str());
    ASSERT_TRUE(passes(2));
    EXPECT_FALSE(file_exists(path));
    handle.reset();
    EXPECT_TRUE(host.volume_changes().empty());
    EXPECT_TRUE(host_child.volume_changes().empty());
}

uint64_t filetime_now() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// The target is the process ka_duck was asked for, known by its creation
// time, and the processes below it through links whose two creation times
// can be compared: what cannot be told apart is left alone.
TEST_F(Ducking, OnlyWhatIsKnownToLieBelowTheTargetIsLowered) {
    const struct {
        const char* what;
        std::function<void()> world;
        std::vector<FakeSession*> lowered;
    } cases[] = {
        {"every time known", [] {}, {&target, &child, &grandchild}},
        {"a child that cannot be opened, and what lies below it",
         [&] { processes->set_cannot_open(kTargetChild); }, {&target}},
        {"a grandchild whose id was taken by a later process after the snapshot",
         [&] { processes->after_snapshot = [&] { processes->set_created(kTargetGrandchild, filetime_now() + 1); }; },
         {&target, &child}},
        {"a target whose creation time cannot be read as ka_duck starts",
         [&] { processes->set_cannot_open(kTarget); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.world();
        std::map<FakeSession*, size_t> changes_before;
        for (FakeSession* session : all()) changes_before[session] = session->volume_changes().size();
        Ducked handle = duck(kTarget, kLevel, path.c_str());
        ASSERT_TRUE(passes(3));
        for (FakeSession* session : all()) {
            const bool lowered = std::find(c.lowered.begin(), c.lowered.end(), session) != c.lowered.end();
            EXPECT_EQ(session->volume_changes().size() - changes_before[session], lowered ? 1u : 0u) << session->name();
            EXPECT_EQ(state_file().value_or(SavedVolumes{}).contains(utf8(session->instance_id)), lowered)
                << session->name();
        }
        handle.reset();
        EXPECT_FALSE(file_exists(path));
        // A fresh machine for the next case.
        processes->after_snapshot = nullptr;
        for (const DWORD pid : {kTarget, kTargetChild, kTargetGrandchild}) processes->set_created(pid, std::nullopt);
        const float volumes[] = {0.8f, 0.6f, 0.7f, 0.9f, 0.5f, 0.4f};
        for (size_t i = 0; i < all().size(); ++i) all()[i]->set_volume(volumes[i]);
    }
}

// The user closes the target while it is ducked, and Windows gives its id
// to a process started later: neither that process nor its children are
// the target.
TEST_F(Ducking, AProcessThatTookTheTargetsIdIsNotTheTarget) {
    Ducked handle = duck(kTarget, kLevel, path.c_str());
    ASSERT_TRUE(eventually([&] { return target.volume() == kLevel; }));
    FakeSession later("later", kTarget, u"{0.0.0.00000000}.{a}|\\Device\\HarddiskVolume3\\later.exe%b{7}");
    FakeSession later_child("later child", 503, u"{0.0.0.00000000}.{a}|\\Device\\HarddiskVolume3\\later.exe%b{8}");
    later.set_volume(0.9f);
    later_child.set_volume(0.9f);
    std::vector<FakeProcess> list = duck_processes();
    list.push_back({503, kTarget, u"later.exe"});
    const uint64_t started = filetime_now();
    processes->set_created(kTarget, started);
    processes->set_created(503, started + 10);
    processes->set_processes(list);
    output_a.show({&later, &later_child, &host, &other});
    ASSERT_TRUE(passes(3));
    EXPECT_TRUE(later.volume_changes().empty());
    EXPECT_TRUE(later_child.volume_changes().empty());
    const SavedVolumes file = state_file().value_or(SavedVolumes{});
    EXPECT_FALSE(file.contains(utf8(later.instance_id)));
    EXPECT_FALSE(file.contains(utf8(later_child.instance_id)));
    handle.reset();
    EXPECT_TRUE(later.volume_changes().empty());
    EXPECT_TRUE(later_child.volume_changes().empty());
    EXPECT_EQ(child.volume(), 0.6f);
}

TEST_F(Ducking, ANewSessionIsLoweredByTheNextPassAndReachesTheFile) {
    FakeSession second_stream("second stream", kTargetChild, u"{0.0.0.00000000}.{a}|app.exe%b{9}");
    second_stream.set_volume(0.65f);
    Ducked handle = duck(kTarget, kLevel, path.c_str());
    ASSERT_TRUE(eventually([&] { return state_file().has_value(); }));
    ASSERT_EQ(state_file()->size(), 3u);

    // The file is read only between writes: a reader holding it open makes
    // the replace fail (Wine refuses it even with FILE_SHARE_DELETE).
    output_a.show({&target, &second_stream, &host, &other});
    ASSERT_TRUE(eventually([&] { return second_stream.volume() == kLevel; }));
    ASSERT_TRUE(passes(1));
    ASSERT_TRUE(state_file().has_value());
    EXPECT_EQ(state_file()->size(), 4u);
    EXPECT_EQ(state_file()->at(utf8(second_stream.instance_id)), 0.65f);
    EXPECT_EQ(state_file()->at(utf8(target.instance_id)), 0.8f);

    // The user raises it: set back by the next pass, and what it had before
    // ducking is still what the stop gives back, not what the user set.
    const size_t changes = second_stream.volume_changes().size();
    second_stream.set_volume(0.9f);
    ASSERT_TRUE(eventually([&] { return second_stream.volume_changes().size() > changes; }));
    EXPECT_EQ(second_stream.volume(), kLevel);
    ASSERT_TRUE(passes(2));
    handle.reset();
    EXPECT_EQ(second_stream.volume(), 0.65f);
    EXPECT_EQ(target.volume(), 0.8f);
    EXPECT_FALSE(file_exists(path));
}

TEST_F(Ducking, ASessionThatEndsKeepsItsFirstSavedVolume) {
    Ducked handle = duck(kTarget, kLevel, path.c_str());
    ASSERT_TRUE(eventually([&] { return state_file().has_value(); }));
    const SavedVolumes first = *state_file();
    ASSERT_EQ(first.at(utf8(child.instance_id)), 0.6f);

    // The child ends for a few passes and comes back at another volume:
    // lowered again, and still saved with what it had before ducking.
    output_b.show({&host_child, &grandchild});
    ASSERT_TRUE(passes(2));
    child.set_volume(0.9f);
    output_b.show({&child, &host_child, &grandchild});
    ASSERT_TRUE(eventually([&] { return child.volume() == kLevel; }));
    ASSERT_TRUE(passes(2));
    EXPECT_EQ(state_file(), first);

    // The grandchild ends for good: its entry stays, and it is not restored
    // since it is not listed.
    output_b.show({&child, &host_child});
    ASSERT_TRUE(passes(2));
    handle.reset();
    EXPECT_EQ(child.volume(), 0.6f);
    EXPECT_EQ(target.volume(), 0.8f);
    EXPECT_EQ(grandchild.volume(), kLevel);
    EXPECT_FALSE(file_exists(path));
}

// Windows keeps a render session's volume per session identifier, the same
// for every instance of one application's session on one device, and starts
// a new instance at that level: while we duck, at ours.
TEST_F(Ducking, ANewInstanceOfALoweredSessionGetsTheVolumeSavedForItsSession) {
    target.session_id = u"{0.0.0.00000000}.{a}|app.exe%b{00000000-0000-0000-0000-000000000000}";
    // Another instance of the application outside the target tree: never
    // lowered, so the stop leaves it alone too.
    other.session_id = target.session_id;
    Ducked handle = duck(kTarget, kLevel, path.c_str());
    ASSERT_TRUE(eventually([&] { return state_file().has_value(); }));

    FakeSession reopened("reopened", kTarget, u"{0.0.0.00000000}.{a}|app.exe%b{00000000-0000-0000-0000-000000000000}|1%b7");
    reopened.session_id = target.session_id;
    reopened.set_volume(kLevel);
    output_a.show({&target, &reopened, &host, &other});
    ASSERT_TRUE(eventually([&] {
        const auto file = state_file();
        return file && file->contains(utf8(reopened.instance_id));
    }));
    // The session identifier's entry sits beside the instance entries, with
    // the level its sessions were left at.
    const SavedVolumes expected = {{utf8(target.instance_id), 0.8f},     {utf8(child.instance_id), 0.6f},
                                   {utf8(grandchild.instance_id), 0.7f}, {utf8(reopened.instance_id), 0.8f},
                                   {utf8(target.session_id), 0.8f},      {left_level_name(utf8(target.session_id)), kLevel}};
    EXPECT_EQ(state_file(), expected);
    handle.reset();
    EXPECT_EQ(reopened.volume(), 0.8f);
    EXPECT_EQ(target.volume(), 0.8f);
    EXPECT_TRUE(other.volume_changes().empty());
    EXPECT_FALSE(file_exists(path));
}

TEST_F(Ducking, ASessionAlreadyAtTheLevelIsRememberedButNotSet) {
    target.set_volume(kLevel + 0.004f);
    Ducked handle = duck(kTarget, kLevel, path.c_str());
    ASSERT_TRUE(eventually([&] { return state_file().has_value(); }));
    ASSERT_TRUE(passes(2));
    EXPECT_TRUE(target.volume_changes().empty());
    EXPECT_EQ(state_file()->at(utf8(target.instance_id)), kLevel + 0.004f);
    handle.reset();
    // At stop it is set to what was remembered, like every other session.
    ASSERT_EQ(target.volume_changes().size(), 1u);
    EXPECT_EQ(target.volume_changes()[0].level, kLevel + 0.004f);
}

TEST_F(Ducking, TheLevelIsClampedAndNaNLowersNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Levels above 1.0 lower nothing, since ducking never raises; nor do
    // passes whose read of the session fails after the first.
    const struct {
        float level;
        bool comparison_fails;
        std::optional<float> applied;
    } cases[] = {{-0.2f, false, 0.0f},
                 {1.5f, false, std::nullopt},
                 {1.5f, true, std::nullopt},
                 {std::numeric_limits<float>::infinity(), true, std::nullopt},
                 {0.2f, true, 0.2f},
                 {nan, false, std::nullopt},
                 {nan, true, std::nullopt}};
    for (const auto& c : cases) {
        for (FakeSession* session : all()) session->set_volume(0.5f);
        // The first read, when the session is remembered, succeeds.
        if (c.comparison_fails) target.get_master_volume.fail_after(1, E_FAIL);
        const size_t before = target.volume_changes().size();
        Ducked handle = duck(kTarget, c.level, path.c_str());
        ASSERT_TRUE(eventually([&] { return state_file().has_value(); })) << c.level;
        ASSERT_TRUE(passes(1));
        const auto changes = target.volume_changes();
        if (c.applied) {
            ASSERT_GE(changes.size(), before + 1) << c.level;
            EXPECT_EQ(changes.back().level, *c.applied);
            if (!c.comparison_fails) {
                EXPECT_EQ(child.volume(), *c.applied);
            }
        } else {
            EXPECT_EQ(changes.size(), before) << c.level << " must lower nothing";
            EXPECT_EQ(target.volume(), 0.5f);
        }
        EXPECT_EQ(state_file()->at(utf8(target.instance_id)), 0.5f);
        handle.reset();
        target.get_master_volume.succeed();
        EXPECT_EQ(target.volume(), 0.5f);
        EXPECT_EQ(child.volume(), 0.5f);
        EXPECT_FALSE(file_exists(path));
    }
}

TEST_F(Ducking, AFailedVolumeChangeEndsThePassWithAllItRememberedOnRecord) {
    set_last_error("before");
    // List order: target (a), then child, host child, grandchild (b).
    child.set_master_volume.fail(static_cast<HRESULT>(0x88890004));
    Ducked handle = duck(kTarget, kLevel, path.c_str());
    ASSERT_TRUE(eventually([&] { return last_error_text() != "before"; }));
    ASSERT_TRUE(passes(2));
    const std::string error = last_error_text();
    EXPECT_EQ(error.rfind("ajustar volume do original: Windows returned an error: ", 0), 0u) << error;
    EXPECT_NE(error.find("0x88890004"), std::string::npos) << error;
    EXPECT_EQ(target.volume(), kLevel);
    EXPECT_EQ(child.volume(), 0.6f);
    // The sessions after the failing one are not lowered; the file, written
    // before the first change, holds every session the pass remembered.
    EXPECT_TRUE(grandchild.volume_changes().empty());
    const SavedVolumes all_three = {{utf8(target.instance_id), 0.8f}, {utf8(child.instance_id), 0.6f},
                                    {utf8(grandchild.instance_id), 0.7f}};
    EXPECT_EQ(state_file(), all_three);

    // Once the change goes through, the next pass lowers the rest.
    child.set_master_volume.succeed();
    ASSERT_TRUE(eventually([&] { return grandchild.volume() == kLevel; }));
    EXPECT_EQ(child.volume(), kLevel);
    EXPECT_EQ(state_file(), all_three);
    handle.reset();
    EXPECT_EQ(child.volume(), 0.6f);
    EXPECT_EQ(target.volume(), 0.8f);
}

TEST_F(Ducking, ASessionThatAlwaysRefusesStillLetsTheOthersReachTheFile) {
    // The third session of the list refuses every change, so no pass ever
    // completes; the two before it are lowered by the first pass already,
    // and a crash must not leave them lowered for good.
    set_last_error("before");
    grandchild.set_master_volume.fail(static_cast<HRESULT>(0x88890004));
    Ducked handle = duck(kTarget, kLevel, path.c_str());
    ASSERT_TRUE(eventually([&] { return last_error_text() != "before"; }));
    // The file is written before the first pass reports its failure.
    EXPECT_EQ(target.volume(), kLevel);
    EXPECT_EQ(child.volume(), kLevel);
    // The refusing session was remembered before its change: it is saved too.
    const SavedVolumes expected = {{utf8(target.instance_id), 0.8f}, {utf8(child.instance_id), 0.6f},
                                   {utf8(grandchild.instance_id), 0.7f}};
    EXPECT_EQ(state_file(), expected);
    ASSERT_TRUE(passes(2));
    EXPECT_EQ(state_file(), expected);
    EXPECT_EQ(grandchild.volume(), 0.7f);

    grandchild.set_master_volume.succeed();
    ASSERT_TRUE(eventually([&] { return grandchild.volume() == kLevel; }));
    EXPECT_EQ(state_file(), expected);
    handle.reset();
    EXPECT_EQ(target.volume(), 0.8f);
    EXPECT_EQ(child.volume(), 0.6f);
    EXPECT_EQ(grandchild.volume(), 0.7f);
    EXPECT_FALSE(file_exists(path));
}

TEST_F(Ducking, AReplaceRefusedWhileTheFileIsHeldIsRetriedByTheNextPass) {
    FakeSession second_stream("second stream", kTargetChild, u"{0.0.0.00000000}.{a}|app.exe%b{9}");
    second_stream.set_volume(0.65f);
    Ducked handle = duck(kTarget, kLevel, path.c_str());
    ASSERT_TRUE(eventually([&] { return state_file().has_value(); }));
    ASSERT_EQ(state_file()->size(), 3u);

    // A virus scanner or an indexer holds the file open without sharing it
    // for deleting: the replace is refused as long as it does.
    UniqueHandle held(CreateFileW(wide_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held.valid());
    output_a.show({&target, &second_stream, &host, &other});
    ASSERT_TRUE(eventually([&] { return second_stream.volume() == kLevel; }));
    ASSERT_TRUE(passes(3));
    ASSERT_TRUE(state_file().has_value());
    EXPECT_EQ(state_file()->size(), 3u) << "replaced while the file was held open";

    // Released: the next pass writes what is still pending, although it
    // remembers nothing new.
    held.reset();
    ASSERT_TRUE(passes(2));
    const SavedVolumes expected = {{utf8(target.instance_id), 0.8f}, {utf8(child.instance_id), 0.6f},
                                   {utf8(grandchild.instance_id), 0.7f}, {utf8(second_stream.instance_id), 0.65f}};
    EXPECT_EQ(state_file(), expected);
    EXPECT_FALSE(file_exists(state_file_temporary_path(path)));
    handle.reset();
    EXPECT_EQ(second_stream.volume(), 0.65f);
    EXPECT_FALSE(file_exists(path));
}

// The worker still lowers when the file cannot take what it owes, and says
// so: the pass stores why in LastError, with the Windows error of the file
// call that failed, as a failed pass does.
TEST_F(Ducking, AWriteRefusedOrAFileUnreadWhileLoweringReachesLastError) {
    const std::string temporary = state_file_temporary_path(path);
    const struct {
        const char* what;
        // What stands in the way; undone when the returned owner goes.
        std::function<std::shared_ptr<void>()> block;
        const char* context;  // nothing: nothing is said
        const char* code;
    } cases[] = {
        {"the file on record", [] { return std::shared_ptr<void>(); }, nullptr, nullptr},
        {"no temporary file can be made (a folder has its name)",
         [&] {
             CreateDirectoryW(wide_path(temporary).c_str(), nullptr);
             return std::shared_ptr<void>(nullptr, [&](void*) { RemoveDirectoryW(wide_path(temporary).c_str()); });
         },
         "gravar arquivo de volumes: Windows returned an error: ", "0x80070005"},
        {"the file held open without sharing it for deleting, once it exists",
         [&] {
             write_file(path, "{}");
             auto held = std::make_shared<UniqueHandle>(CreateFileW(wide_path(path).c_str(), GENERIC_READ,
                                                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
             EXPECT_TRUE(held->valid());
             return std::shared_ptr<void>(held);
         },
         "gravar arquivo de volumes: Windows returned an error: ", "0x80070005"},
        {"the file held open without any sharing, so that it cannot be read",
         [&] {
             write_file(path, "{}");
             auto held = std::make_shared<UniqueHandle>(CreateFileW(wide_path(path).c_str(), GENERIC_READ, 0, nullptr,
                                                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
             EXPECT_TRUE(held->valid());
             return std::shared_ptr<void>(held);
         },
         "ler arquivo de volumes: Windows returned an error: ", "0x80070020"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_last_error("before");
        std::shared_ptr<void> blocked = c.block();
        Ducked handle = duck(kTarget, kLevel, path.c_str());
        // Lowered all the same.
        ASSERT_TRUE(eventually([&] { return target.volume() == kLevel && grandchild.volume() == kLevel; }));
        ASSERT_TRUE(passes(2));
        const std::string error = last_error_text();
        if (c.context) {
            EXPECT_EQ(error.rfind(c.context, 0), 0u) << error;
            EXPECT_NE(error.find(c.code), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, "before");
        }
        // Out of the way: the next pass puts everything on record.
        blocked.reset();
        ASSERT_TRUE(eventually([&] { return state_file() && state_file()->size() == 3u; }));
        handle.reset();
        EXPECT_EQ(target.volume(), 0.8f);
        EXPECT_EQ(grandchild.volume(), 0.7f);
        EXPECT_FALSE(file_exists(path));
        EXPECT_FALSE(file_exists(temporary));
    }
}

TEST_F(Ducking, ASessionWhoseVolumeCannotBeReadIsLeftAloneUntilAPassReadsIt) {
    target.get_master_volume.fail(E_FAIL);
    Ducked handle = duck(kTarget, kLevel, path.c_str());
    ASSERT_TRUE(eventually([&] { return state_file().has_value(); }));
    ASSERT_TRUE(passes(2));
    // Neither saved (as what?) nor lowered; the others are.
    EXPECT_TRUE(target.volume_changes().empty());
    EXPECT_FALSE(state_file()->contains(utf8(target.instance_id)));
    EXPECT_EQ(child.volume(), kLevel);
    target.get_master_volume.succeed();
    ASSERT_TRUE(eventually([&] { return target.volume() == kLevel; }));
    EXPECT_EQ(state_file()->at(utf8(target.instance_id)), 0.8f);
    handle.reset();
    EXPECT_EQ(target.volume(), 0.8f);
}

// An instance identifier that cannot be read (the call fails, or returns no
// text or invalid UTF-16) is listed as the empty text, which names no
// session: what cannot be put on record is not lowered.
TEST_F(Ducking, ASessionWhoseInstanceIdCannotBeReadIsNeitherSavedNorLowered) {
    const struct {
        const char* what;
        std::function<void(FakeSession&)> spoil;
    } cases[] = {
        {"the call fails", [](FakeSession& s) { s.get_instance_id.fail(E_FAIL); }},
        {"no text", [](FakeSession& s) { s.get_instance_id.succeed_without_object(); }},
        {"an unpaired surrogate", [](FakeSession& s) { s.instance_id = u"app\xD800.exe"; }},
        {"an empty text", [](FakeSession& s) { s.instance_id.clear(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::u16string target_id = target.instance_id, child_id = child.instance_id;
        c.spoil(target);
        c.spoil(child);
        Ducked handle = duck(kTarget, kLevel, path.c_str());
        ASSERT_TRUE(eventually([&] { return state_file().has_value(); }));
        ASSERT_TRUE(passes(2));
        EXPECT_EQ(state_file(), (SavedVolumes{{utf8(grandchild.instance_id), 0.7f}}));
        EXPECT_EQ(grandchild.volume(), kLevel);
        handle.reset();
        EXPECT_TRUE(target.volume_changes().empty());
        EXPECT_TRUE(child.volume_changes().empty());
        EXPECT_EQ(grandchild.volume(), 0.7f);
        EXPECT_FALSE(file_exists(path));
        for (FakeSession* session : {&target, &child}) session->get_instance_id.succeed();
        target.instance_id = target_id;
        child.instance_id = child_id;
    }
}

TEST_F(Ducking, StopLeavesWhatItNeverOwedToRecovery) {
    const std::string old = "{\"left by a crash\":0.5}";
    for (const bool read_only : {false, true}) {
        ASSERT_TRUE(write_file(path, old));
        if (read_only) SetFileAttributesW(wide_path(path).c_str(), FILE_ATTRIBUTE_READONLY);
        // What a writer killed before its replace leaves: the stop, which
        // holds the file's lock, knows nobody is writing it.
        ASSERT_TRUE(write_file(state_file_temporary_path(path), "{\"half"));
        // Nothing of target 0 is lowered or remembered; the old file is not touched.
        Ducked handle = duck(0, kLevel, path.c_str());
        ASSERT_TRUE(passes(2));
        EXPECT_EQ(read_file(path), old);
        handle.reset();
        EXPECT_EQ(read_file(path), old) << (read_only ? "read-only" : "plain");
        EXPECT_FALSE(file_exists(state_file_temporary_path(path)));
        // Its entry is ka_recover's to give back or, ended, to drop.
        ka_recover(path.c_str());
        EXPECT_FALSE(file_exists(path)) << (read_only ? "read-only" : "plain");
    }
    for (FakeSession* session : all()) EXPECT_TRUE(session->volume_changes().empty()) << session->name();
}

// A crashed run left the target tree at the level and the file with the
// volumes from before. ka_recover gives them back while a new worker's first
// pass has just listed the sessions: held inside recovery's first set until
// that pass has read a volume (or has waited long enough to have done so),
// the pass must save and lower what recovery gave back, with it on record.
TEST_F(Ducking, AVolumeGivenBackByARecoveryWhileAPassBeginsIsTheOneSaved) {
    const SavedVolumes before = {
        {utf8(target.instance_id), 0.8f}, {utf8(child.instance_id), 0.6f}, {utf8(grandchild.instance_id), 0.7f}};
    ASSERT_TRUE(write_file(path, state_file_text(before)));
    for (FakeSession* session : {&target, &child, &grandchild}) session->set_volume(kLevel);

    Ducked handle(nullptr, &ka_unduck);
    std::atomic<bool> on_record_at_lowering{true};
    std::atomic<int> lowerings{0};
    bool recovery_held = false;
    target.before_set = [&](float level) {
        if (level == kLevel) {
            ++lowerings;
            const auto file = state_file();
            if (!file || file->size() != before.size() || *file != before) on_record_at_lowering = false;
            return;
        }
        if (recovery_held) return;
        recovery_held = true;
        const int listed = grandchild.get_session_id.calls();
        const int reads = target.get_master_volume.calls();
        handle.reset(ka_duck(kTarget, kLevel, path.c_str()));
        // The grandchild is listed last: the pass has its sessions, and what
        // it reads next before the lock is what today's read would be.
        ASSERT_TRUE(eventually([&] { return grandchild.get_session_id.calls() > listed; }));
        eventually([&] { return target.get_master_volume.calls() > reads; }, std::chrono::milliseconds(250));
    };
    ka_recover(path.c_str());
    ASSERT_TRUE(recovery_held);
    ASSERT_TRUE(eventually([&] { return lowerings.load() > 0 && state_file().has_value(); }));
    EXPECT_EQ(state_file(), before);
    EXPECT_TRUE(on_record_at_lowering.load()) << "lowered while the file lacked the volume recovery gave back";
    EXPECT_EQ(target.volume(), kLevel);
    handle.reset();
    EXPECT_EQ(target.volume(), 0.8f);
    EXPECT_EQ(child.volume(), 0.6f);
    EXPECT_EQ(grandchild.volume(), 0.7f);
    EXPECT_FALSE(file_exists(path));
}

// A file at the path that holds no entry when the worker stops is gone
// afterwards, as ka_recover leaves none; one that holds an entry, or that
// ka_recover could not read as text, stays. A worker that ducked has
// written the file over with its own entries (an unreadable one as if
// empty), and its stop takes them out again.
TEST_F(Ducking, TheStopDeletesAFileThatHoldsNoEntry) {
    const struct {
        const char* what;
        std::string bytes;
        bool stays, stays_after_ducking;
    } cases[] = {
        {"only braces", "{}", false, false},
        {"braces and whitespace", " {\r\n}\n", false, false},
        {"not JSON", "volumes", false, false},
        {"an array", "[0.5]", false, false},
        {"a null value", "{\"left by a crash\":null}", false, false},
        {"an empty file", "", false, false},
        {"another writer's entry", "{\"left by a crash\":0.5}", true, true},
        {"not UTF-8", "{\"\xFF\":0.5}", true, false},
    };
    for (const auto& c : cases) {
        for (const DWORD target_pid : {DWORD{0}, kTarget}) {
            SCOPED_TRACE(std::string(c.what) + (target_pid ? ", a target ducked" : ", nothing ducked"));
            ASSERT_TRUE(write_file(path, c.bytes));
            Ducked handle = duck(target_pid, kLevel, path.c_str());
            ASSERT_TRUE(passes(2));
            handle.reset();
            const bool stays = target_pid ? c.stays_after_ducking : c.stays;
            EXPECT_EQ(file_exists(path), stays);
            if (stays) EXPECT_EQ(read_file(path), c.bytes);
            EXPECT_EQ(target.volume(), 0.8f);
            DeleteFileW(wide_path(path).c_str());
        }
    }
}

TEST_F(Ducking, ListFailuresReachLastErrorAndTheStopKeepsTheFileWhole) {
    Ducked handle = duck(kTarget, kLevel, path.c_str());
    ASSERT_TRUE(eventually([&] { return state_file().has_value(); }));
    const auto written = read_file(path);
    set_last_error("before");
    enumerator.enum_audio_endpoints.fail(E_OUTOFMEMORY);
    ASSERT_TRUE(eventually([&] { return last_error_text() != "before"; }));
    const std::string error = last_error_text();
    EXPECT_EQ(error.rfind("listar saídas de áudio: Windows returned an error: ", 0), 0u) << error;
    EXPECT_NE(error.find("0x8007000E"), std::string::npos) << error;
    // Nothing can be restored, and nothing is known: the file stays as it was.
    handle.reset();
    EXPECT_EQ(target.volume(), kLevel);
    EXPECT_EQ(read_file(path), written);
    enumerator.enum_audio_endpoints.succeed();
    ka_recover(path.c_str());
    EXPECT_EQ(target.volume(), 0.8f);
    EXPECT_EQ(grandchild.volume(), 0.7f);
    EXPECT_FALSE(file_exists(path));
}

TEST_F(Ducking, TheFirstWriteCreatesMissingFolders) {
    const std::string deep = folder + "\\not\\yet\\there\\state.json";
    Ducked handle = duck(kTarget, kLevel, deep.c_str());
    ASSERT_TRUE(eventually([&] { return file_exists(deep); }));
    const auto bytes = read_file(deep);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(parse_state_file(*bytes).value_or(SavedVolumes{}).size(), 3u) << *bytes;
    handle.reset();
    EXPECT_FALSE(file_exists(deep));
    EXPECT_TRUE(file_exists(folder + "\\not\\yet\\there"));
}

// A worker that finds nothing of the target's makes nothing at the path:
// neither the file, nor its folders, nor the lock file beside it.
TEST_F(Ducking, AWorkerWithNothingToDuckLeavesNothingAtThePath) {
    const std::string deep = folder + "\\not\\there\\state.json";
    Ducked handle = duck(kOther + 1, kLevel, deep.c_str());
    ASSERT_TRUE(passes(2));
    handle.reset();
    EXPECT_FALSE(file_exists(folder + "\\not"));
    for (FakeSession* session : all()) EXPECT_TRUE(session->volume_changes().empty()) << session->name();
}

TEST_F(Ducking, NullAndEmptyPathsStillDuckAndRestore) {
    wchar_t current[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, current);
    SetCurrentDirectoryW(wide_path(folder).c_str());
    for (const char* state_path : {static_cast<const char*>(nullptr), ""}) {
        set_last_error("before");
        Ducked handle = duck(kTarget, kLevel, state_path);
        ASSERT_TRUE(eventually([&] { return target.volume() == kLevel && grandchild.volume() == kLevel; }));
        ASSERT_TRUE(passes(2));
        // No file was asked for: nothing was refused.
        EXPECT_EQ(last_error_text(), "before");
        handle.reset();
        EXPECT_EQ(target.volume(), 0.8f);
        EXPECT_EQ(grandchild.volume(), 0.7f);
    }
    // Nothing was written anywhere, not even a temporary file.
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(L"*", &found);
    int entries = 0;
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (std::wstring(found.cFileName) != L"." && std::wstring(found.cFileName) != L"..") ++entries;
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    SetCurrentDirectoryW(current);
    EXPECT_EQ(entries, 0);
}

TEST_F(Ducking, AWriteThatCannotReplaceLeavesNoTemporaryFile) {
    // The state path names a folder: the replace fails and the temporary goes.
    CreateDirectoryW(wide_path(path).c_str(), nullptr);
    Ducked handle = duck(kTarget, kLevel, path.c_str());
    ASSERT_TRUE(eventually([&] { return grandchild.volume() == kLevel; }));
    // Every pass tries the write again; none leaves its temporary behind.
    for (int pass = 0; pass < 2; ++pass) {
        ASSERT_TRUE(pass_ended());
        EXPECT_FALSE(file_exists(state_file_temporary_path(path)));
    }
    handle.reset();
    EXPECT_EQ(target.volume(), 0.8f);
    EXPECT_FALSE(file_exists(state_file_temporary_path(path)));
}

// The wait between passes, through the wait seam: every wait times out at
// once, so the passes follow each other without the wall clock, and each wait
// shows the time-out it asked for. Between two passes ka_duck waits ten times
// 50 ms, 500 ms in all: the waits begun are ten for each pass but the last,
// whose waits may still be under way.
TEST_F(Ducking, KaDuckWaitsTenTimes50MillisecondsBetweenPasses) {
    FakeStreamWaits waits(FakeStreamWaits::Mode::timed_out_at_once);
    Ducked handle = duck(kTarget, kLevel, path.c_str());
    ASSERT_TRUE(passes(12));
    // Passes and waits read at one moment: no wait began between the reads.
    int passes_begun = 0, waits_begun = 0;
    for (;;) {
        waits_begun = waits.counts().begun;
        passes_begun = processes->snapshots_taken();
        if (waits.counts().begun == waits_begun) break;
    }
    handle.reset();
    RecordProperty("passes", passes_begun);
    RecordProperty("waits", waits_begun);
    EXPECT_GE(passes_begun, 12);
    EXPECT_GE(waits_begun, 10 * (passes_begun - 1));
    EXPECT_LE(waits_begun, 10 * passes_begun);
    const std::vector<DWORD> timeouts = waits.asked_timeouts();
    ASSERT_GE(timeouts.size(), static_cast<size_t>(waits_begun));
    for (DWORD timeout : timeouts) ASSERT_EQ(timeout, 50u);
}

TEST_F(Ducking, TheFirstPassRunsAtOnceAndAStopEndsTheWait) {
    // A wait of 100 s between passes, in short steps or in one: the first
    // pass must not wait for it, and a stop must end it well before its end
    // (the five seconds of `eventually`), in the middle of a step too.
    struct Case {
        const char* what;
        DuckTiming timing;
    };
    const Case cases[] = {
        {"1000 steps of 100 ms", DuckTiming{std::chrono::milliseconds(100), 1000}},
        {"one step of 100 s", DuckTiming{std::chrono::seconds(100), 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ducked handle(start_ducking(kTarget, kLevel, path, c.timing), &ka_unduck);
        ASSERT_TRUE(eventually([&] { return state_file().has_value(); }));
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            handle.reset();
            stopped = true;
        });
        const bool in_time = eventually([&] { return stopped.load(); });
        stopper.join();
        EXPECT_TRUE(in_time) << "the stop waited for the whole wait";
        EXPECT_EQ(target.volume(), 0.8f);
        EXPECT_FALSE(file_exists(path));
    }
}

// A restore whose SetMasterVolume does not return: ka_unduck gives up after
// 2 s on the clock of the entry-point table and parks the worker; what the
// worker gives back afterwards still reaches the file under its lock.
TEST_F(Ducking, AnUnduckWhoseRestoreHangsReturnsAfterTwoSecondsAndTheFileStillFollows) {
    FakeClock clock;
    const HANDLE released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(released, nullptr);
    std::atomic<bool> in_restore{false};
    target.before_set = [&](float level) {
        if (level == kLevel) return;
        in_restore = true;
        WaitForSingleObject(released, INFINITE);
    };
    Ducked handle = duck(kTarget, kLevel, path.c_str());
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(eventually([&] { return state_file().has_value() && target.volume() == kLevel; }));
    std::atomic<bool> returned{false};
    std::thread undoer([&] {
        handle.reset();
        returned = true;
    });
    EXPECT_TRUE(eventually([&] { return in_restore.load(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned.load()) << "ka_unduck did not wait for the worker";
    clock.advance(2100ms);
    const bool came_back = eventually([&] { return returned.load(); }, 3000ms);
    if (!came_back) SetEvent(released);
    undoer.join();
    EXPECT_TRUE(came_back) << "ka_unduck waited for the restore past 2 s";
    EXPECT_EQ(parked_worker_count(), came_back ? 1u : 0u);
    EXPECT_TRUE(state_file().has_value()) << "the file went before the volumes were back";

    SetEvent(released);
    EXPECT_TRUE(eventually([] { return join_ended_and_count_parked_workers() == 0; }));
    EXPECT_EQ(target.volume(), 0.8f);
    EXPECT_EQ(child.volume(), 0.6f);
    EXPECT_FALSE(file_exists(path));
    CloseHandle(released);
}

// A second ka_unduck of a handle, and two at once from two threads: the
// worker is stopped and joined once, the others return and do nothing.
TEST_F(Ducking, ASecondUnduckAndTwoAtOnceDoNothingMore) {
    DuckHandle* first = ka_duck(kTarget, kLevel, path.c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(eventually([&] { return target.volume() == kLevel; }));
    ka_unduck(first);
    EXPECT_EQ(target.volume(), 0.8f);
    set_last_error("untouched");
    ka_unduck(first);
    EXPECT_EQ(last_error_text(), "untouched");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        DuckHandle* handle = ka_duck(kTarget, kLevel, path.c_str());
        ASSERT_NE(handle, nullptr);
        EXPECT_NE(handle, first) << "a value came to name a newer worker";
        ASSERT_TRUE(eventually([&] { return target.volume() == kLevel; }));
        std::atomic<bool> go{false};
        std::thread a([&] {
            while (!go.load()) std::this_thread::yield();
            ka_unduck(handle);
        });
        std::thread b([&] {
            while (!go.load()) std::this_thread::yield();
            ka_unduck(handle);
        });
        go = true;
        a.join();
        b.join();
        // Whichever returned first, the worker has ended once both have.
        EXPECT_EQ(target.volume(), 0.8f);
        EXPECT_FALSE(file_exists(path));
    }
    EXPECT_EQ(parked_worker_count(), 0u);
}

TEST(DuckHandles, UnduckOfNullDoesNothing) {
    set_last_error("before");
    ka_unduck(nullptr);
    EXPECT_EQ(last_error_text(), "before");
}

// ka_recover over the same machine: every session stands lowered at 0.1,
// and each has a session identifier of its own.
class Recovery : public DuckWorld {
protected:
    void SetUp() override {
        DuckWorld::SetUp();
        for (FakeSession* session : all()) {
            session->set_volume(0.1f);
            session->session_id = u"{0.0.0.00000000}|" + std::u16string(session->name().begin(), session->name().end()) +
                                  u".exe%b{00000000-0000-0000-0000-000000000000}";
        }
        set_last_error("marker");
    }
};

TEST_F(Recovery, RestoresWhatAReadableFileHoldsAndDeletesIt) {
    const std::string t = utf8(target.instance_id), c = utf8(child.instance_id);
    const std::string t_json = "\"{0.0.0.00000000}.{a}|\\\\Device\\\\HarddiskVolume3\\\\app.exe%b{1}\"";
    const std::string c_json = "\"{0.0.0.00000000}.{b}|app.exe%b{2}\"";
    // Names without characters to escape.
    const std::string t_session_json = "\"" + utf8(target.session_id) + "\"";
    const std::string c_session_json = "\"" + utf8(child.session_id) + "\"";
    struct Case {
        const char* what;
        std::string bytes;
        float target, child, grandchild;
        bool file_stays;
    };
    const std::vector<Case> cases = {
        {"only braces", "{}", 0.1f, 0.1f, 0.1f, false},
        {"two entries and an unknown one", "{" + t_json + ":0.8," + c_json + ":0.6,\"gone\":0.3}", 0.8f, 0.6f, 0.1f, false},
        {"integer 1", "{" + t_json + ":1}", 1.0f, 0.1f, 0.1f, false},
        {"whitespace and exponents", " {\r\n\t" + t_json + " : 5e-1 ,\n" + c_json + ":25E-2 }\n", 0.5f, 0.25f, 0.1f, false},
        {"escapes and a surrogate pair",
         "{\"helper \\\"quoted\\\" \\\\ caf\\u00e9 \\ud83c\\udfb5 \\t\":0.7}", 0.1f, 0.1f, 0.7f, false},
        {"the last of duplicates", "{" + t_json + ":0.3," + t_json + ":0.9}", 0.9f, 0.1f, 0.1f, false},
        {"2.5 refused, the others restored", "{" + t_json + ":2.5," + c_json + ":0.6}", 0.1f, 0.6f, 0.1f, false},
        {"a null value", "{" + c_json + ":0.6," + t_json + ":null}", 0.1f, 0.1f, 0.1f, false},
        {"a text value", "{" + c_json + ":0.6," + t_json + ":\"0.8\"}", 0.1f, 0.1f, 0.1f, false},
        {"trailing text", "{" + c_json + ":0.6}x", 0.1f, 0.1f, 0.1f, false},
        {"a byte order mark", "\xEF\xBB\xBF{" + c_json + ":0.6}", 0.1f, 0.1f, 0.1f, false},
        {"truncated", "{" + c_json + ":0.6," + t_json.substr(0, 10), 0.1f, 0.1f, 0.1f, false},
        {"an empty file", "", 0.1f, 0.1f, 0.1f, false},
        {"not UTF-8", "{" + c_json + ":0.6,\"\xFF\":0.5}", 0.1f, 0.1f, 0.1f, true},
        {"an encoded surrogate", "{" + c_json + ":0.6,\"\xED\xA0\x80\":0.5}", 0.1f, 0.1f, 0.1f, true},
        {"session identifiers where the instances are missing", "{" + t_session_json + ":0.8," + c_session_json + ":0.6}",
         0.8f, 0.6f, 0.1f, false},
        {"the instance entry before its session identifier's",
         "{" + t_session_json + ":0.9," + t_json + ":0.3," + c_json + ":0.6," + c_session_json + ":0.4}", 0.3f, 0.6f,
         0.1f, false},
    };
    for (const auto& c : cases) {
        for (FakeSession* session : all()) session->set_volume(0.1f);
        ASSERT_TRUE(write_file(path, c.bytes)) << c.what;
        ka_recover(path.c_str());
        EXPECT_EQ(target.volume(), c.target) << c.what;
        EXPECT_EQ(child.volume(), c.child) << c.what;
        EXPECT_EQ(grandchild.volume(), c.grandchild) << c.what;
        for (FakeSession* session : {&host, &host_child, &other}) EXPECT_EQ(session->volume(), 0.1f) << c.what;
        EXPECT_EQ(file_exists(path), c.file_stays) << c.what;
        EXPECT_EQ(last_error_text(), "marker") << c.what;
        DeleteFileW(wide_path(path).c_str());
    }
    for (FakeSession* session : all()) EXPECT_TRUE(all_changes_with_null_context(*session)) << session->name();
}

TEST_F(Recovery, ARestoreLooksAtIdentifiersOnly) {
    // An instance entry goes back to its session whatever process owns it
    // now; an empty name, left by an earlier version for a session whose
    // instance identifier could not be read, matches no session at all,
    // not even those whose identifiers cannot be read now; and an empty
    // session identifier matches nothing.
    host.instance_id.clear();
    other.get_instance_id.fail(E_FAIL);
    target.session_id.clear();
    child.pid = kOther;
    ASSERT_TRUE(write_file(path, "{\"\":0.45,\"" + utf8(child.instance_id) + "\":0.6}"));
    ka_recover(path.c_str());
    EXPECT_EQ(host.volume(), 0.1f);
    EXPECT_EQ(other.volume(), 0.1f);
    EXPECT_EQ(target.volume(), 0.1f);
    EXPECT_EQ(child.volume(), 0.6f);
    EXPECT_FALSE(file_exists(path));
    other.get_instance_id.succeed();
}

TEST_F(Recovery, NoFileNoPathAndAFolderDoNothing) {
    ka_recover(path.c_str());
    ka_recover(nullptr);
    ka_recover("");
    CreateDirectoryW(wide_path(path).c_str(), nullptr);
    ka_recover(path.c_str());
    EXPECT_TRUE(file_exists(path));
    for (FakeSession* session : all()) EXPECT_TRUE(session->volume_changes().empty()) << session->name();
    EXPECT_EQ(last_error_text(), "marker");
    // Nothing is listed when there is nothing to restore.
    EXPECT_EQ(enumerator.enum_audio_endpoints.calls(), 0);
}

TEST_F(Recovery, AFileItCannotOpenStays) {
    ASSERT_TRUE(write_file(path, "{\"host\":0.9}"));
    // Held open by another who shares it for deleting only: the reader has
    // no access, while a delete would go through.
    HANDLE held = CreateFileW(wide_path(path).c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    ka_recover(path.c_str());
    CloseHandle(held);
    EXPECT_TRUE(host.volume_changes().empty());
    EXPECT_EQ(read_file(path), "{\"host\":0.9}");
    EXPECT_EQ(last_error_text(), "marker");
}

TEST_F(Recovery, ListFailureRestoresNothingAndKeepsTheFile) {
    ASSERT_TRUE(write_file(path, "{\"host\":0.9}"));
    enumerator.enum_audio_endpoints.fail(E_FAIL);
    ka_recover(path.c_str());
    EXPECT_EQ(host.volume(), 0.1f);
    EXPECT_EQ(read_file(path), "{\"host\":0.9}");
    EXPECT_EQ(last_error_text(), "marker");
    enumerator.enum_audio_endpoints.succeed();
    ka_recover(path.c_str());
    EXPECT_EQ(host.volume(), 0.9f);
    EXPECT_FALSE(file_exists(path));
}

TEST_F(Recovery, AnIncompleteListingProvesNoInstanceEnded) {
    // The second output's sessions cannot be enumerated for a while: the
    // child is not listed, but it has not ended.
    const std::string text = "{\"{0.0.0.00000000}.{b}|app.exe%b{2}\":0.6}";
    ASSERT_TRUE(write_file(path, text));
    output_b.managers.back()->get_session_enumerator.fail(E_OUTOFMEMORY);
    ka_recover(path.c_str());
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(child.volume(), 0.1f);
    output_b.managers.back()->get_session_enumerator.succeed();
    ka_recover(path.c_str());
    EXPECT_EQ(child.volume(), 0.6f);
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(last_error_text(), "marker");
}

// What a pass or ka_recover that cannot have the lock leaves in LastError.
bool lock_refused(const std::string& text) {
    return text.rfind("bloquear arquivo de estado: Windows returned an error: ", 0) == 0;
}

// The file's lock, held by another holder that hangs, or by one that went
// without giving it back.
TEST_F(Recovery, ALockHeldElsewhereNeverHangsTheCallsAndIsSaidAndAClosedHoldersIsFreeAgain) {
    const std::string text = "{\"host\":0.9}";
    ASSERT_TRUE(write_file(path, text));
    const std::wstring lock_path = wide_path(state_file_lock_path(state_file_key(path)));
    const auto hold = [&] {
        HANDLE file = CreateFileW(lock_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        OVERLAPPED at_start{};
        EXPECT_TRUE(LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_start));
        return file;
    };
    std::atomic<int> stage{0};
    std::thread holder([&] {
        HANDLE file = hold();
        stage = 1;
        while (stage.load() != 2) Sleep(5);
        OVERLAPPED at_start{};
        UnlockFileEx(file, 0, 1, 0, &at_start);
        CloseHandle(file);
    });
    ASSERT_TRUE(eventually([&] { return stage.load() == 1; }));
    const auto waited = [](const std::function<void()>& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        return std::chrono::steady_clock::now() - start;
    };
    // Bounded waits: the file stays for a later call, a worker lowers
    // nothing it cannot put on record, and both say why.
    EXPECT_LT(waited([&] { ka_recover(path.c_str()); }), std::chrono::seconds(4));
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(host.volume(), 0.1f);
    EXPECT_TRUE(lock_refused(last_error_text())) << last_error_text();
    set_last_error("marker");
    target.set_volume(0.8f);
    Ducked handle = duck(kTarget, kLevel, path.c_str());
    ASSERT_TRUE(passes(2));
    EXPECT_EQ(target.volume(), 0.8f);
    EXPECT_TRUE(lock_refused(last_error_text())) << last_error_text();
    EXPECT_LT(waited([&] { handle.reset(); }), std::chrono::seconds(4));
    stage = 2;
    holder.join();

    // A holder whose handle went without an unlock, as a killed process's
    // does: the lock went with it.
    set_last_error("marker");
    CloseHandle(hold());
    ka_recover(path.c_str());
    EXPECT_EQ(host.volume(), 0.9f);
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(last_error_text(), "marker");
    // The lock file stays, empty, beside where the state file was.
    WIN32_FILE_ATTRIBUTE_DATA lock_file;
    ASSERT_TRUE(GetFileAttributesExW(lock_path.c_str(), GetFileExInfoStandard, &lock_file));
    EXPECT_EQ(lock_file.nFileSizeLow, 0u);
}

// Held by another process through one spelling of the path, the lock is
// the same for every other spelling of the same file; the holder killed,
// it is free at once.
TEST_F(Recovery, ALockHeldByAnotherProcessIsOneForEverySpellingAndEndsWithItsHolder) {
    std::wstring wide_full = wide_path(state_file_key(path));
    std::wstring short_name(MAX_PATH, L'\0');
    const std::string text = "{\"host\":0.9}";
    ASSERT_TRUE(write_file(path, text));
    short_name.resize(GetShortPathNameW(wide_full.c_str(), short_name.data(), MAX_PATH));
    std::string upper = path;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Spelling {
        const char* what;
        std::string path;
    };
    std::vector<Spelling> spellings = {
        {"the same path", path},
        {"in other case", upper},
        {"with the \\\\?\\ prefix", "\\\\?\\" + narrow_path(wide_full)},
        {"with forward slashes", [&] {
             std::string slashes = path;
             std::replace(slashes.begin(), slashes.end(), '\\', '/');
             return slashes;
         }()},
    };
    // Wine makes 8.3 names for long ones, as Windows does where enabled.
    if (!short_name.empty() && short_name != wide_full) spellings.push_back({"by its short name", narrow_path(short_name)});
    ASSERT_EQ(spellings.size(), 5u) << "no short name for " << path;
    wchar_t own[MAX_PATH];
    const std::wstring exe(own, GetModuleFileNameW(nullptr, own, MAX_PATH));
    const std::wstring holder_exe = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"state_file_lock_holder.exe";
    for (const Spelling& spelling : spellings) {
        SCOPED_TRACE(spelling.what);
        ASSERT_TRUE(write_file(path, text));
        host.set_volume(0.1f);
        set_last_error("marker");
        const std::string event_name = "kelo-lock-held-" + std::to_string(GetCurrentProcessId());
        const UniqueHandle held(CreateEventA(nullptr, TRUE, FALSE, event_name.c_str()));
        std::wstring command = L"\"" + holder_exe + L"\" \"" + wide_path(path) + L"\" " + wide_path(event_name);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &started));
        const UniqueHandle process(started.hProcess);
        const UniqueHandle thread(started.hThread);
        const HANDLE either[] = {held.get(), process.get()};
        ASSERT_EQ(WaitForMultipleObjects(2, either, FALSE, 10000), WAIT_OBJECT_0) << "the holder did not take the lock";

        ka_recover(spelling.path.c_str());
        EXPECT_EQ(host.volume(), 0.1f);
        EXPECT_EQ(read_file(path), text);
        EXPECT_TRUE(lock_refused(last_error_text())) << last_error_text();
        set_last_error("marker");
        {
            target.set_volume(0.8f);
            Ducked handle = duck(kTarget, kLevel, spelling.path.c_str());
            ASSERT_TRUE(passes(2));
            EXPECT_EQ(target.volume(), 0.8f);
            EXPECT_TRUE(lock_refused(last_error_text())) << last_error_text();
        }

        // Killed while it holds the lock: the next call has it at once.
        ASSERT_TRUE(TerminateProcess(process.get(), 9));
        ASSERT_EQ(WaitForSingleObject(process.get(), 10000), WAIT_OBJECT_0);
        set_last_error("marker");
        ka_recover(spelling.path.c_str());
        EXPECT_EQ(host.volume(), 0.9f);
        EXPECT_FALSE(file_exists(path));
        EXPECT_EQ(last_error_text(), "marker");
    }
}

// An enumerator may miss a session created a moment ago, which another
// process may just have lowered: an unlisted instance whose process still
// runs has not ended; one whose process has ended has.
TEST_F(Recovery, AnUnlistedInstanceHasEndedOnlyWhenItsProcessHas) {
    FakeSession fresh("fresh", kTarget, u"{0.0.0.00000000}.{a}|\\Device\\HarddiskVolume3\\app.exe%b{00000000-0000-0000-0000-000000000000}|1%b500");
    fresh.set_volume(0.1f);
    fresh.listings_missed = 1;
    output_a.show({&target, &fresh, &host, &other});
    const std::string text = "{\"" + utf8(fresh.instance_id) + "\":0.7,\"" +
                             "{0.0.0.00000000}.{a}|ended.exe%b{00000000-0000-0000-0000-000000000000}|1%b4242\":0.5}";
    std::string escaped;
    for (const char c : text) {
        if (c == '\\') escaped += '\\';
        escaped += c;
    }
    ASSERT_TRUE(write_file(path, escaped));
    ka_recover(path.c_str());
    EXPECT_EQ(fresh.volume(), 0.1f);
    const auto kept = read_file(path);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(parse_state_file(*kept), (SavedVolumes{{utf8(fresh.instance_id), 0.7f}}));
    ka_recover(path.c_str());
    EXPECT_EQ(fresh.volume(), 0.7f);
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(last_error_text(), "marker");
}

TEST_F(Recovery, AReadOnlyFileIsDeletedToo) {
    ASSERT_TRUE(write_file(path, "{\"host\":0.9}"));
    SetFileAttributesW(wide_path(path).c_str(), FILE_ATTRIBUTE_READONLY);
    ka_recover(path.c_str());
    EXPECT_EQ(host.volume(), 0.9f);
    EXPECT_FALSE(file_exists(path));
}

TEST_F(Recovery, WhatTheWorkerWritesIsWhatRecoveryRestores) {
    for (FakeSession* session : all()) session->set_volume(0.55f);
    grandchild.set_volume(std::bit_cast<float>(0x3F0CCCCDu));  // any float reads back exactly
    Ducked handle = duck(kTarget, kLevel, path.c_str());
    ASSERT_TRUE(eventually([&] { return state_file().has_value(); }));
    // A crash: the worker ends without its stop sequence reaching the file.
    const auto saved = read_file(path);
    handle.reset();
    ASSERT_TRUE(saved.has_value());
    for (FakeSession* session : all()) session->set_volume(kLevel);
    ASSERT_TRUE(write_file(path, *saved));
    ka_recover(path.c_str());
    EXPECT_EQ(target.volume(), 0.55f);
    EXPECT_EQ(child.volume(), 0.55f);
    EXPECT_EQ(std::bit_cast<uint32_t>(grandchild.volume()), 0x3F0CCCCDu);
    EXPECT_EQ(host.volume(), kLevel);
    EXPECT_FALSE(file_exists(path));
}

TEST_F(Recovery, AnApplicationRestartedBeforeTheRecoveryGetsItsVolumesBack) {
    target.set_volume(0.8f);
    child.set_volume(0.6f);
    grandchild.set_volume(0.7f);
    Ducked handle = duck(kTarget, kLevel, path.c_str());
    ASSERT_TRUE(eventually([&] { return state_file().has_value(); }));
    // A crash: the worker ends without its stop sequence reaching the file.
    const auto saved = read_file(path);
    handle.reset();
    ASSERT_TRUE(saved.has_value());
    // What was written reads back with the session identifiers beside the
    // instances, each with the level its sessions were left at.
    const SavedVolumes expected = {{utf8(target.instance_id), 0.8f},
                                   {utf8(child.instance_id), 0.6f},
                                   {utf8(grandchild.instance_id), 0.7f},
                                   {utf8(target.session_id), 0.8f},
                                   {utf8(child.session_id), 0.6f},
                                   {utf8(grandchild.session_id), 0.7f},
                                   {left_level_name(utf8(target.session_id)), kLevel},
                                   {left_level_name(utf8(child.session_id)), kLevel},
                                   {left_level_name(utf8(grandchild.session_id)), kLevel}};
    EXPECT_EQ(parse_state_file(*saved), expected);
    ASSERT_TRUE(write_file(path, *saved));

    // The application starts again before the host recovers: new instances
    // of the same sessions, which Windows starts at the level it kept for
    // their session identifiers, ours.
    FakeSession restarted("restarted", 800, u"{0.0.0.00000000}.{a}|app.exe%b{00000000-0000-0000-0000-000000000000}|1%b800");
    FakeSession restarted_child("restarted child", 801, u"{0.0.0.00000000}.{b}|app.exe%b{00000000-0000-0000-0000-000000000000}|1%b801");
    restarted.session_id = target.session_id;
    restarted_child.session_id = child.session_id;
    restarted.set_volume(kLevel);
    restarted_child.set_volume(kLevel);
    grandchild.set_volume(kLevel);
    output_a.show({&restarted, &host, &other});
    output_b.show({&restarted_child, &host_child, &grandchild});
    ka_recover(path.c_str());
    EXPECT_EQ(restarted.volume(), 0.8f);
    EXPECT_EQ(restarted_child.volume(), 0.6f);
    EXPECT_EQ(grandchild.volume(), 0.7f);
    for (FakeSession* session : {&host, &host_child, &other}) EXPECT_TRUE(session->volume_changes().empty()) << session->name();
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(last_error_text(), "marker");
}

}  // namespace
