// The process snapshot, the session listing and ka_apps on fake objects.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <audioclient.h>

#include "sessions/audio_sessions_win.h"
#include "windows/com_thread_win.h"
#include "fakes/fake_devices.h"
#include "fakes/fake_sessions.h"
#include "fixtures/windows_error_checks.h"
#include "exports/kelo_audio.h"
#include "errors/last_error.h"
#include "errors/windows_error_win.h"

namespace {

// AUDCLNT_S_NO_SINGLE_PROCESS, a success code MinGW's headers lack.
constexpr HRESULT kNoSingleProcess = AUDCLNT_SUCCESS(0x00d);

// Takes over a string returned by the library: copies it, then releases the original through
// ka_free, so callers must not free it themselves. A null result becomes an empty string, because
// building a std::string from null is undefined; a failed ka_apps then shows up as a mismatch with
// the expected JSON.
std::string take(char* text) {
    std::string copy = text ? text : "";
    ka_free(text);
    return copy;
}

// One output endpoint with its session manager and enumerator.
struct FakeOutput {
    // Wires one endpoint together, so that activating the device for IAudioSessionManager2 leads
    // to manager, and manager leads to sessions. The name is widened character by character, which
    // is right only for ASCII names.
    FakeOutput(const std::string& name, std::vector<FakeSession*> list)
        : device(std::u16string(name.begin(), name.end()), eRender, u"Output"),
          sessions("sessions of " + name, std::move(list)),
          manager("manager of " + name, &sessions) {
        device.set_activation(__uuidof(IAudioSessionManager2), static_cast<IAudioSessionManager2*>(&manager));
    }
    // Members are built in declaration order and destroyed in reverse. Keeping sessions ahead of
    // manager means the enumerator whose address manager receives is already built, and outlives
    // it.
    FakeDevice device;
    FakeSessionEnumerator sessions;
    FakeSessionManager manager;
};

// Owns a fake audio system for one test. Tests fill it through session() and output(), link it
// with SetUpEnumerator(), then call the real listing code. TearDown fails the test if the ledger
// has anything to report.
class Sessions : public ::testing::Test {
protected:
    void SetUp() override { ensure_com_initialized(); }
    void TearDown() override {
        // Destroys the outputs before the ledger is read, while the sessions they point to are
        // still alive in owned.
        outputs.clear();
        EXPECT_EQ(ledger.check(), "");
    }

    // The fixture keeps ownership, and the returned pointer stays valid for the whole test: each
    // session has its own heap allocation, so growth of the vector does not move it. Names count
    // up from "session 0".
    FakeSession* session(DWORD pid, std::u16string id) {
        owned.push_back(std::make_unique<FakeSession>("session " + std::to_string(owned.size()), pid, std::move(id)));
        return owned.back().get();
    }
    // Adds an endpoint at the end of the collection, so the order of calls is the order in which
    // endpoints are listed. The collection stores a pointer into the heap-allocated FakeOutput,
    // which stays put when outputs grows.
    FakeOutput& output(std::vector<FakeSession*> list) {
        outputs.push_back(std::make_unique<FakeOutput>("out" + std::to_string(outputs.size()), std::move(list)));
        collection.devices.push_back(&outputs.back()->device);
        return *outputs.back();
    }
    // Runs one listing and reduces it to "instance id@pid" strings in listed order, for example
    // "before@10". A failed listing is recorded as a test failure and gives an empty vector. The
    // records, and the references they hold, are gone on return, so a ledger check right after the
    // call sees the final state.
    std::vector<std::string> listed_ids() {
        Result<std::vector<AudioSession>> listed = list_audio_sessions();
        EXPECT_TRUE(listed.has_value()) << (listed ? "" : listed.error());
        std::vector<std::string> ids;
        if (listed) {
            for (const AudioSession& s : *listed) ids.push_back(s.instance_id + "@" + std::to_string(s.pid));
        }
        return ids;
    }

    // Does a separate listing of its own, so a scripted failure has to stay in force across both
    // helpers when a test calls them in turn. Here a failed listing is not reported; it just gives
    // an empty vector.
    std::vector<std::string> listed_session_ids() {
        Result<std::vector<AudioSession>> listed = list_audio_sessions();
        std::vector<std::string> ids;
        if (listed) {
            for (const AudioSession& s : *listed) ids.push_back(s.session_id);
        }
        return ids;
    }

    // The order of these members matters. The ledger comes first, so it is built before the fakes
    // and destroyed after them; owned precedes outputs, so sessions outlive the endpoints that
    // point to them.
    FakeLedger ledger;
    std::vector<std::unique_ptr<FakeSession>> owned;
    FakeDeviceCollection collection{"outputs"};
    FakeDeviceEnumerator enumerator;
    std::vector<std::unique_ptr<FakeOutput>> outputs;
    // Declared last because it takes the enumerator's address: it starts once the enumerator
    // exists and ends before any other member is destroyed.
    ScopedFakeEnumerator scope{&enumerator};

