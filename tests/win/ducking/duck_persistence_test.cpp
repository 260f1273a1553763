// Ducking and recovery on a machine that keeps session volumes across
// restarts of an application, as Windows does: whatever happens to the
// application or the listing while it is ducked, its original volume comes
// back on its next session, and the state file holds what is owed until then.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "duck_world.h"
#include "ducking/ducking_win.h"
#include "exports/kelo_audio.h"
#include "text/utf8.h"

namespace {

constexpr DWORD kNewRoot = 20000;
constexpr DWORD kSecondApp = 700;  // another application, ducked by a second worker
constexpr float kSecondOriginal = 0.6f;
constexpr float kUserChoice = 0.6f;

// The time now, as process creation times and file times count it.
uint64_t now_filetime() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}
// AUDCLNT_S_NO_SINGLE_PROCESS, a success code MinGW's headers lack.
constexpr HRESULT kNoSingleProcess = AUDCLNT_SUCCESS(0x00d);  // the application started again, outside the old tree
const std::u16string kPlayerSession = u"{0.0.0.00000000}.{a}|\\Device\\HarddiskVolume3\\player.exe%b{00000000-0000-0000-0000-000000000000}";
const std::u16string kPlayerSessionB = u"{0.0.0.00000000}.{b}|\\Device\\HarddiskVolume3\\player.exe%b{00000000-0000-0000-0000-000000000000}";

enum class Step {
    duck,            // ka_duck on the running application's process
    unduck,          // ka_unduck
    close,           // the application ends; Windows keeps its last volume
    launch,          // it starts again under the old root
    launch_new_root, // it starts again as a process of its own
    recover,         // ka_recover
    listing_fails,   // the audio service is not running yet
    listing_works,
    reads_fail,      // the running session's volume cannot be read
    reads_work,
    shared,          // the running session is shared by several processes
    pass,            // two more passes of the worker
    duck_second,     // a second worker at the same path ducks the second application
    unduck_second,
    duck_same,       // a second worker at the same path ducks the running application too
    recovered_elsewhere,  // another process's ka_recover: the original volume back, the file gone
    crash,           // the host is killed while it ducks: no stop, the file stays as last written
    user_sets,       // the user sets the running session to kUserChoice
    launch_beside,   // a second instance starts outside the target's tree, beside the running one
    close_beside,
    orphan_below,    // the second application names the running one's pid as its parent, a dead
                     // launcher's id that the running one took later
};

struct Expect {
    Step step;
    // Afterwards: the running session's volume, and whether the state file is there.
    std::optional<float> volume;
    std::optional<bool> file;  // nothing: either, as the machine keeps volumes
    // The state file's entry for the running session's instance, when given.
    std::optional<float> entry = std::nullopt;
    // The second application's volume and its entry, when given.
    std::optional<float> second_volume = std::nullopt;
    std::optional<float> second_entry = std::nullopt;
};

struct Scenario {
    const char* what;
    float original, level;
    std::vector<Expect> steps;
    // Whether another instance of the program runs beside it all along.
    bool other_instance = true;
    // The volume the application's next session starts at in the end, when
    // not the original (the user chose one).
    std::optional<float> final = std::nullopt;
    // Set: the application does not persist its volume and starts at this one.
    std::optional<float> not_persisting = std::nullopt;
    // Whether it plays on both endpoints, a session of its own on each.
    bool on_two_endpoints = false;
};

class DuckPersistence : public ::testing::Test {
protected:
    FakeLedger ledger;
    FakeVolumeStore store;
    // Another instance of the same program, outside the target tree: never
    // lowered, so never set, although its session identifier is saved.
    FakeSession other{"other player", kOther, u"other player"};
    FakeSession second{"second application", kSecondApp,
                       u"{0.0.0.00000000}.{a}|\\Device\\HarddiskVolume3\\second.exe%b{00000000-0000-0000-0000-000000000000}|1%b700"};
    std::vector<std::unique_ptr<FakeSession>> sessions;  // every session started, kept for the ledger
    FakeSession* running = nullptr;
    FakeSession* beside = nullptr;
    FakeOutput output{u"{a}", {}};
    // A second endpoint, where the application plays too in some scenarios:
    // its session there has a session identifier of its own.
    FakeOutput output_b{u"{b}", {}};
    FakeDeviceCollection outputs{"outputs", {&output.device, &output_b.device}};
    bool on_both = false;
    FakeSession* running_b = nullptr;
    FakeDeviceEnumerator enumerator;
    std::optional<ScopedFakeEnumerator> scoped_enumerator;
    std::optional<ScopedFakeProcesses> processes;
    std::string folder, path;
    std::vector<FakeProcess> base_processes;
    std::unique_ptr<DuckHandle, decltype(&ka_unduck)> ducked{nullptr, &ka_unduck};
    std::unique_ptr<DuckHandle, decltype(&ka_unduck)> ducked_second{nullptr, &ka_unduck};

