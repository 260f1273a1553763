// The render worker against fake MMDevice and audio-client objects: every
// failure row with its context, the order objects are given back in, what
// each write carries, and the default-output check.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/eventually.h"
#include "fixtures/render_stream.h"
#include "fixtures/taken_error.h"
#include "fixtures/windows_error_checks.h"
#include "fakes/fake_audio_client.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_com.h"
#include "fakes/fake_devices.h"
#include "fakes/fake_endpoints.h"
#include "exports/kelo_audio.h"
#include "streams/startup.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The audio client notes, when the stream stops and when its last reference
// goes, whether the render service was still held.
class OrderedAudioClient : public FakeAudioClient {
public:
    using FakeAudioClient::FakeAudioClient;
    std::atomic<long> render_references_at_stop{-1};
    std::atomic<long> render_references_at_last_release{-1};

    // Set before the open: runs at the start of Stop, on the worker.
    std::function<void()> before_stop;

    HRESULT STDMETHODCALLTYPE Stop() override {
        if (before_stop) before_stop();
        render_references_at_stop = render.references();
        return FakeAudioClient::Stop();
    }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = FakeAudioClient::Release();
        if (left == 0) render_references_at_last_release = render.references();
        return left;
    }
};

// Whether, in the ledger's log, first's last release came before second's.
bool released_before(const FakeLedger& ledger, const std::string& first, const std::string& second) {
    const std::vector<std::string> events = ledger.events();
    std::optional<size_t> first_at, second_at;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i] == "released " + first) first_at = i;
        if (events[i] == "released " + second) second_at = i;
    }
    return first_at && second_at && *first_at < *second_at;
}

// The fake endpoints, with the output handing out the ordered client.
struct Rig {
    Rig() { output.set_activation(__uuidof(IAudioClient), static_cast<IAudioClient*>(&client)); }
    // Whether the client went before the endpoint that handed it out.
    bool client_released_before_endpoint() const { return released_before(ledger, client.name(), output.name()); }

    FakeLedger ledger;  // first: it sees every fake made after it
    OrderedAudioClient client{"render client"};
    FakeEndpoints endpoints;
    FakeDevice& output = endpoints.output();
    FakeDevice& other_output = endpoints.device(u"{other}");
    FakeDeviceEnumerator& enumerator = endpoints.enumerator;
    ScopedFakeEnumerator& scope = endpoints.scope;
};

// Polls ka_write with no samples until the stream has failed.
std::optional<double> seconds_until_failed(StreamHandle* handle, std::chrono::milliseconds limit) {
    const auto start = Clock::now();
    float none = 0.0f;
    if (!eventually([&] { return ka_write(handle, &none, 0) == -1; }, limit)) return std::nullopt;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A few more turns of the worker's loop, counted through the wait seam: the
// loop's top has read the clock as it stands now at least once.
bool worker_turns(const FakeClock& clock, int turns = 3) {
    const int from = clock.real_waits();
    return eventually([&] { return clock.real_waits() >= from + turns; }, 3000ms);
}

class RenderFakes : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(rig.ledger.check(), ""); }
    // Whether the worker has made exactly count buffer releases within 2 s.
    bool wait_releases(size_t count) {
        eventually([&] { return client.render.releases().size() >= count; }, 2000ms);
        return client.render.releases().size() == count;
    }
    // Whether three more loop turns asked for the free space, found none
    // and wrote nothing (the endpoint buffer is full).
    bool turns_found_no_room() {
        const int asked = client.get_current_padding.calls();
        const bool turned = eventually([&] { return client.get_current_padding.calls() >= asked + 3; }, 2000ms);
        EXPECT_TRUE(turned) << "the worker did not turn";
        EXPECT_TRUE(client.render.releases().empty()) << "a write into a full buffer";
        return turned && client.render.releases().empty();
    }
    Rig rig;
    OrderedAudioClient& client = rig.client;
    FakeDevice& output = rig.output;
    FakeDeviceEnumerator& enumerator = rig.enumerator;
};