    // Has to run before a listing that should see the collection, since output() adds devices to
    // the collection but does not connect it to the enumerator.
    void SetUpEnumerator() { enumerator.outputs = &collection; }
};

// The pids run 100, 200, 100, so grouping or sorting by process would change the order and fail.
// The empty endpoint in the middle checks that it neither adds a record nor ends the walk.
TEST_F(Sessions, ListsByEndpointThenSessionIndex) {
    SetUpEnumerator();
    FakeSession* a = session(100, u"a");
    FakeSession* b = session(200, u"b");
    FakeSession* c = session(100, u"c");
    output({a, b});
    output({});
    output({c});
    Result<std::vector<AudioSession>> listed = list_audio_sessions();
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].instance_id, "a");
    EXPECT_EQ((*listed)[0].pid, 100u);
    EXPECT_EQ((*listed)[1].instance_id, "b");
    EXPECT_EQ((*listed)[2].instance_id, "c");
    EXPECT_EQ((*listed)[2].pid, 100u);
    // Each record holds one reference on the control and one on the volume.
    EXPECT_EQ(a->references(), 2);
    // FakeSession implements several interfaces, and each base can sit at a different address. The
    // casts select the exact base before the addresses are compared as void*.
    EXPECT_EQ(static_cast<void*>((*listed)[0].session_control.Get()),
              static_cast<void*>(static_cast<IAudioSessionControl*>(static_cast<IAudioSessionControl2*>(a))));
    EXPECT_EQ(static_cast<void*>((*listed)[0].volume_control.Get()), static_cast<void*>(static_cast<ISimpleAudioVolume*>(a)));
    // Active outputs only, and the manager activated as Windows expects.
    EXPECT_EQ(enumerator.last_state_mask, static_cast<DWORD>(DEVICE_STATE_ACTIVE));
    EXPECT_TRUE(IsEqualIID(outputs[0]->device.activated_iid, __uuidof(IAudioSessionManager2)));
    EXPECT_EQ(outputs[0]->device.activated_context, static_cast<DWORD>(CLSCTX_ALL));
    EXPECT_FALSE(outputs[0]->device.activated_with_params);
}

// listed_ids also expects the listing to succeed, so an error cannot pass here as an empty list.
TEST_F(Sessions, NoActiveOutputGivesAnEmptyList) {
    SetUpEnumerator();
    EXPECT_TRUE(listed_ids().empty());
}

// A session that cannot be read is dropped; the others stay.
TEST_F(Sessions, SessionDropRules) {
    // One way a session can misbehave and what the listing should make of it. The script receives
    // the session under test and the enumerator that hands it out, because some failures belong to
    // the enumerator.
    struct DropCase {
        const char* what;
        std::function<void(FakeSession&, FakeSessionEnumerator&)> script;
        bool kept;
        const char* id;  // the listed instance id when kept
        const char* session_id = "s";  // the listed session identifier when kept
    };
    // Index 1 is the subject's place between its two neighbours. Without a usable process id,
    // control or volume interface the session is dropped; without a readable identifier it stays
    // and that field is empty. An unpaired surrogate empties the whole text: u"x\xD800" gives "",
    // not "x".
    const DropCase cases[] = {
        {"plain", [](auto&, auto&) {}, true, "x"},
        {"system sounds", [](auto& s, auto&) { s.system_sounds = S_OK; }, false, ""},
        {"IsSystemSoundsSession fails", [](auto& s, auto&) { s.system_sounds = E_FAIL; }, true, "x"},
        {"pid 0", [](auto& s, auto&) { s.pid = 0; }, false, ""},
        {"GetProcessId fails", [](auto& s, auto&) { s.get_process_id.fail(E_FAIL); }, false, ""},
        // A session that spans several processes: the id is that of the process that created it.
        {"GetProcessId AUDCLNT_S_NO_SINGLE_PROCESS",
         [](auto& s, auto&) { s.get_process_id.succeed_with(kNoSingleProcess); }, true, "x"},
        {"GetSession fails", [](auto&, auto& e) { e.get_session_at[1].fail(E_INVALIDARG); }, false, ""},
        {"GetSession without object", [](auto&, auto& e) { e.get_session_at[1].succeed_without_object(); }, false, ""},
        {"no IAudioSessionControl2",
         [](auto& s, auto&) { s.fail_query_interface(__uuidof(IAudioSessionControl2), E_NOINTERFACE); }, false, ""},
        {"IAudioSessionControl2 without object",
         [](auto& s, auto&) { s.fail_query_interface(__uuidof(IAudioSessionControl2), S_OK); }, false, ""},
        {"no ISimpleAudioVolume",
         [](auto& s, auto&) { s.fail_query_interface(__uuidof(ISimpleAudioVolume), E_NOINTERFACE); }, false, ""},
        {"ISimpleAudioVolume without object",
         [](auto& s, auto&) { s.fail_query_interface(__uuidof(ISimpleAudioVolume), S_OK); }, false, ""},
        {"instance id fails", [](auto& s, auto&) { s.get_instance_id.fail(E_FAIL); }, true, ""},
        {"instance id without text", [](auto& s, auto&) { s.get_instance_id.succeed_without_object(); }, true, ""},
        {"instance id with an unpaired surrogate", [](auto& s, auto&) { s.instance_id = u"x\xD800"; }, true, ""},
        {"non-ASCII instance id", [](auto& s, auto&) { s.instance_id = u"ação|\U0001F600"; }, true, "ação|\U0001F600"},
        // The session identifier is read the same forgiving way.
        {"session id fails", [](auto& s, auto&) { s.get_session_id.fail(E_FAIL); }, true, "x", ""},
        {"session id without text", [](auto& s, auto&) { s.get_session_id.succeed_without_object(); }, true, "x", ""},
        {"session id with an unpaired surrogate", [](auto& s, auto&) { s.session_id = u"s\xDC00"; }, true, "x", ""},
        {"non-ASCII session id", [](auto& s, auto&) { s.session_id = u"sessão|\U0001F600"; }, true, "x", "sessão|\U0001F600"},
    };
    SetUpEnumerator();
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The subject sits between two good sessions, so the expected lists show both that the
        // listing goes on after a bad entry and that the neighbours keep their order.
        FakeSession before(std::string("before ") + c.what, 10, u"before");
        FakeSession subject(std::string("subject ") + c.what, 20, u"x");
        FakeSession after(std::string("after ") + c.what, 30, u"after");
        // Set before the script runs, so that a case can replace it. The session before the
        // subject gets no session identifier, which is why the expected list starts with an empty
        // string.
        subject.session_id = u"s";
        after.session_id = u"after's";
        FakeOutput out(std::string("endpoint ") + c.what, {&before, &subject, &after});
        collection.devices = {&out.device};
        // Runs after the endpoint is built, since some cases script its enumerator, and before
        // either listing, so both meet the same fault.
        c.script(subject, out.sessions);
        std::vector<std::string> expected = {"before@10"};
        if (c.kept) expected.push_back(std::string(c.id) + "@20");
        expected.push_back("after@30");
        EXPECT_EQ(listed_ids(), expected);
        std::vector<std::string> expected_session_ids = {""};
        if (c.kept) expected_session_ids.push_back(c.session_id);
        expected_session_ids.push_back("after's");
        EXPECT_EQ(listed_session_ids(), expected_session_ids);
        // Checked in each round, so a leaked reference is reported under the case that caused it
        // and not at the end of the test.
        EXPECT_EQ(ledger.check(), "");
        // The device is a local of this round. Its pointer has to leave the fixture's collection
        // before the device is destroyed.
        collection.devices.clear();
    }
}