    void SetUp() override {
        enumerator.outputs = &outputs;
        other.session_id = kPlayerSession;
        other.set_volume(0.4f);
        auto table = duck_processes();
        table.push_back({kSecondApp, 4, u"second.exe"});
        scoped_enumerator.emplace(&enumerator);
        base_processes = table;
        processes.emplace(std::move(table), kHost);
        folder = scratch_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        path = folder + "\\state.json";
    }

    void TearDown() override {
        ducked_second.reset();
        ducked.reset();
        processes.reset();
        scoped_enumerator.reset();
        remove_tree(folder);
        EXPECT_EQ(ledger.check(), "");
    }

    bool other_listed = true;

    void show() {
        std::vector<FakeSession*> listed;
        if (other_listed) listed.push_back(&other);
        listed.push_back(&second);
        if (running) listed.push_back(running);
        if (beside) listed.push_back(beside);
        output.show(listed);
        output_b.show(running_b ? std::vector<FakeSession*>{running_b} : std::vector<FakeSession*>{});
    }

    // The process table now: the fixed processes, and the running
    // application's process while it runs.
    DWORD second_parent = 4;
    void publish_processes() {
        auto table = base_processes;
        for (FakeProcess& process : table) {
            if (process.pid == kSecondApp) process.parent_pid = second_parent;
        }
        if (running) table.push_back({running->pid, running->pid >= kNewRoot ? 4u : kTarget, u"player.exe"});
        if (beside) table.push_back({beside->pid, 4, u"player.exe"});

        processes->set_processes(std::move(table));
    }

    // The application starts: a new process, below the old root (the
    // target's) or as a root of its own, whose session's instance identifier
    // is the session identifier, then "|1%b" and its process id, as on Windows.
    void launch(DWORD root) {
        const DWORD pid = (root == kNewRoot ? kNewRoot : 1000) + static_cast<DWORD>(sessions.size());
        ASSERT_LT(sessions.size(), 19000u);
        const std::string digits = std::to_string(pid);
        sessions.push_back(std::make_unique<FakeSession>("player " + digits, pid,
                                                         kPlayerSession + u"|1%b" + std::u16string(digits.begin(), digits.end())));
        running = sessions.back().get();
        running->session_id = kPlayerSession;
        store.start(*running);
        if (on_both) {
            sessions.push_back(std::make_unique<FakeSession>(
                "player on b " + digits, pid, kPlayerSessionB + u"|1%b" + std::u16string(digits.begin(), digits.end())));
            running_b = sessions.back().get();
            running_b->session_id = kPlayerSessionB;
            store.start(*running_b);
        }
        processes->set_created(pid, now_filetime());
        publish_processes();
        show();
    }

    void close() {
        store.end(*running);
        if (running_b) store.end(*running_b);
        running_b = nullptr;
        processes->set_created(running->pid, std::nullopt);
        running = nullptr;
        publish_processes();
        show();
    }

    std::optional<SavedVolumes> state_file() {
        const auto bytes = read_file(path);
        return bytes ? parse_state_file(*bytes) : std::nullopt;
    }

    // Waits until the worker has begun `count` more passes.
    bool passes(int count) {
        const int goal = processes->snapshots_taken() + count;
        return eventually([&] { return processes->snapshots_taken() >= goal; });
    }