// A Stop that does not return, as a client's whose device was disabled under
// it: ka_close gives up after 2 s on the clock of the entry-point table and
// parks the worker, which is joined, and gives back every reference, once
// Stop has returned.
TEST_F(RenderFakes, ACloseWhoseStopHangsReturnsAfterTwoSecondsAndTheWorkerIsJoinedLater) {
    FakeClock clock;
    const HANDLE released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(released, nullptr);
    std::atomic<bool> in_stop{false};
    client.before_stop = [&] {
        in_stop = true;
        WaitForSingleObject(released, INFINITE);
    };
    client.run_engine(10ms);
    StreamHandle* handle = ka_open_render("{out}");
    ASSERT_NE(handle, nullptr) << take_error();
    std::atomic<bool> returned{false};
    std::thread closer([&] {
        ka_close(handle);
        returned = true;
    });
    EXPECT_TRUE(eventually([&] { return in_stop.load(); }, 3000ms));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned.load()) << "the close did not wait for the worker";
    clock.advance(1900ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(returned.load()) << "the close gave up before 2 s";
    clock.advance(200ms);
    const bool came_back = eventually([&] { return returned.load(); }, 3000ms);
    if (!came_back) SetEvent(released);
    closer.join();
    EXPECT_TRUE(came_back) << "the close waited for Stop past 2 s";
    EXPECT_EQ(parked_worker_count(), came_back ? 1u : 0u);
    EXPECT_GT(client.references(), 0) << "the parked worker still holds its client";

    SetEvent(released);
    EXPECT_TRUE(eventually([] { return join_ended_and_count_parked_workers() == 0; }, 3000ms));
    EXPECT_EQ(client.stop.calls(), 1);
    CloseHandle(released);
}

TEST_F(RenderFakes, OpensAsAskedAndReleasesInOrderOnStop) {
    client.run_engine(10ms);
    OpenStream stream("{out}");
    StreamHandle* handle = stream.get();
    ASSERT_NE(handle, nullptr) << take_error();

    const auto init = client.initialization();
    ASSERT_TRUE(init.has_value());
    EXPECT_EQ(init->share_mode, AUDCLNT_SHAREMODE_SHARED);
    EXPECT_EQ(init->flags, AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                               AUDCLNT_STREAMFLAGS_EVENTCALLBACK);
    EXPECT_EQ(init->buffer_duration, 300000);
    EXPECT_EQ(init->periodicity, 0);
    EXPECT_FALSE(init->with_session_guid);
    EXPECT_TRUE(is_float_48k(init->format, 1));
    EXPECT_TRUE(IsEqualIID(output.activated_iid, __uuidof(IAudioClient)));
    EXPECT_EQ(output.activated_context, static_cast<DWORD>(CLSCTX_ALL));
    EXPECT_FALSE(output.activated_with_params);
    EXPECT_TRUE(client.running());
    EXPECT_TRUE(client.has_event());

    std::this_thread::sleep_for(100ms);
    stream.close();
    EXPECT_EQ(client.stop.calls(), 1);
    EXPECT_GT(client.render_references_at_stop.load(), 0) << "Stop comes before the render service goes";
    EXPECT_EQ(client.render_references_at_last_release.load(), 0) << "the render service goes before the client";
    EXPECT_TRUE(rig.client_released_before_endpoint()) << "the client goes before the endpoint";
    EXPECT_EQ(client.render.misuse_count(), 0);
    EXPECT_FALSE(client.render.written().empty()) << "an idle stream still writes silence";
    for (float sample : client.render.written()) ASSERT_EQ(sample, 0.0f);
}