// An endpoint that cannot be opened or enumerated contributes nothing.
TEST_F(Sessions, EndpointDropRules) {
    // The script gets the middle endpoint and the collection. Item failures are set on the
    // collection, at index 1; the others are set on the endpoint or the objects behind it.
    struct DropCase {
        const char* what;
        std::function<void(FakeOutput&, FakeDeviceCollection&)> script;
    };
    const DropCase cases[] = {
        {"Item fails", [](auto&, auto& c) { c.item_at[1].fail(E_INVALIDARG); }},
        {"Item without object", [](auto&, auto& c) { c.item_at[1].succeed_without_object(); }},
        {"Activate fails", [](auto& o, auto&) { o.device.activate.fail(AUDCLNT_E_DEVICE_INVALIDATED); }},
        {"Activate without object", [](auto& o, auto&) { o.device.activate.succeed_without_object(); }},
        {"GetSessionEnumerator E_NOTIMPL", [](auto& o, auto&) { o.manager.get_session_enumerator.fail(E_NOTIMPL); }},
        {"GetSessionEnumerator without object",
         [](auto& o, auto&) { o.manager.get_session_enumerator.succeed_without_object(); }},
        {"GetCount fails", [](auto& o, auto&) { o.sessions.get_count.fail(E_FAIL); }},
    };
    SetUpEnumerator();
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSession first("first", 10, u"first");
        FakeSession middle("middle", 20, u"middle");
        FakeSession last("last", 30, u"last");
        FakeOutput a("a", {&first});
        FakeOutput b("b", {&middle});
        FakeOutput d("d", {&last});
        collection.devices = {&a.device, &b.device, &d.device};
        // The collection belongs to the fixture and outlives a round, so an Item failure scripted
        // by the previous case would otherwise still apply. The endpoints need no such reset
        // because they are rebuilt each time.
        collection.item_at.clear();
        c.script(b, collection);
        // Whatever breaks the middle endpoint, the listing as a whole succeeds and still reaches
        // the endpoint after it.
        EXPECT_EQ(listed_ids(), (std::vector<std::string>{"first@10", "last@30"}));
        EXPECT_EQ(ledger.check(), "");
        collection.devices.clear();
    }
    collection.item_at.clear();
}

// A failure that ends the whole listing, with the context and code its error text must carry. The
// table is used twice: directly on list_audio_sessions and through ka_apps.
struct ListFailure {
    const char* what;
    std::function<void(FakeDeviceEnumerator&, ScopedFakeEnumerator&, FakeDeviceCollection&)> script;
    const char* context;
    HRESULT hr;
};

// The rows without an object expect S_OK: the call reported success but delivered nothing, so the
// listing must still fail, and the code it passes on is the one it was given.
const ListFailure kListFailures[] = {
    {"enumerator creation fails", [](auto&, auto& s, auto&) { s.creation.fail(REGDB_E_CLASSNOTREG); },
     "enumerar dispositivos", REGDB_E_CLASSNOTREG},
    {"enumerator without object", [](auto&, auto& s, auto&) { s.creation.succeed_without_object(); },
     "enumerar dispositivos", S_OK},
    {"EnumAudioEndpoints fails", [](auto& e, auto&, auto&) { e.enum_audio_endpoints.fail(E_OUTOFMEMORY); },
     "listar saídas de áudio", E_OUTOFMEMORY},
    {"EnumAudioEndpoints without object", [](auto& e, auto&, auto&) { e.enum_audio_endpoints.succeed_without_object(); },
     "listar saídas de áudio", S_OK},
    {"GetCount fails", [](auto&, auto&, auto& c) { c.get_count.fail(E_UNEXPECTED); }, "contar saídas", E_UNEXPECTED},
};