    void run(const Scenario& s) {
        store.put(kPlayerSession, s.original);
        store.put(kPlayerSessionB, s.original);
        on_both = s.on_two_endpoints;
        store.not_persisting = s.not_persisting;
        second.set_volume(kSecondOriginal);
        other_listed = s.other_instance;
        launch(kTarget);
        for (size_t i = 0; i < s.steps.size(); ++i) {
            const Expect& e = s.steps[i];
            const std::string at = std::string(s.what) + ", step " + std::to_string(i + 1);
            switch (e.step) {
                case Step::duck:
                    ASSERT_NE(running, nullptr) << at;
                    ducked.reset(start_ducking(running->pid, s.level, path, DuckTiming{std::chrono::milliseconds(5), 2}));
                    ASSERT_TRUE(eventually([&] { return !e.volume || running->volume() == *e.volume; })) << at;
                    ASSERT_TRUE(passes(2)) << at;
                    break;
                case Step::unduck: ducked.reset(); break;
                case Step::close: close(); break;
                case Step::launch: launch(kTarget); break;
                case Step::launch_new_root: launch(kNewRoot); break;
                case Step::recover: ka_recover(path.c_str()); break;
                case Step::listing_fails: enumerator.enum_audio_endpoints.fail(static_cast<HRESULT>(0x88890010)); break;
                case Step::listing_works: enumerator.enum_audio_endpoints.succeed(); break;
                case Step::reads_fail: running->get_master_volume.fail(E_FAIL); break;
                case Step::reads_work: running->get_master_volume.succeed(); break;
                case Step::shared: running->get_process_id.succeed_with(kNoSingleProcess); break;
                case Step::pass: ASSERT_TRUE(passes(2)) << at; break;
                case Step::duck_second:
                    ducked_second.reset(start_ducking(kSecondApp, s.level, path, DuckTiming{std::chrono::milliseconds(5), 2}));
                    ASSERT_TRUE(eventually([&] { return second.volume() == s.level; })) << at;
                    ASSERT_TRUE(passes(2)) << at;
                    break;
                case Step::unduck_second: ducked_second.reset(); break;
                case Step::duck_same:
                    ducked_second.reset(start_ducking(running->pid, s.level, path, DuckTiming{std::chrono::milliseconds(5), 2}));
                    ASSERT_TRUE(passes(2)) << at;
                    break;
                case Step::crash: {
                    const float at = running ? running->volume() : 0.0f;
                    const float at_b = running_b ? running_b->volume() : 0.0f;
                    const auto bytes = read_file(path);
                    ducked.reset();
                    if (bytes) {
                        ASSERT_TRUE(write_file(path, *bytes)) << at;
                    }
                    if (running) {
                        running->set_volume(at);
                        store.changed(kPlayerSession, at);
                    }
                    if (running_b) {
                        running_b->set_volume(at_b);
                        store.changed(kPlayerSessionB, at_b);
                    }
                    break;
                }
                case Step::launch_beside: {
                    const DWORD pid = 40000 + static_cast<DWORD>(sessions.size());
                    const std::string digits = std::to_string(pid);
                    sessions.push_back(std::make_unique<FakeSession>(
                        "beside " + digits, pid, kPlayerSession + u"|1%b" + std::u16string(digits.begin(), digits.end())));
                    beside = sessions.back().get();
                    beside->session_id = kPlayerSession;
                    store.start(*beside);
                    processes->set_created(pid, now_filetime());
                    publish_processes();
                    show();
                    break;
                }
                case Step::close_beside:
                    store.end(*beside);
                    processes->set_created(beside->pid, std::nullopt);
                    beside = nullptr;
                    publish_processes();
                    show();
                    break;
                case Step::user_sets:
                    running->set_volume(kUserChoice);
                    store.changed(kPlayerSession, kUserChoice);
                    if (running_b) {
                        running_b->set_volume(kUserChoice);
                        store.changed(kPlayerSessionB, kUserChoice);
                    }
                    break;
                case Step::orphan_below:
                    second_parent = running->pid;
                    publish_processes();
                    processes->set_created(kSecondApp, 1000);
                    processes->set_created(running->pid, 2000);
                    break;
                case Step::recovered_elsewhere:
                    // The worker may lower it again at once: nothing to look at here.
                    running->set_volume(s.original);
                    DeleteFileW(wide_path(path).c_str());
                    continue;
            }
            if (e.volume) {
                ASSERT_NE(running, nullptr) << at;
                EXPECT_EQ(running->volume(), *e.volume) << at;
                if (running_b) {
                    EXPECT_EQ(running_b->volume(), *e.volume) << at << ", on the second endpoint";
                }
            }
            if (e.file) {
                EXPECT_EQ(file_exists(path), *e.file) << at << ": " << read_file(path).value_or("no file");
            }
            if (e.entry) {
                const auto entries = state_file();
                ASSERT_TRUE(entries.has_value()) << at;
                for (const FakeSession* session : {running, running_b}) {
                    if (session == nullptr) continue;
                    const auto found = entries->find(utf16_to_utf8_lossy(session->instance_id));
                    ASSERT_NE(found, entries->end()) << at << ": " << session->name();
                    EXPECT_EQ(found->second, *e.entry) << at << ": " << session->name();
                }
            }
            if (e.second_volume) {
                EXPECT_EQ(second.volume(), *e.second_volume) << at;
            }
            if (e.second_entry) {
                const auto entries = state_file();
                ASSERT_TRUE(entries.has_value()) << at;
                const auto found = entries->find(utf16_to_utf8_lossy(second.instance_id));
                ASSERT_NE(found, entries->end()) << at << ": the second application's entry";
                EXPECT_EQ(found->second, *e.second_entry) << at;
            }
        }
        // The application's next session starts at its original volume.
        if (running) close();
        launch(kTarget);
        EXPECT_EQ(running->volume(), s.final.value_or(s.original)) << s.what << ": the next session";
        if (running_b) {
            EXPECT_EQ(running_b->volume(), s.final.value_or(s.original)) << s.what << ": on the second endpoint";
        }
        store.not_persisting.reset();
        EXPECT_FALSE(file_exists(path)) << s.what;
        EXPECT_TRUE(other.volume_changes().empty()) << s.what;
        EXPECT_EQ(other.volume(), 0.4f) << s.what;
        EXPECT_EQ(second.volume(), kSecondOriginal) << s.what;
    }
};

