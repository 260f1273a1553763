// A session the target opens while ducked, reported by the session manager
// (IAudioSessionNotification): lowered by a pass at once, with its entry on
// record first; and the registrations, which live on the worker's thread
// from its first pass to ka_unduck.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "duck_world.h"
#include "ducking/ducking_win.h"
#include "ducking/session_created_watch_win.h"
#include "fakes/fake_session_notifications.h"
#include "windows/com_thread_win.h"
#include "exports/kelo_audio.h"

namespace {

using namespace std::chrono_literals;
using Delivery = FakeNotifyingSessionManager::Delivery;

constexpr float kLevel = 0.2f;
// Passes this far apart never come while a test waits (eventually() gives
// up after 5 s): whatever is lowered sooner was lowered on a report, which
// must end the whole wait, not one of its steps.
constexpr DuckTiming kReportsOnly{50s, 2};
// Passes every 100 ms: the polling that stays where nothing is reported.
constexpr DuckTiming kPolling{50ms, 2};

using Ducked = std::unique_ptr<DuckHandle, decltype(&ka_unduck)>;

std::string utf8(const std::u16string& text) { return narrow_path(std::wstring(text.begin(), text.end())); }

using ReportingOutput = FakeReportingOutput;

class SessionReports : public ::testing::Test {
protected:
    FakeLedger ledger;
    FakeSession target{"target", kTarget, u"{0.0.0.00000000}.{a}|app.exe%b{1}"};
    FakeSession host{"host", kHost, u"host"};
    FakeSession other{"other", kOther, u"other"};
    FakeSession second_stream{"second stream", kTargetChild, u"{0.0.0.00000000}.{a}|app.exe%b{2}"};
    ReportingOutput output_a{u"{a}", {&target, &host}};
    ReportingOutput output_b{u"{b}", {&other}};
    ReportingOutput output_c{u"{c}", {}};
    FakeChangingCollection outputs{"outputs", {&output_a.device, &output_b.device}};
    FakeDeviceEnumerator enumerator;
    std::optional<ScopedFakeEnumerator> scoped_enumerator;
    std::optional<ScopedFakeProcesses> processes;
    std::string folder;
    std::string path;

    std::vector<ReportingOutput*> all_outputs() { return {&output_a, &output_b, &output_c}; }

    void SetUp() override {
        enumerator.outputs = &outputs;
        target.set_volume(0.8f);
        second_stream.set_volume(0.65f);
        other.set_volume(0.4f);
        scoped_enumerator.emplace(&enumerator);
        processes.emplace(duck_processes(), kHost);
        folder = scratch_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        path = folder + "\\state.json";
    }

    void TearDown() override {
        for (ReportingOutput* output : all_outputs()) output->finish_reports();
        processes.reset();
        scoped_enumerator.reset();
        remove_tree(folder);
        EXPECT_EQ(ledger.check(), "");
    }

    Ducked duck(DuckTiming timing) { return Ducked(start_ducking(kTarget, kLevel, path, timing), &ka_unduck); }

    std::optional<SavedVolumes> state_file() {
        const auto bytes = read_file(path);
        if (!bytes) return std::nullopt;
        return parse_state_file(*bytes);
    }

    bool in_file(const FakeSession& session) {
        const auto file = state_file();
        return file && file->contains(utf8(session.instance_id));
    }

    // Waits until the first pass has lowered the target: every output listed
    // so far has been offered its registration by then.
    bool first_pass_done() { return eventually([&] { return target.volume() == kLevel && in_file(target); }); }