TEST_F(Sessions, ListingFailuresCarryTheirContext) {
    FakeSession s("s", 10, u"s");
    SetUpEnumerator();
    output({&s});
    for (const ListFailure& c : kListFailures) {
        SCOPED_TRACE(c.what);
        c.script(enumerator, scope, collection);
        Result<std::vector<AudioSession>> listed = list_audio_sessions();
        ASSERT_FALSE(listed.has_value());
        expect_windows_error(listed.error(), c.context, c.hr);
        // All three scripts are put back, whichever one the case changed, because these objects
        // belong to the fixture and are shared by every row.
        scope.creation.succeed();
        enumerator.enum_audio_endpoints.succeed();
        collection.get_count.succeed();
        EXPECT_EQ(ledger.check(), "");
    }
    // The same objects list normally once the scripts are reset, so an earlier failure must not
    // have left lasting state behind.
    EXPECT_EQ(listed_ids(), (std::vector<std::string>{"s@10"}));
}

// --- the process snapshot ---

class Snapshot : public ::testing::Test {
protected:
    // Takes a snapshot with the real code and checks that the handle was closed, so each test that
    // goes through here covers the cleanup too, including the cases where reading stops early.
    ProcessTable take(ScopedFakeProcesses& fake) {
        ProcessTable table = snapshot_processes();
        EXPECT_TRUE(fake.snapshots_closed());
        return table;
    }
};

TEST_F(Snapshot, ReadsEveryEntry) {
    // 260 is MAX_PATH, the full length of szExeFile, so the reader has to stop at the end of the
    // array and not search for a terminator.
    std::u16string long_name(260, u'n');  // fills szExeFile without a terminator
    // The explicit length 14 keeps the text behind the embedded null ("short.exe" is 9 characters,
    // the null 1, "junk" 4). The table must hold just "short.exe", so leftovers in the buffer are
    // not taken as part of the name.
    ScopedFakeProcesses fake({
        {4, 0, u"System"},
        {100, 4, u"explorer.exe"},
        {200, 100, u"Ação.EXE"},
        {300, 100, std::u16string(u"short.exe\0junk", 14)},
        {400, 100, u"bad\xDC00name.exe"},
        {500, 100, long_name},
        {200, 300, u"again.exe"},  // a repeated id replaces the earlier entry
        {0, 0, u"[System Process]"},
    });
    fake.set_cannot_open(100);
    const ProcessTable table = take(fake);
    EXPECT_EQ(fake.last_flags(), static_cast<DWORD>(TH32CS_SNAPPROCESS));
    EXPECT_EQ(fake.last_pid(), 0u);
    // Eight entries but seven ids: 200 appears twice, and the later entry supplies both its name
    // and its parent.
    ASSERT_EQ(table.size(), 7u);
    EXPECT_EQ(table.at(4).exe, "System");
    EXPECT_EQ(table.at(4).parent_pid, 0u);
    EXPECT_EQ(table.at(100).exe, "explorer.exe");
    EXPECT_EQ(table.at(100).parent_pid, 4u);
    EXPECT_EQ(table.at(200).exe, "again.exe");
    EXPECT_EQ(table.at(200).parent_pid, 300u);
    EXPECT_EQ(table.at(300).exe, "short.exe");
    // The unpaired surrogate becomes U+FFFD, the bytes EF BF BD in UTF-8, and the rest of the name
    // survives. Session identifiers behave differently: there the whole text becomes empty.
    EXPECT_EQ(table.at(400).exe, "bad\xEF\xBF\xBDname.exe");
    EXPECT_EQ(table.at(500).exe, std::string(260, 'n'));
    EXPECT_EQ(table.at(0).exe, "[System Process]");
    // No creation time where the process cannot be opened.
    EXPECT_FALSE(table.at(100).created.has_value());
}

TEST_F(Snapshot, ReadsCreationTimesWhereTheyCanBeRead) {
    ScopedFakeProcesses fake({{4, 0, u"System"}, {100, 4, u"a.exe"}, {200, 100, u"b.exe"}});
    // The two 32-bit halves differ and are both non-zero, so swapping them or losing one while
    // joining the FILETIME would change the result.
    fake.set_created(100, 0x0123456789ABCDEFull);
    fake.set_created(200, 7);
    fake.set_cannot_open(4);
    const ProcessTable table = take(fake);
    EXPECT_FALSE(table.at(4).created.has_value());
    EXPECT_EQ(table.at(100).created, 0x0123456789ABCDEFull);
    EXPECT_EQ(table.at(200).created, 7u);
}