// 0x88890010 is AUDCLNT_E_SERVICE_NOT_RUNNING, as at logon before the audio
// service runs.
const std::vector<Scenario> kScenarios = {
    {"(a) closed while ducked, then unduck, relaunch, recover", 0.8f, 0.25f,
     {{Step::duck, 0.25f, true},
      {Step::close, std::nullopt, true},
      {Step::unduck, std::nullopt, true},
      {Step::launch, 0.25f, true},
      {Step::recover, 0.8f, false}}},
    {"(b) relaunched under a new root while ducked, then unduck, recover", 0.8f, 0.25f,
     {{Step::duck, 0.25f, true},
      {Step::close, std::nullopt, true},
      {Step::launch_new_root, 0.25f, true},
      {Step::unduck, 0.8f, false},
      {Step::recover, 0.8f, false}}},
    {"(c) recover while the application is absent, then present", 0.8f, 0.25f,
     {{Step::duck, 0.25f, true},
      {Step::close, std::nullopt, true},
      {Step::unduck, std::nullopt, true},
      {Step::recover, std::nullopt, true},
      {Step::launch, 0.25f, true},
      {Step::recover, 0.8f, false}},
     false},
    {"(d) the listing fails in the stop and in a recovery", 0.8f, 0.25f,
     {{Step::duck, 0.25f, true},
      {Step::listing_fails, 0.25f, true},
      {Step::unduck, 0.25f, true},
      {Step::recover, 0.25f, true},
      {Step::listing_works, 0.25f, true},
      {Step::recover, 0.8f, false}}},
    {"(e) ducking again over kept entries while the application sits at its lowered level", 0.8f, 0.25f,
     {{Step::duck, 0.25f, true},
      {Step::close, std::nullopt, true},
      {Step::unduck, std::nullopt, true},
      {Step::launch, 0.25f, true},
      {Step::duck, 0.25f, true, 0.8f},
      {Step::unduck, 0.8f, false}}},
    {"(f) a loud application is lowered", 1.0f, 0.25f, {{Step::duck, 0.25f, true}, {Step::unduck, 1.0f, false}}},
    {"(f) a quieter one is never raised", 0.10f, 0.25f,
     {{Step::duck, 0.10f, true, 0.10f}, {Step::unduck, 0.10f, false}}},
    {"(f) a silent one stays silent", 0.0f, 0.25f, {{Step::duck, 0.0f, true, 0.0f}, {Step::unduck, 0.0f, false}}},
    {"(g) a volume that cannot be read is not lowered until a pass reads it", 0.5f, 0.25f,
     {{Step::reads_fail, std::nullopt, false},
      {Step::duck, std::nullopt, false},
      {Step::pass, std::nullopt, false},
      {Step::reads_work, std::nullopt, false},
      {Step::pass, 0.25f, true, 0.5f},
      {Step::unduck, 0.5f, false}}},
    // ka_recover while a worker of this process ducks at its path: the
    // worker's sessions and entries are left as they are.
    {"(i) recover while ducking", 0.8f, 0.25f,
     {{Step::duck, 0.25f, true, 0.8f},
      {Step::recover, 0.25f, true, 0.8f},
      {Step::pass, 0.25f, true, 0.8f},
      {Step::unduck, 0.8f, false}}},
    // Two workers at one path: each one's entries survive the other's
    // writes and stop; the file goes when nobody owes anything.
    {"(j) two workers at one path, the first stops first", 0.8f, 0.25f,
     {{Step::duck, 0.25f, true, 0.8f},
      {Step::duck_second, 0.25f, true, 0.8f, 0.25f, kSecondOriginal},
      {Step::pass, 0.25f, true, 0.8f, 0.25f, kSecondOriginal},
      {Step::unduck, 0.8f, true, std::nullopt, 0.25f, kSecondOriginal},
      {Step::pass, 0.8f, true, std::nullopt, 0.25f, kSecondOriginal},
      {Step::unduck_second, 0.8f, false, std::nullopt, kSecondOriginal}}},
    {"(j) two workers at one path, the second stops first", 0.8f, 0.25f,
     {{Step::duck_second, std::nullopt, true, std::nullopt, 0.25f, kSecondOriginal},
      {Step::duck, 0.25f, true, 0.8f, 0.25f, kSecondOriginal},
      {Step::unduck_second, 0.25f, true, 0.8f, kSecondOriginal},
      {Step::pass, 0.25f, true, 0.8f, kSecondOriginal},
      {Step::unduck, 0.8f, false, std::nullopt, kSecondOriginal}}},
    // Whoever took the entry out of the file, the worker puts it back
    // before it lowers the session again.
    {"(k) recovered by another process while ducked", 0.8f, 0.25f,
     {{Step::duck, 0.25f, true, 0.8f},
      {Step::recovered_elsewhere, std::nullopt, false},
      {Step::pass, 0.25f, true, 0.8f},
      {Step::unduck, 0.8f, false}}},
    // Process ids are reused: a parent younger than its child is not its parent.
    {"(l) an orphan whose dead parent's id the target took is not the target's", 0.8f, 0.25f,
     {{Step::orphan_below, 0.8f, false},
      {Step::duck, 0.25f, true, 0.8f, kSecondOriginal},
      {Step::pass, 0.25f, true, 0.8f, kSecondOriginal},
      {Step::unduck, 0.8f, false, std::nullopt, kSecondOriginal}}},
    // Crash twice: the second run keeps what the user chose between them.
    {"(m) killed twice, the user's volume chosen between the runs comes back", 0.8f, 0.25f,
     {{Step::duck, 0.25f, true, 0.8f},
      {Step::crash, 0.25f, true},
      {Step::close, std::nullopt, true},
      {Step::launch, 0.25f, true},
      {Step::user_sets, kUserChoice, true},
      {Step::duck, 0.25f, true, kUserChoice},
      {Step::crash, 0.25f, true},
      {Step::close, std::nullopt, true},
      {Step::launch, 0.25f, true},
      {Step::recover, kUserChoice, false}},
     true,
     kUserChoice},
    // Windows or the user gave the identifier a volume of its own: its
    // entry leaves, so that a later choice of 25 % is not raised.
    {"(n) an application that does not persist starts again at its own volume", 1.0f, 0.25f,
     {{Step::user_sets, kUserChoice, false},
      {Step::duck, 0.25f, true, kUserChoice},
      {Step::crash, 0.25f, true},
      {Step::close, std::nullopt, true},
      {Step::launch, 1.0f, true},
      {Step::recover, 1.0f, false}},
     true,
     std::nullopt,
     1.0f},
    {"(o) the user chose a volume after a crash", 0.8f, 0.25f,
     {{Step::duck, 0.25f, true, 0.8f},
      {Step::crash, 0.25f, true},
      {Step::close, std::nullopt, true},
      {Step::launch, 0.25f, true},
      {Step::user_sets, kUserChoice, true},
      {Step::recover, kUserChoice, false}},
     true,
     kUserChoice},
    // Started while a lowered one still runs, a second instance proves
    // nothing: where Windows keeps a volume only when a session ends, it
    // starts at the one kept before ours, and the lowered one's end keeps ours.
    {"(r) a second instance started beside a lowered one", 0.8f, 0.25f,
     {{Step::duck, 0.25f, true, 0.8f},
      {Step::crash, 0.25f, true},
      {Step::launch_beside, 0.25f, true},
      {Step::close, std::nullopt, true},
      {Step::recover, std::nullopt, std::nullopt},
      {Step::launch, std::nullopt, std::nullopt},
      {Step::recover, 0.8f, false}}},
    {"(q) killed twice, playing on two endpoints", 0.8f, 0.25f,
     {{Step::duck, 0.25f, true, 0.8f},
      {Step::crash, 0.25f, true},
      {Step::close, std::nullopt, true},
      {Step::launch, 0.25f, true},
      {Step::user_sets, kUserChoice, true},
      {Step::duck, 0.25f, true, kUserChoice},
      {Step::crash, 0.25f, true},
      {Step::close, std::nullopt, true},
      {Step::launch, 0.25f, true},
      {Step::recover, kUserChoice, false}},
     true,
     kUserChoice,
     std::nullopt,
     true},
    {"(a) on two endpoints: closed while ducked, then unduck, relaunch, recover", 0.8f, 0.25f,
     {{Step::duck, 0.25f, true, 0.8f},
      {Step::close, std::nullopt, true},
      {Step::unduck, std::nullopt, true},
      {Step::launch, 0.25f, true},
      {Step::recover, 0.8f, false}},
     true,
     std::nullopt,
     std::nullopt,
     true},
    // Two workers of this process on one application at one path: the one
    // that stops first leaves what the other still owes, ducked and on record.
    {"(s) two workers on the same application at one path", 0.8f, 0.25f,
     {{Step::duck, 0.25f, true, 0.8f},
      {Step::duck_same, 0.25f, true, 0.8f},
      {Step::unduck, 0.25f, true, 0.8f},
      {Step::pass, 0.25f, true, 0.8f},
      {Step::unduck_second, 0.8f, false}}},
    {"(h) a session that several processes share is never lowered", 0.8f, 0.25f,
     {{Step::shared, 0.8f, false}, {Step::duck, 0.8f, false}, {Step::pass, 0.8f, false}, {Step::unduck, 0.8f, false}}},
};

// Whether Windows keeps a session's volume at each change or only when the
// session ends is not documented: the table holds under both.
TEST_F(DuckPersistence, TheOriginalVolumeComesBackAndTheFileKeepsItUntilThen) {
    for (const auto keeps : {FakeVolumeStore::Keeps::every_change, FakeVolumeStore::Keeps::at_end}) {
        store.keeps = keeps;
        SCOPED_TRACE(keeps == FakeVolumeStore::Keeps::every_change ? "kept at each change" : "kept when a session ends");
        for (const Scenario& scenario : kScenarios) {
            SCOPED_TRACE(scenario.what);
            run(scenario);
            if (HasFatalFailure()) return;
            // A fresh machine for the next scenario.
            ducked_second.reset();
            ducked.reset();
            second_parent = 4;
            processes->set_created(kSecondApp, std::nullopt);
            if (running) processes->set_created(running->pid, std::nullopt);
            enumerator.enum_audio_endpoints.succeed();
            DeleteFileW(wide_path(path).c_str());
            running = nullptr;
            running_b = nullptr;
            beside = nullptr;
            publish_processes();
            show();
        }
    }
}

}  // namespace