TEST(RenderStartFailures, EveryRowHasItsContextLeaksNothingAndNeverStops) {
    struct Case {
        const char* what;
        std::string id;
        std::function<void(Rig&)> script;
        std::string context;
        std::optional<HRESULT> code;  // nothing: the text is exactly the context
    };
    const Case cases[] = {
        {"enumerator fails", "", [](Rig& r) { r.scope.creation.fail(REGDB_E_CLASSNOTREG); },
         "enumerar dispositivos", static_cast<HRESULT>(0x80040154)},
        {"enumerator without object", "{out}", [](Rig& r) { r.scope.creation.succeed_without_object(); },
         "enumerar dispositivos", static_cast<HRESULT>(0x00000000)},
        {"unknown id", "{nowhere}", [](Rig&) {}, "dispositivo não encontrado", static_cast<HRESULT>(0x80070490)},
        {"no default output", "", [](Rig& r) { r.enumerator.set_default(eRender, nullptr); }, "dispositivo padrão",
         static_cast<HRESULT>(0x80070490)},
        {"activation fails", "{out}", [](Rig& r) { r.output.activate.fail(E_OUTOFMEMORY); }, "abrir saída",
         static_cast<HRESULT>(0x8007000E)},
        {"activation without object", "", [](Rig& r) { r.output.activate.succeed_without_object(); },
         "abrir saída", static_cast<HRESULT>(0x00000000)},
        {"initialisation fails", "{out}", [](Rig& r) { r.client.initialize.fail(AUDCLNT_E_UNSUPPORTED_FORMAT); },
         "iniciar saída", static_cast<HRESULT>(0x88890008)},
        {"input endpoint", "{in}", [](Rig&) {}, "iniciar saída: Cant render to a capture device", std::nullopt},
        {"event registration fails", "{out}", [](Rig& r) { r.client.set_event_handle.fail(E_INVALIDARG); },
         "evento de saída", static_cast<HRESULT>(0x80070057)},
        {"service fails", "{out}", [](Rig& r) { r.client.get_service.fail(AUDCLNT_E_WRONG_ENDPOINT_TYPE); },
         "cliente de saída", static_cast<HRESULT>(0x88890003)},
        {"service without object", "{out}", [](Rig& r) { r.client.get_service.succeed_without_object(); },
         "cliente de saída", static_cast<HRESULT>(0x00000000)},
        {"start fails", "", [](Rig& r) { r.client.start.fail(AUDCLNT_E_DEVICE_INVALIDATED); },
         "iniciar reprodução", static_cast<HRESULT>(0x88890004)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        c.script(rig);
        OpenStream stream(c.id.c_str());
        StreamHandle* handle = stream.get();
        EXPECT_EQ(handle, nullptr);
        stream.close();
        const std::string error = take_error();
        if (!c.code) {
            EXPECT_EQ(error, c.context);
        } else {
            expect_windows_error(error, c.context, *c.code);
        }
        // The output's client, and the input's for the row that opens the input.
        for (FakeAudioClient* client : {static_cast<FakeAudioClient*>(&rig.client), &rig.endpoints.input_client()}) {
            EXPECT_EQ(client->stop.calls(), 0) << "Stop belongs to the stop path only";
            EXPECT_FALSE(client->running());
        }
        EXPECT_EQ(rig.ledger.check(), "");
    }
}

TEST(RenderRunningFailures, EngineFailuresEndTheStreamAsRemovedWithoutStop) {
    struct Case {
        const char* what;
        std::function<void(Rig&)> script;
        HRESULT code;
    };
    const Case cases[] = {
        {"buffer size", [](Rig& r) { r.client.get_buffer_size.fail(AUDCLNT_E_DEVICE_INVALIDATED); }, static_cast<HRESULT>(0x88890004)},
        {"padding", [](Rig& r) { r.client.get_current_padding.fail(AUDCLNT_E_DEVICE_INVALIDATED); }, static_cast<HRESULT>(0x88890004)},
        {"buffer request", [](Rig& r) { r.client.render.get_buffer.fail(AUDCLNT_E_BUFFER_ERROR); }, static_cast<HRESULT>(0x88890018)},
        // A buffer that is not there is not written to.
        {"buffer without memory", [](Rig& r) { r.client.render.get_buffer.succeed_without_object(); }, static_cast<HRESULT>(0x00000000)},
        {"buffer release", [](Rig& r) { r.client.render.release_buffer.fail(AUDCLNT_E_INVALID_SIZE); },
         static_cast<HRESULT>(0x88890009)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.client.run_engine(10ms);
        OpenStream stream("{out}");
        StreamHandle* handle = stream.get();
        ASSERT_NE(handle, nullptr) << take_error();
        std::vector<float> samples(480, 0.25f);
        ASSERT_EQ(ka_write(handle, samples.data(), samples.size()), 0);
        c.script(rig);
        ASSERT_TRUE(seconds_until_failed(handle, 2000ms).has_value());
        const std::string error = take_error();
        expect_windows_error(error, "dispositivo removido", c.code);
        // From then on every write fails the same way and nothing is queued.
        EXPECT_EQ(ka_write(handle, samples.data(), samples.size()), -1);
        EXPECT_EQ(take_error(), error);
        const size_t left = ka_queued(handle);
        std::this_thread::sleep_for(60ms);
        EXPECT_EQ(ka_queued(handle), left) << "a failed stream no longer drains";
        stream.close();
        EXPECT_EQ(rig.client.stop.calls(), 0) << "the error path gives the client back without Stop";
        EXPECT_EQ(rig.client.render_references_at_last_release.load(), 0);
        EXPECT_TRUE(rig.client_released_before_endpoint());
        EXPECT_EQ(rig.client.render.misuse_count(), 0);
        EXPECT_EQ(rig.ledger.check(), "");
    }
}

// With the engine driven by hand, each write is exactly the free space:
// the queued samples first, then zeros; samples written later follow them.
TEST_F(RenderFakes, EachWriteFillsTheFreeSpaceWithSamplesThenSilence) {
    client.buffer_frames = 1440;
    client.set_padding(1440);  // full: nothing is written until the engine plays
    OpenStream stream("{out}");
    StreamHandle* handle = stream.get();
    ASSERT_NE(handle, nullptr) << take_error();

    std::vector<float> first(100), second(10);
    for (size_t i = 0; i < first.size(); ++i) first[i] = 1.0f + static_cast<float>(i);
    for (size_t i = 0; i < second.size(); ++i) second[i] = -1.0f - static_cast<float>(i);
    ASSERT_EQ(ka_write(handle, first.data(), first.size()), 0);
    ASSERT_TRUE(turns_found_no_room());
    EXPECT_EQ(ka_queued(handle), first.size());

    client.tick(480);
    ASSERT_TRUE(wait_releases(1));
    EXPECT_EQ(ka_queued(handle), 0u);
    ASSERT_EQ(ka_write(handle, second.data(), second.size()), 0);
    client.tick(240);
    ASSERT_TRUE(wait_releases(2));

    std::vector<float> expected = first;
    expected.resize(480, 0.0f);
    expected.insert(expected.end(), second.begin(), second.end());
    expected.resize(480 + 240, 0.0f);
    EXPECT_EQ(client.render.written(), expected);
    const auto releases = client.render.releases();
    EXPECT_EQ(releases[0].frames, 480u);
    EXPECT_EQ(releases[1].frames, 240u);
    EXPECT_EQ(releases[0].flags, 0u);
    EXPECT_EQ(releases[1].flags, 0u);
    EXPECT_EQ(client.padding(), 1440u);
    stream.close();
    EXPECT_EQ(client.render.misuse_count(), 0);
}

// ka_clear on a long queue through the render loop: the endpoint gets at
// most the 384 oldest samples, faded out (sample i of 384 scaled by
// 1 - i/384), and zeros after them. The engine is driven by hand, so the
// write after the clear is the first one.
TEST_F(RenderFakes, AfterClearAtMost384FadedSamplesThenZerosReachTheEndpoint) {
    client.buffer_frames = 1440;
    client.set_padding(1440);  // full: nothing is written until the engine plays
    OpenStream stream("{out}");
    StreamHandle* handle = stream.get();
    ASSERT_NE(handle, nullptr) << take_error();

    std::vector<float> samples(10000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = 1.0f + static_cast<float>(i);
    ASSERT_EQ(ka_write(handle, samples.data(), samples.size()), 0);
    ASSERT_TRUE(turns_found_no_room());
    ka_clear(handle);

    client.tick(480);
    ASSERT_TRUE(wait_releases(1));
    client.tick(1440);
    ASSERT_TRUE(wait_releases(2));
    EXPECT_EQ(ka_queued(handle), 0u);

    std::vector<float> expected(480 + 1440, 0.0f);
    for (size_t i = 0; i < 384; ++i) {
        expected[i] = samples[i] * (1.0f - static_cast<float>(i) / 384.0f);
    }
    EXPECT_EQ(client.render.written(), expected);
    stream.close();
    EXPECT_EQ(client.render.misuse_count(), 0);
}

// The fake endpoints send no notification, so the lookup alone finds the new
// default: at the first turn more than 2 s after the start, on the fake clock.
TEST_F(RenderFakes, FollowingStreamEndsWhenTheDefaultChanges) {
    FakeClock clock;
    client.run_engine(10ms);
    OpenStream stream("");
    StreamHandle* handle = stream.get();
    ASSERT_NE(handle, nullptr) << take_error();
    const int created = rig.scope.creation.calls();
    clock.advance(500ms);
    enumerator.set_default(eRender, &rig.other_output);
    clock.advance(1500ms);  // exactly 2 s after the start: not due yet
    ASSERT_TRUE(worker_turns(clock));
    EXPECT_FALSE(has_failed(handle)) << take_error();
    EXPECT_EQ(rig.scope.creation.calls(), created) << "a lookup before 2 s had passed";
    clock.advance(1ms);
    ASSERT_TRUE(seconds_until_failed(handle, 2000ms).has_value()) << "the change went unnoticed";
    EXPECT_EQ(take_error(), "dispositivo padrão trocado");
    stream.close();
    EXPECT_EQ(client.stop.calls(), 0);
}

// Three lookup intervals pass on the fake clock, each with turns after it.
TEST_F(RenderFakes, StreamOnAnExplicitIdNeverLooksAtTheDefault) {
    FakeClock clock;
    client.run_engine(10ms);
    OpenStream stream("{out}");
    StreamHandle* handle = stream.get();  // the current default's own id
    ASSERT_NE(handle, nullptr) << take_error();
    const int created = rig.scope.creation.calls();
    enumerator.set_default(eRender, &rig.other_output);
    for (int interval = 0; interval < 3; ++interval) {
        clock.advance(2001ms);
        ASSERT_TRUE(worker_turns(clock));
    }
    EXPECT_FALSE(has_failed(handle)) << take_error();
    EXPECT_EQ(rig.scope.creation.calls(), created) << "no lookup after the start";
    stream.close();
    EXPECT_EQ(client.stop.calls(), 1);
}

// A default that cannot be looked up, or whose id cannot be read, is no
// change; each check makes a new enumerator, and the next is due more than
// 2 s after it (on the fake clock), not after the start.
TEST_F(RenderFakes, FailingDefaultChecksCountAsNoChange) {
    FakeClock clock;
    client.run_engine(10ms);
    OpenStream stream("");
    StreamHandle* handle = stream.get();
    ASSERT_NE(handle, nullptr) << take_error();
    const int created = rig.scope.creation.calls();
    const int asked = static_cast<int>(enumerator.default_requests().size());

    struct Phase {
        const char* what;
        std::function<void()> script;
    };
    const Phase phases[] = {
        {"no enumerator", [&] { rig.scope.creation.fail(REGDB_E_CLASSNOTREG); }},
        {"no default", [&] {
             rig.scope.creation.succeed();
             enumerator.get_default_audio_endpoint.fail(E_NOTFOUND);
         }},
        {"unreadable default id", [&] {
             enumerator.get_default_audio_endpoint.succeed();
             rig.other_output.get_id.fail(E_OUTOFMEMORY);
             enumerator.set_default(eRender, &rig.other_output);
         }},
    };
    for (const Phase& phase : phases) {
        SCOPED_TRACE(phase.what);
        phase.script();
        const int before = rig.scope.creation.calls();
        clock.advance(2000ms);  // exactly 2 s after the last check: not due yet
        ASSERT_TRUE(worker_turns(clock));
        EXPECT_EQ(rig.scope.creation.calls(), before) << "a check before 2 s had passed";
        clock.advance(1ms);
        ASSERT_TRUE(eventually([&] { return rig.scope.creation.calls() > before; }, 2000ms)) << "no check was made";
        ASSERT_TRUE(worker_turns(clock));  // the check is over
        EXPECT_EQ(rig.scope.creation.calls(), before + 1);
        EXPECT_FALSE(has_failed(handle)) << take_error();
    }
    EXPECT_GT(static_cast<int>(enumerator.default_requests().size()), asked);
    EXPECT_EQ(rig.scope.creation.calls() - created, 3);

    // Once the other default's id reads, it is a change.
    rig.other_output.get_id.succeed();
    clock.advance(2001ms);
    const auto failed = seconds_until_failed(handle, 2000ms);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(take_error(), "dispositivo padrão trocado");
    for (const auto& request : enumerator.default_requests()) {
        EXPECT_EQ(request.flow, eRender);
        EXPECT_EQ(request.role, eConsole);
    }
    stream.close();
}

// A default check whose id read failed passes over that failure: the
// stream's later failure text carries its own description, not that one.
TEST_F(RenderFakes, APassedOverDefaultCheckLendsNoDescriptionToALaterFailure) {
    FakeClock clock;
    client.run_engine(10ms);
    OpenStream stream("");
    StreamHandle* handle = stream.get();
    ASSERT_NE(handle, nullptr) << take_error();
    rig.other_output.get_id.fail(E_OUTOFMEMORY);
    rig.other_output.get_id.leave_error_info_on_failure(L"stale description");
    enumerator.set_default(eRender, &rig.other_output);
    const int asked = static_cast<int>(enumerator.default_requests().size());
    clock.advance(2001ms);
    ASSERT_TRUE(eventually([&] { return static_cast<int>(enumerator.default_requests().size()) > asked; }, 2000ms))
        << "no check was made";
    ASSERT_TRUE(worker_turns(clock, 1));  // the check's id read is over
    client.get_current_padding.fail(AUDCLNT_E_DEVICE_INVALIDATED);
    ASSERT_TRUE(seconds_until_failed(handle, 2000ms).has_value());
    const std::string error = take_error();
    expect_windows_error(error, "dispositivo removido", AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(error.find("stale"), std::string::npos) << error;
}

// An opened endpoint whose id could not be read makes any readable default
// a change at the first check.
TEST(RenderOpenedIdUnreadable, FirstCheckReportsAChange) {
    struct Case {
        const char* what;
        std::function<void(MethodScript&)> script;
    };
    const Case cases[] = {
        {"GetId fails", [](MethodScript& get_id) { get_id.fail(E_OUTOFMEMORY); }},
        {"GetId without text", [](MethodScript& get_id) { get_id.succeed_without_object(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        FakeClock clock;
        rig.client.run_engine(10ms);
        c.script(rig.output.get_id);
        OpenStream stream("");
        StreamHandle* handle = stream.get();
        ASSERT_NE(handle, nullptr) << take_error();
        rig.output.get_id.succeed();  // the same default, now readable
        clock.advance(2000ms);  // at the first check, not before
        ASSERT_TRUE(worker_turns(clock));
        EXPECT_FALSE(has_failed(handle)) << take_error();
        clock.advance(1ms);
        const auto failed = seconds_until_failed(handle, 2000ms);
        ASSERT_TRUE(failed.has_value()) << "the unreadable id went unnoticed";
        EXPECT_EQ(take_error(), "dispositivo padrão trocado");
        stream.close();
        EXPECT_EQ(rig.ledger.check(), "");
    }
}

}  // namespace