// An id whose process ended after the snapshot may name a later process by
// the time its creation time is read: a time later than the snapshot is
// that process's, not the listed one's, and is left unknown.
TEST_F(Snapshot, ATimeReadForAnIdReusedSinceTheSnapshotIsLeftUnknown) {
    ScopedFakeProcesses fake({{4, 0, u"System"}, {100, 4, u"a.exe"}, {200, 100, u"b.exe"}});
    fake.set_created(100, 1000);
    fake.set_created(200, 2000);
    // Replaces the time of process 200 once the snapshot exists, as if its id had passed to a new
    // process. The value is the current time plus one 100 ns tick, so it lies after the snapshot.
    // The high half is widened before the shift, because shifting a 32-bit value by 32 is
    // undefined.
    fake.after_snapshot = [&] {
        FILETIME now;
        GetSystemTimePreciseAsFileTime(&now);
        fake.set_created(200, ((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime) + 1);
    };
    const ProcessTable table = take(fake);
    EXPECT_EQ(table.at(100).created, 1000u);
    EXPECT_EQ(table.at(4).created, ScopedFakeProcesses::kFakeCreated);
    EXPECT_FALSE(table.at(200).created.has_value());
    // Only the creation time is withheld; the entry and its name come from the snapshot itself and
    // stay.
    EXPECT_EQ(table.at(200).exe, "b.exe");
}

// A snapshot has no error result: the table simply holds the entries read before the failure, down
// to none.
TEST_F(Snapshot, FailuresGiveWhatWasRead) {
    struct FailureCase {
        const char* what;
        std::function<void(ScopedFakeProcesses&)> script;
        size_t entries;
    };
    // Calls are counted from 0, with Process32FirstW as call 0. Failing at call 2 therefore lets
    // the first entry and one Process32NextW through, which leaves 2 entries. Both
    // INVALID_HANDLE_VALUE and null must count as a failed snapshot.
    const FailureCase cases[] = {
        {"invalid handle", [](auto& f) { f.snapshot_fails = true; }, 0},
        {"null handle", [](auto& f) { f.snapshot_fails = true; f.failed_snapshot = nullptr; }, 0},
        {"Process32FirstW fails", [](auto& f) { f.fail_at_call = 0; }, 0},
        {"Process32NextW fails at the second", [](auto& f) { f.fail_at_call = 2; }, 2},
        {"to the end", [](auto&) {}, 3},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedFakeProcesses fake({{1, 0, u"a.exe"}, {2, 1, u"b.exe"}, {3, 2, u"c.exe"}});
        c.script(fake);
        EXPECT_EQ(take(fake).size(), c.entries);
        // Exactly one attempt is made, even when it fails; there is no retry.
        EXPECT_EQ(fake.snapshots_taken(), 1);
    }
}

// Windows (and Wine at once) hands a closed handle's value to the next new
// object: the fake must neither take that object for an open snapshot nor
// close it when it goes.
TEST_F(Snapshot, AHandleValueReusedAfterTheCloseIsNotTheSnapshot) {
    // Declared outside the inner block so that the event outlives the fake and can be examined
    // after the fake's destructor has run.
    HANDLE later = nullptr;
    {
        ScopedFakeProcesses fake({{1, 0, u"a.exe"}});
        EXPECT_EQ(take(fake).size(), 1u);
        // Created straight after the snapshot handle was closed, when its value is most likely to
        // be handed out again.
        later = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(later, nullptr);
        EXPECT_TRUE(fake.snapshots_closed());
    }
    DWORD flags = 0;
    // GetHandleInformation fails on a closed handle, so success shows that the event survived the
    // end of the fake.
    EXPECT_TRUE(GetHandleInformation(later, &flags)) << "the fake closed a handle it did not hand out";
    CloseHandle(later);
}

// --- ka_apps ---

constexpr DWORD kOwnPid = 0x7000;

// Adds the application level to the session fixture. Its tests also install a fake process list,
// whose second argument is the process id ka_apps takes for the host's own.
class Apps : public Sessions {
protected:
    // Fills in the fields ka_apps reports. Failures are scripted afterwards on the returned
    // session, so a test can store a telling value and check that it does not leak into the JSON
    // when the read fails.
    FakeSession* named(DWORD pid, std::u16string id, std::u16string display, AudioSessionState state, float volume) {
        FakeSession* s = session(pid, std::move(id));
        s->display_name = std::move(display);
        s->state = state;
        s->set_volume(volume);
        return s;
    }
};

TEST_F(Apps, WritesTheApplicationList) {
    ScopedFakeProcesses processes({
        {4, 0, u"explorer.exe"},
        {10, 4, u"chrome.exe"},
        {11, 10, u"Chrome.exe"},
        {20, 4, u"ms-teams.exe"},
        {21, 20, u"msedgewebview2.exe"},
        {30, 4, u"NOTEPAD.EXE"},
        {40, 4, u"Ωmega.exe"},
        {kOwnPid, 4, u"pythonw.exe"},
        {kOwnPid + 1, kOwnPid, u"child.exe"},
        {kOwnPid + 2, kOwnPid + 1, u"chrome.exe"},
    }, kOwnPid);
    // The tree above sets up the grouping rules. 11 joins 10 because the names match apart from
    // case; 21 stays apart from its parent 20 because the names differ. kOwnPid + 2 is named
    // chrome.exe but descends from the host through child.exe, so it is left out and not counted
    // as Chrome.
    SetUpEnumerator();
    FakeSession* tab = named(11, u"{1}|tab", u"Video \"live\"\nnow", AudioSessionStateActive, 0.25f);
    FakeSession* tab_again = named(11, u"{2}|tab", u"", AudioSessionStateInactive, 1.0f);
    FakeSession* webview = named(21, u"{3}|wv", u"Chamada", AudioSessionStateInactive, 0.5f);
    FakeSession* notepad = named(30, u"{4}|np", u"", AudioSessionStateActive, 0.75f);
    notepad->set_muted(true);
    FakeSession* late = named(99, u"{5}|late", u"", AudioSessionStateInactive, 0.4f);  // not in the snapshot
    // The stored volume is 0.4, but an unreadable volume is reported as 1.0. Its process is
    // missing from the snapshot, so both exe and name fall back to "PID 99".
    late->get_master_volume.fail(E_FAIL);
    FakeSession* omega = named(40, u"", u"tab\there", AudioSessionStateExpired, 0.0f);
    omega->get_instance_id.fail(E_FAIL);
    omega->get_display_name.fail(E_FAIL);
    FakeSession* own = named(kOwnPid, u"{6}|own", u"", AudioSessionStateActive, 1.0f);
    FakeSession* own_grandchild = named(kOwnPid + 2, u"{7}|own", u"", AudioSessionStateActive, 1.0f);
    // Process 4 is an ordinary entry in the list, so the system-sounds flag alone is what excludes
    // this session. The idle session below is excluded by its pid 0.
    FakeSession* system = named(4, u"{8}|sys", u"", AudioSessionStateActive, 1.0f);
    system->system_sounds = S_OK;
    FakeSession* idle = named(0, u"{9}|idle", u"", AudioSessionStateActive, 1.0f);
    // Stored as active and muted, yet reported as neither, because both reads fail. The display
    // name is an unpaired surrogate and comes out empty.
    FakeSession* state_fails = named(20, u"{10}|teams", u"\xD800", AudioSessionStateActive, 0.6f);
    state_fails->set_muted(true);
    state_fails->get_state.fail(E_FAIL);
    state_fails->get_mute.fail(E_FAIL);
    // Chrome's two sessions are on different endpoints and must still end up in one application,
    // with {1} ahead of {2} as listed.
    output({system, tab, own, webview, idle, late});
    output({tab_again, own_grandchild, notepad, omega, state_fails});

    // A successful call must leave the thread's earlier error text alone, so one is planted here
    // and read back after the call.
    set_last_error("earlier failure");
    const std::string json = take(ka_apps());
    EXPECT_EQ(last_error_text(), "earlier failure");
    EXPECT_EQ(processes.own_pid_reads(), 1);
    // Applications with an active session come first (Chrome, NOTEPAD), then the rest in name
    // order: Aplicativo, Microsoft Teams, PID 99, Ωmega. Quotes and line breaks in display names
    // are escaped, and volumes are written in short form, 0.6 and not the longer expansion of the
    // float.
    EXPECT_EQ(json,
              "[{\"root_pid\":10,\"exe\":\"chrome.exe\",\"name\":\"Google Chrome\",\"sessions\":["
              "{\"session_id\":\"{1}|tab\",\"pid\":11,\"display_name\":\"Video \\\"live\\\"\\nnow\",\"active\":true,"
              "\"volume\":0.25,\"muted\":false},"
              "{\"session_id\":\"{2}|tab\",\"pid\":11,\"display_name\":\"\",\"active\":false,\"volume\":1.0,"
              "\"muted\":false}]},"
              "{\"root_pid\":30,\"exe\":\"NOTEPAD.EXE\",\"name\":\"NOTEPAD\",\"sessions\":["
              "{\"session_id\":\"{4}|np\",\"pid\":30,\"display_name\":\"\",\"active\":true,\"volume\":0.75,"
              "\"muted\":true}]},"
              "{\"root_pid\":21,\"exe\":\"msedgewebview2.exe\",\"name\":\"Aplicativo com WebView (WhatsApp, Teams)\","
              "\"sessions\":[{\"session_id\":\"{3}|wv\",\"pid\":21,\"display_name\":\"Chamada\",\"active\":false,"
              "\"volume\":0.5,\"muted\":false}]},"
              "{\"root_pid\":20,\"exe\":\"ms-teams.exe\",\"name\":\"Microsoft Teams\",\"sessions\":["
              "{\"session_id\":\"{10}|teams\",\"pid\":20,\"display_name\":\"\",\"active\":false,\"volume\":0.6,"
              "\"muted\":false}]},"
              "{\"root_pid\":99,\"exe\":\"PID 99\",\"name\":\"PID 99\",\"sessions\":["
              "{\"session_id\":\"{5}|late\",\"pid\":99,\"display_name\":\"\",\"active\":false,\"volume\":1.0,"
              "\"muted\":false}]},"
              "{\"root_pid\":40,\"exe\":\"Ωmega.exe\",\"name\":\"Ωmega\",\"sessions\":["
              "{\"session_id\":\"\",\"pid\":40,\"display_name\":\"\",\"active\":false,\"volume\":0.0,"
              "\"muted\":false}]}]");
    // The host's own sessions were dropped without being read.
    EXPECT_EQ(own->get_display_name.calls(), 0);
    EXPECT_EQ(own_grandchild->get_state.calls(), 0);
}

// A launcher started player.exe and ended; the host took its process id
// later. The orphan is not the host's: a parent younger than its child is a
// reused id. The host's own child still is.
TEST_F(Apps, AnOrphanWhoseDeadParentsIdTheHostTookIsListed) {
    ScopedFakeProcesses processes({
        {4, 0, u"explorer.exe"},
        {kOwnPid, 4, u"pythonw.exe"},
        {50, kOwnPid, u"player.exe"},
        {51, 50, u"player.exe"},
        {60, kOwnPid, u"child.exe"},
    }, kOwnPid);
    // Process 50 dates from 1000, before the host's 2000, so its parent link is rejected and it
    // becomes a root. 51 (1500) is younger than 50 and joins it. 60 (3000) is younger than the
    // host, so it is the host's child and its session is dropped.
    processes.set_created(kOwnPid, 2000);
    processes.set_created(50, 1000);
    processes.set_created(51, 1500);
    processes.set_created(60, 3000);
    SetUpEnumerator();
    output({named(51, u"o", u"", AudioSessionStateActive, 1.0f), named(60, u"c", u"", AudioSessionStateActive, 1.0f)});
    EXPECT_EQ(take(ka_apps()),
              "[{\"root_pid\":50,\"exe\":\"player.exe\",\"name\":\"player\",\"sessions\":[{\"session_id\":\"o\","
              "\"pid\":51,\"display_name\":\"\",\"active\":true,\"volume\":1.0,\"muted\":false}]}]");
}

// Covers an endpoint without sessions and one whose sole session is the host's. The result is "[]"
// and not null, which is how a caller tells an empty list from a failure.
TEST_F(Apps, NoSessionsGiveAnEmptyArray) {
    ScopedFakeProcesses processes({}, kOwnPid);
    SetUpEnumerator();
    FakeSession* own = named(kOwnPid, u"own", u"", AudioSessionStateActive, 1.0f);
    output({});
    output({own});
    set_last_error("kept");
    EXPECT_EQ(take(ka_apps()), "[]");
    EXPECT_EQ(last_error_text(), "kept");
}

// The entries would join 11 to 10, but the failed snapshot hides them, so names and parents are
// both unknown. The sessions are listed as 11, 10 and the result comes out as 10, 11, so the order
// of applications does not follow the listing.
TEST_F(Apps, WithoutSnapshotEveryProcessIsItsOwnApplication) {
    ScopedFakeProcesses processes({{10, 4, u"chrome.exe"}, {11, 10, u"chrome.exe"}}, kOwnPid);
    processes.snapshot_fails = true;
    SetUpEnumerator();
    output({named(11, u"b", u"", AudioSessionStateActive, 1.0f), named(10, u"a", u"", AudioSessionStateActive, 1.0f)});
    EXPECT_EQ(take(ka_apps()),
              "[{\"root_pid\":10,\"exe\":\"PID 10\",\"name\":\"PID 10\",\"sessions\":[{\"session_id\":\"a\",\"pid\":10,"
              "\"display_name\":\"\",\"active\":true,\"volume\":1.0,\"muted\":false}]},"
              "{\"root_pid\":11,\"exe\":\"PID 11\",\"name\":\"PID 11\",\"sessions\":[{\"session_id\":\"b\",\"pid\":11,"
              "\"display_name\":\"\",\"active\":true,\"volume\":1.0,\"muted\":false}]}]");
}

TEST_F(Apps, ListingFailuresGiveNullAndTheirText) {
    ScopedFakeProcesses processes({}, kOwnPid);
    FakeSession* s = named(10, u"a", u"", AudioSessionStateActive, 1.0f);
    SetUpEnumerator();
    output({s});
    for (const ListFailure& c : kListFailures) {
        SCOPED_TRACE(c.what);
        c.script(enumerator, scope, collection);
        // Emptied in each round, so the text checked below must come from this call and not from
        // the previous case.
        set_last_error("");
        EXPECT_EQ(ka_apps(), nullptr);
        expect_windows_error(last_error_text(), c.context, c.hr);
        scope.creation.succeed();
        enumerator.enum_audio_endpoints.succeed();
        collection.get_count.succeed();
        EXPECT_EQ(ledger.check(), "");
    }
}

// A fault inside the call is contained: null, the fixed text, and every
// reference the call held given back while unwinding.
TEST_F(Apps, InternalFaultIsContained) {
    ScopedFakeProcesses processes({}, kOwnPid);
    SetUpEnumerator();
    FakeSession* first = named(10, u"a", u"", AudioSessionStateActive, 1.0f);
    FakeSession* faulty = named(11, u"b", u"", AudioSessionStateActive, 1.0f);
    FakeSession* last = named(12, u"c", u"", AudioSessionStateActive, 1.0f);
    // The fault is an exception thrown while the display name is read, not a failure code, so it
    // tests the unwinding path. The sessions on either side are healthy, and the ledger check
    // covers the references to them as well.
    faulty->display_name_throws = true;
    output({first, faulty, last});
    set_last_error("");
    EXPECT_EQ(ka_apps(), nullptr);
    EXPECT_EQ(last_error_text(), "falha interna no áudio");
    EXPECT_EQ(ledger.check(), "");
}

// The thread's own COM state after the call, made on a thread without COM;
// ThreadCom::none is what lets the thread still become an STA (checked on the
// real DLL, since under Wine an STA starts the desktop process). The fakes
// fail the test if the call reaches them without COM.
ThreadCom apartment_after(const std::function<void()>& call) {
    // Starts as a value the callers do not expect, so a thread that failed to store its state
    // could not pass the test.
    ThreadCom after = ThreadCom::sta;
    // The thread is joined before the function returns, so the captured references stay valid and
    // whatever call wrote, such as the JSON text, can be read by the caller.
    std::thread([&] {
        call();
        after = thread_com();
    }).join();
    return after;
}

// ka_apps and ka_recover, called on a thread without COM, leave it without
// COM: the thread may still become an STA.
TEST_F(Apps, TheCallingThreadKeepsItsApartment) {
    ScopedFakeProcesses processes({{10, 4, u"vlc.exe"}}, kOwnPid);
    SetUpEnumerator();
    FakeSession* vlc = named(10, u"{1}|vlc", u"", AudioSessionStateActive, 0.1f);
    output({vlc});
    char folder[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, folder), 0u);
    // The process id in the name keeps test processes running at the same time from sharing a
    // file.
    const std::string path = std::string(folder) + "kelo_apartment_" + std::to_string(GetCurrentProcessId()) + ".json";
    const std::string vlc_json = "[{\"root_pid\":10,\"exe\":\"vlc.exe\",\"name\":\"VLC\",\"sessions\":[{\"session_id\":"
                                 "\"{1}|vlc\",\"pid\":10,\"display_name\":\"\",\"active\":true,\"volume\":0.1,"
                                 "\"muted\":false}]}]";
    std::string json;
    EXPECT_EQ(apartment_after([&] { json = take(ka_apps()); }), ThreadCom::none);
    EXPECT_EQ(json, vlc_json);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before ka_recover opens it. The content maps the session's instance id to the volume to
    // restore.
    std::ofstream(path, std::ios::binary) << "{\"{1}|vlc\":0.9}";
    EXPECT_EQ(apartment_after([&] { ka_recover(path.c_str()); }), ThreadCom::none);
    // The session started at 0.1, so 0.9 shows that the recovery did reach it and that the
    // apartment check was not made on a call that did nothing.
    EXPECT_EQ(vlc->volume(), 0.9f);
    std::remove(path.c_str());
    std::remove((path + ".lock").c_str());  // the lock file ka_recover made
    EXPECT_EQ(ledger.check(), "");
}