    // The second stream starts on output a and the manager says so.
    void open_second_stream(Delivery how) {
        output_a.set_sessions({&target, &host, &second_stream});
        output_a.report_session_created(&second_stream, how, 150ms);
    }
};

TEST_F(SessionReports, ANewSessionReportedOnTheManagersThreadIsLoweredAtOnceWithItsEntryOnRecordFirst) {
    std::optional<bool> on_record_at_set;
    second_stream.before_set = [&](float level) {
        if (level == kLevel && !on_record_at_set) on_record_at_set = in_file(second_stream);
    };
    Ducked handle = duck(kReportsOnly);
    ASSERT_TRUE(first_pass_done());
    const int passes = processes->snapshots_taken();

    open_second_stream(Delivery::own_thread);
    ASSERT_TRUE(eventually([&] { return second_stream.volume() == kLevel; }));
    EXPECT_EQ(processes->snapshots_taken(), passes + 1);
    ASSERT_TRUE(on_record_at_set.has_value());
    EXPECT_TRUE(*on_record_at_set);
    EXPECT_EQ(state_file()->at(utf8(second_stream.instance_id)), 0.65f);
    EXPECT_EQ(output_a.delivered(), 1);
    EXPECT_EQ(output_a.dropped(), 0);

    handle.reset();
    EXPECT_EQ(second_stream.volume(), 0.65f);
    EXPECT_EQ(target.volume(), 0.8f);
    EXPECT_FALSE(file_exists(path));
    // Registered on the worker's thread, and unregistered there before
    // ka_unduck returned.
    for (ReportingOutput* output : {&output_a, &output_b}) {
        EXPECT_EQ(output->registered(), 0u) << output->name();
        const std::vector<DWORD> registering = output->registering_threads();
        ASSERT_EQ(registering.size(), 1u) << output->name();
        EXPECT_NE(registering[0], GetCurrentThreadId());
        EXPECT_EQ(output->unregistering_threads(), registering) << output->name();
    }
}

// The enumerators do not know the new session yet when the report comes:
// the pass that the report starts takes the reported session as a listed one.
TEST_F(SessionReports, ASessionReportedBeforeAnyListingShowsItIsLoweredAtOnce) {
    std::optional<bool> on_record_at_set;
    second_stream.before_set = [&](float level) {
        if (level == kLevel && !on_record_at_set) on_record_at_set = in_file(second_stream);
    };
    Ducked handle = duck(kReportsOnly);
    ASSERT_TRUE(first_pass_done());
    const int passes = processes->snapshots_taken();
    second_stream.listings_missed = 1;
    open_second_stream(Delivery::own_thread);
    ASSERT_TRUE(eventually([&] { return second_stream.volume() == kLevel; }));
    EXPECT_EQ(processes->snapshots_taken(), passes + 1);
    // The one listing since the report went without it.
    EXPECT_EQ(second_stream.listings_missed.load(), 0);
    ASSERT_TRUE(on_record_at_set.has_value());
    EXPECT_TRUE(*on_record_at_set);
    EXPECT_EQ(state_file()->at(utf8(second_stream.instance_id)), 0.65f);
    output_a.finish_reports();
    // Read and released by the pass, on the worker's thread.
    EXPECT_EQ(second_stream.references(), 0);
    handle.reset();
    EXPECT_EQ(second_stream.volume(), 0.65f);
    EXPECT_EQ(target.volume(), 0.8f);
    EXPECT_FALSE(file_exists(path));
}

// A headset that changes profile: its endpoint goes and comes back under the
// same id, between two passes, with a session manager of its own. The old
// registration hears nothing more; the worker registers with the new one.
TEST_F(SessionReports, AnOutputThatGoesAndComesBackUnderItsIdIsRegisteredAgain) {
    Ducked handle = duck(kReportsOnly);
    ASSERT_TRUE(first_pass_done());
    ASSERT_TRUE(eventually([&] { return output_a.registered_now() == 1u; }));
    outputs.set_devices({&output_b.device});
    enumerator.deliver_state_change(output_a.device.id, DEVICE_STATE_NOTPRESENT);
    output_a.replug();
    outputs.set_devices({&output_a.device, &output_b.device});
    enumerator.deliver_state_change(output_a.device.id, DEVICE_STATE_ACTIVE);
    ASSERT_TRUE(eventually([&] { return output_a.registered_now() == 1u && output_a.registered() == 1u; }));
    open_second_stream(Delivery::own_thread);
    ASSERT_TRUE(eventually([&] { return second_stream.volume() == kLevel; }));
    EXPECT_EQ(state_file()->at(utf8(second_stream.instance_id)), 0.65f);
    handle.reset();
    EXPECT_EQ(second_stream.volume(), 0.65f);
    EXPECT_EQ(target.volume(), 0.8f);
    for (ReportingOutput* output : all_outputs()) EXPECT_EQ(output->registered(), 0u) << output->name();
    EXPECT_EQ(enumerator.registered_clients(), 0u);
}

TEST_F(SessionReports, AReportThatComesLateOrTwiceLowersOnceAndSavesTheVolumeBeforeDucking) {
    for (const Delivery how : {Delivery::late, Delivery::twice}) {
        SCOPED_TRACE(how == Delivery::late ? "late" : "twice");
        target.set_volume(0.8f);
        second_stream.set_volume(0.65f);
        output_a.set_sessions({&target, &host});
        const size_t before = second_stream.volume_changes().size();
        Ducked handle = duck(kReportsOnly);
        ASSERT_TRUE(first_pass_done());
        open_second_stream(how);
        ASSERT_TRUE(eventually([&] { return second_stream.volume() == kLevel; }));
        output_a.finish_reports();
        EXPECT_EQ(state_file()->at(utf8(second_stream.instance_id)), 0.65f);
        handle.reset();
        // One lowering, then the stop's restore.
        const auto changes = second_stream.volume_changes();
        ASSERT_EQ(changes.size(), before + 2);
        EXPECT_EQ(changes[before].level, kLevel);
        EXPECT_EQ(changes[before + 1].level, 0.65f);
    }
}

TEST_F(SessionReports, ARefusedRegistrationLeavesThePollingAndIsNotAskedAgain) {
    output_a.register_notification.fail(E_OUTOFMEMORY);
    Ducked handle = duck(kPolling);
    ASSERT_TRUE(first_pass_done());
    open_second_stream(Delivery::here);
    ASSERT_TRUE(eventually([&] { return second_stream.volume() == kLevel; }));
    const int passes = processes->snapshots_taken();
    ASSERT_TRUE(eventually([&] { return processes->snapshots_taken() >= passes + 3; }));
    EXPECT_EQ(output_a.register_notification.calls(), 1);
    EXPECT_EQ(output_a.delivered(), 0);
    // The other output is registered as usual.
    EXPECT_EQ(output_b.registered(), 1u);
    handle.reset();
    EXPECT_EQ(second_stream.volume(), 0.65f);
    EXPECT_EQ(output_b.registered(), 0u);
    EXPECT_TRUE(output_a.unregistering_threads().empty());
}

TEST_F(SessionReports, ARefusedUnregistrationLeavesTheListenerAliveForALaterReport) {
    output_a.unregister_notification.fail(E_OUTOFMEMORY);
    Ducked handle = duck(kReportsOnly);
    ASSERT_TRUE(first_pass_done());
    handle.reset();
    EXPECT_EQ(target.volume(), 0.8f);
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(output_b.registered(), 0u);
    // Still registered as far as the manager knows: a report reaches a
    // listener that must still be there, and touches nothing of the worker.
    ASSERT_EQ(output_a.registered(), 1u);
    output_a.report_session_created(&target, Delivery::here);
    output_a.report_session_created(&target, Delivery::own_thread);
    output_a.finish_reports();
    EXPECT_EQ(output_a.delivered(), 2);
    EXPECT_EQ(target.volume_changes().size(), 2u);
}

TEST_F(SessionReports, AReportWhileTheStopUnregistersChangesNothingAfterTheRestore) {
    output_a.before_unregister = [&] {
        output_a.report_session_created(&second_stream, Delivery::here);
        output_a.report_session_created(&second_stream, Delivery::own_thread);
    };
    Ducked handle = duck(kReportsOnly);
    ASSERT_TRUE(first_pass_done());
    handle.reset();
    output_a.finish_reports();
    EXPECT_GE(output_a.delivered(), 1);
    EXPECT_EQ(target.volume(), 0.8f);
    ASSERT_EQ(target.volume_changes().size(), 2u);
    EXPECT_EQ(target.volume_changes().back().level, 0.8f);
    EXPECT_FALSE(file_exists(path));
}

TEST_F(SessionReports, AnOutputAddedIsRegisteredByTheNextPassAndOneRemovedIsUnregistered) {
    Ducked handle = duck(kPolling);
    ASSERT_TRUE(first_pass_done());
    ASSERT_TRUE(eventually([&] { return output_b.registered() == 1u; }));
    EXPECT_EQ(output_c.registered(), 0u);

    outputs.set_devices({&output_a.device, &output_c.device});
    ASSERT_TRUE(eventually([&] { return output_c.registered() == 1u && output_b.registered() == 0u; }));
    EXPECT_EQ(output_a.registered(), 1u);
    EXPECT_EQ(output_a.register_notification.calls(), 1);

    // Back again: a new registration.
    outputs.set_devices({&output_a.device, &output_b.device, &output_c.device});
    ASSERT_TRUE(eventually([&] { return output_b.registered() == 1u; }));
    EXPECT_EQ(output_b.register_notification.calls(), 2);
    handle.reset();
    for (ReportingOutput* output : all_outputs()) EXPECT_EQ(output->registered(), 0u) << output->name();
}

TEST_F(SessionReports, AListingThatMissesAnOutputUnregistersNothing) {
    Ducked handle = duck(kPolling);
    ASSERT_TRUE(first_pass_done());
    ASSERT_TRUE(eventually([&] { return output_b.registered() == 1u; }));
    // Output b cannot be opened for a while: it may still be there.
    outputs.item_at[1].fail(E_OUTOFMEMORY);
    const int passes = processes->snapshots_taken();
    ASSERT_TRUE(eventually([&] { return processes->snapshots_taken() >= passes + 3; }));
    EXPECT_EQ(output_b.registered(), 1u);
    EXPECT_TRUE(output_b.unregistering_threads().empty());
    handle.reset();
    EXPECT_EQ(output_b.registered(), 0u);
}

// The watch alone, on this thread.
TEST_F(SessionReports, TheWatchCountsTheSessionsRightAfterRegisteringSoThatReportsReachIt) {
    ensure_com_initialized();
    DuckStop stop;
    {
        SessionCreatedWatch watch;
        watch.register_new_outputs();
        EXPECT_EQ(output_a.registered(), 1u);
        EXPECT_EQ(output_b.registered(), 1u);
        // Nothing reported: the wait runs out.
        EXPECT_FALSE(watch.wait(stop, 20ms));
        output_b.report_session_created(&other, Delivery::here);
        EXPECT_EQ(output_b.dropped(), 0);
        EXPECT_TRUE(watch.wait(stop, 10s));
        // One report ends one wait.
        EXPECT_FALSE(watch.wait(stop, 20ms));
        output_a.report_session_created(&target, Delivery::own_thread);
        EXPECT_TRUE(watch.wait(stop, 10s));
        // A stop ends the wait without a report.
        stop.request();
        EXPECT_FALSE(watch.wait(stop, 10s));
        output_a.finish_reports();
    }
    for (ReportingOutput* output : all_outputs()) EXPECT_EQ(output->registered(), 0u) << output->name();
}

}  // namespace