// A failure the listing or ka_apps passes over (a dropped endpoint or
// session, an unreadable instance id, display name, state, volume or mute)
// leaves no COM error information behind: the text of a later failure on the
// thread is the one its code gives without error information, and the
// caller's thread holds none after ka_apps.
TEST_F(Apps, PassedOverFailuresLeaveNoErrorInformation) {
    // The script returns the method to break and does not break it itself, so the loop can give
    // every case the same failure code and the same stale error information.
    struct Case {
        const char* what;
        std::function<MethodScript&(FakeOutput&, FakeDeviceCollection&, FakeSession&)> script;
    };
    // The explicit MethodScript& return type is required: without it the lambdas would return a
    // copy, and the failure would not be set on the fake.
    const Case cases[] = {
        {"endpoint Item", [](auto&, auto& c, auto&) -> MethodScript& { return c.item_at[0]; }},
        {"endpoint Activate", [](auto& o, auto&, auto&) -> MethodScript& { return o.device.activate; }},
        {"GetSessionEnumerator", [](auto& o, auto&, auto&) -> MethodScript& { return o.manager.get_session_enumerator; }},
        {"session count", [](auto& o, auto&, auto&) -> MethodScript& { return o.sessions.get_count; }},
        {"GetSession", [](auto& o, auto&, auto&) -> MethodScript& { return o.sessions.get_session_at[0]; }},
        {"GetProcessId", [](auto&, auto&, auto& s) -> MethodScript& { return s.get_process_id; }},
        {"instance id", [](auto&, auto&, auto& s) -> MethodScript& { return s.get_instance_id; }},
        {"display name", [](auto&, auto&, auto& s) -> MethodScript& { return s.get_display_name; }},
        {"state", [](auto&, auto&, auto& s) -> MethodScript& { return s.get_state; }},
        {"volume", [](auto&, auto&, auto& s) -> MethodScript& { return s.get_master_volume; }},
        {"mute", [](auto&, auto&, auto& s) -> MethodScript& { return s.get_mute; }},
    };
    ScopedFakeProcesses processes({}, kOwnPid);
    SetUpEnumerator();
    constexpr HRESULT kLater = AUDCLNT_E_DEVICE_INVALIDATED;
    // Clears the thread's error information first, so that own_form is the text produced by the
    // code alone and can serve as the reference in every case.
    SetErrorInfo(0, nullptr);
    const std::string own_form = windows_error_text(kLater);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSession subject("subject", 20, u"x");
        FakeOutput out("endpoint", {&subject});
        collection.devices = {&out.device};
        collection.item_at.clear();
        MethodScript& script = c.script(out, collection, subject);
        script.fail(E_FAIL);
        script.leave_error_info_on_failure(L"stale description");
        // The duck worker's road: the listing, then a failure it reports.
        {
            // The inner block releases the listed sessions before the text is compared. The
            // listing has to succeed, since each of these failures is one it passes over.
            Result<std::vector<AudioSession>> listed = list_audio_sessions();
            ASSERT_TRUE(listed.has_value());
        }
        EXPECT_EQ(windows_error_text(kLater), own_form);
        // The host's road: ka_apps returns with no error information left.
        take(ka_apps());
        IErrorInfo* left = nullptr;
        // S_FALSE means the thread holds no error object. Had one been left, this call would also
        // remove it from the thread, so one failing case does not spoil the next.
        EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);
        // GetErrorInfo passes a reference to the caller, so an object found here has to be
        // released.
        if (left) left->Release();
        EXPECT_EQ(ledger.check(), "");
        collection.devices.clear();
    }
    collection.item_at.clear();
}

}  // namespace
