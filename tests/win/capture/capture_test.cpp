// ka_open_capture and the capture loop on fake endpoints and a fake engine.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_audio_client.h"
#include "fakes/fake_devices.h"
#include "fakes/fake_endpoints.h"
#include "fixtures/eventually.h"
#include "fixtures/windows_error_checks.h"
#include "exports/kelo_audio.h"
#include "errors/last_error.h"

namespace {

using namespace std::chrono_literals;

// The endpoints of a device capture stream: an output, recorded by loopback,
// and an input, each with its own client.
struct World {
    // Owns the fakes that the references below point to. It has to stay the first member: members
    // are initialised in the order of their declaration, and the others are bound through it.
    FakeEndpoints endpoints{{{u"{out}", eRender, u"Speakers"}, {u"{in}", eCapture, u"Microphone"}}};
    FakeAudioClient& client = endpoints.input_client();
    FakeAudioClient& loopback_client = endpoints.output_client();
    FakeDevice& output = endpoints.output();
    FakeDevice& input = endpoints.input();
    FakeDeviceEnumerator& enumerator = endpoints.enumerator;
    ScopedFakeEnumerator& scope = endpoints.scope;
};

// A counting ramp, one value per frame, so that order, gaps and duplicates show.
struct Ramp {
    std::atomic<bool> enabled{true};
    // Counts the samples handed out so far, so the newest value is next - 1. The tests compare
    // against it.
    std::atomic<uint32_t> next{0};
    FakeAudioClient::PeriodHook hook(UINT32 frames_per_packet = 0) {
        return [this, frames_per_packet](FakeAudioClient& client, UINT32 period_frames) {
            if (!enabled) return;
            // Zero means one period's worth of frames, which runs in real time. A larger number
            // floods the queue.
            const UINT32 frames = frames_per_packet ? frames_per_packet : period_frames;
            std::vector<float> samples(frames);
            // The wrap at 1000000 keeps the values far below 2^24, up to which a float holds whole
            // numbers exactly. Neighbouring values therefore always differ.
            for (float& s : samples) s = static_cast<float>(next++ % 1000000);
            client.capture.push_samples(samples);
        };
    }
};

// Takes what is queued at one moment. A failed read yields an empty vector, so callers that must
// tell failure from silence use ka_read themselves.
std::vector<float> read_all(StreamHandle* stream) {
    // The extra 48000 samples, one second, leave room for what the worker appends between asking
    // for the length and reading.
    std::vector<float> out(ka_queued(stream) + 48000);
    const intptr_t n = ka_read(stream, out.data(), out.size());
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

class Capture : public ::testing::Test {
protected:
    // Runs after the test body's locals are gone. The ledger is a member and still alive, so
    // references held by a test's World must have come back by now.
    void TearDown() override { EXPECT_EQ(ledger.check(), ""); }
    FakeLedger ledger;
};

// Covers the opening from the enumerator to Start. Wherever it breaks off, the caller gets null, a
// text with that step's context and code, and no references left behind.
TEST_F(Capture, EveryStartFailureGivesItsContextAndLeaksNothing) {
    struct Case {
        const char* what;
        const char* id;
        int32_t loopback;
        std::function<void(World&)> script;
        const char* context;
        HRESULT hr;
    };
    // An empty id asks for the default endpoint, an id in braces names one. Rows that succeed
    // without an object expect S_OK: the call did not fail, yet the opening must, and the code is
    // reported as it came.
    const Case cases[] = {
        {"enumerator", "", 0, [](World& w) { w.scope.creation.fail(E_OUTOFMEMORY); }, "enumerar dispositivos",
         E_OUTOFMEMORY},
        {"unknown id", "{nobody}", 0, [](World&) {}, "dispositivo não encontrado", kFakeNotFound},
        {"no default input", "", 0, [](World& w) { w.enumerator.set_default(eCapture, nullptr); },
         "dispositivo padrão", kFakeNotFound},
        {"no default output", "", 1, [](World& w) { w.enumerator.get_default_audio_endpoint.fail(E_FAIL); },
         "dispositivo padrão", E_FAIL},
        {"activation", "{in}", 0, [](World& w) { w.input.activate.fail(AUDCLNT_E_DEVICE_INVALIDATED); },
         "abrir captura", AUDCLNT_E_DEVICE_INVALIDATED},
        {"activation without client", "", 1, [](World& w) { w.output.activate.succeed_without_object(); },
         "abrir captura", S_OK},
        {"initialisation", "{in}", 0, [](World& w) { w.client.initialize.fail(AUDCLNT_E_UNSUPPORTED_FORMAT); },
         "iniciar captura", AUDCLNT_E_UNSUPPORTED_FORMAT},
        {"event", "{in}", 0, [](World& w) { w.client.set_event_handle.fail(E_HANDLE); }, "evento de captura",
         E_HANDLE},
        {"service", "{out}", 0, [](World& w) { w.loopback_client.get_service.fail(AUDCLNT_E_WRONG_ENDPOINT_TYPE); },
         "cliente de captura", AUDCLNT_E_WRONG_ENDPOINT_TYPE},
        {"service without object", "{in}", 0, [](World& w) { w.client.get_service.succeed_without_object(); },
         "cliente de captura", S_OK},
        {"start", "{in}", 0, [](World& w) { w.client.start.fail(AUDCLNT_E_DEVICE_IN_USE); }, "iniciar captura",
         AUDCLNT_E_DEVICE_IN_USE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The World lives in its own block, so that its destruction comes before the row's
            // ledger check.
            World world;
            c.script(world);
            // Clears the previous row's text. Several rows share a context, and a leftover could
            // otherwise pass for this row's error.
            set_last_error("");
            EXPECT_EQ(ka_open_capture(c.id, c.loopback), nullptr);
            expect_windows_error(last_error_text(), c.context, c.hr);
            // No row gets as far as a successful Start, so neither client may see a Stop.
            EXPECT_EQ(world.client.stop.calls(), 0);
            EXPECT_EQ(world.loopback_client.stop.calls(), 0);
        }
        EXPECT_EQ(ledger.check(), "");
    }
}

// A named endpoint is recorded according to its own direction, whatever the loopback argument
// says. The argument matters when there is no id, where it selects which default endpoint to ask
// for.
TEST_F(Capture, TheEndpointsOwnFlowDecidesLoopback) {
    struct Case {
        const char* id;
        int32_t loopback;
        // eAll marks the rows that name an endpoint, for which the default must not be requested
        // at all.
        EDataFlow default_flow;  // asked of GetDefaultAudioEndpoint, if at all
        bool expect_loopback;
    };
    // A null id acts like an empty one, and a loopback value other than 0 means loopback, -3
    // included. "{out}" with 0 still records by loopback, and "{in}" with 1 does not.
    const Case cases[] = {
        {"", 1, eRender, true},  {"", 0, eCapture, false}, {nullptr, -3, eRender, true},
        {"{out}", 0, eAll, true}, {"{in}", 1, eAll, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.id ? c.id : "null") << " loopback " << c.loopback);
        World world;
        StreamHandle* stream = ka_open_capture(c.id, c.loopback);
        ASSERT_NE(stream, nullptr) << last_error_text();
        // Closing straight away is enough, since the fake keeps the arguments of Initialize for
        // the checks below.
        ka_close(stream);
        FakeAudioClient& client = c.expect_loopback ? world.loopback_client : world.client;
        const auto init = client.initialization();
        ASSERT_TRUE(init);
        EXPECT_EQ((init->flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0, c.expect_loopback);
        // 200000 units of 100 ns are 20 ms.
        EXPECT_EQ(init->buffer_duration, 200000);
        // One channel is requested here, so a frame is a single float in the packets these tests
        // push.
        EXPECT_TRUE(is_float_48k(init->format, 1));
        const auto requests = world.enumerator.default_requests();
        if (c.default_flow == eAll) {
            EXPECT_TRUE(requests.empty());
        } else {
            // Fatal, because the next line reads the first request. Exactly one also rules out a
            // second lookup with the other direction.
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].flow, c.default_flow);
        }
        // The stop path stops the client before releasing it.
        EXPECT_EQ(client.stop.calls(), 1);
        EXPECT_FALSE(client.running());
    }
}

// The capture worker gives the endpoint back right after activation; the
// client is initialised and runs without it. Its Stop is noted in the
// ledger's log, among the releases.
class EndpointCountingClient : public FakeAudioClient {
public:
    FakeDevice* endpoint = nullptr;
    // Starts at -1, which is no possible count, so a later 0 proves that Initialize ran and found
    // the endpoint released.
    std::atomic<long> endpoint_references_at_initialize{-1};

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE share_mode, DWORD flags, REFERENCE_TIME buffer_duration,
                                         REFERENCE_TIME periodicity, const WAVEFORMATEX* format,
                                         LPCGUID session) override {
        // Sampled before the call is passed on, so the count is the one at the moment the worker
        // begins to initialise the client.
        endpoint_references_at_initialize = endpoint->references();
        return FakeAudioClient::Initialize(share_mode, flags, buffer_duration, periodicity, format, session);
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        // Noted ahead of the real Stop, so the entry precedes the releases that follow it in the
        // log.
        FakeLedger::current()->note("Stop");
        return FakeAudioClient::Stop();
    }
};

// The log's entries from position `from` on that are about these names.
std::vector<std::string> events_about(const FakeLedger& ledger, size_t from, const std::vector<std::string>& names) {
    std::vector<std::string> out;
    // Works on one copy of the log, so entries added meanwhile cannot disturb the loop.
    const std::vector<std::string> events = ledger.events();
    for (size_t i = from; i < events.size(); ++i) {
        for (const std::string& name : names) {
            // Matches whole entries and keeps repeats, so a second Stop or a second release would
            // make the result differ from the expected order.
            if (events[i] == name) out.push_back(events[i]);
        }
    }
    return out;
}

// On stop: the client is stopped, then the capture service goes, then the client.
TEST_F(Capture, TheEndpointGoesRightAfterActivationTheRestInOrderOnStop) {
    struct Case {
        const char* id;
        int32_t loopback;
        bool output;
    };
    // Named and default endpoints in both directions, since the release order must not depend on
    // how the endpoint was found.
    const Case cases[] = {{"{in}", 0, false}, {"", 0, false}, {"{out}", 0, true}, {"", 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.id << " loopback " << c.loopback);
        World world;
        EndpointCountingClient client;
        FakeDevice& endpoint = c.output ? world.output : world.input;
        client.endpoint = &endpoint;
        client.endpoint_flow = c.output ? eRender : eCapture;
        // Replaces the client that World had set up, so the activation hands out the counting one.
        endpoint.set_activation(__uuidof(IAudioClient), static_cast<IAudioClient*>(&client));
        StreamHandle* stream = ka_open_capture(c.id, c.loopback);
        ASSERT_NE(stream, nullptr) << last_error_text();
        // The opening has returned and the stream is running, yet nobody refers to the endpoint
        // any more.
        EXPECT_EQ(endpoint.references(), 0);
        // Marks the place in the log where closing begins. Entries from the opening are left out
        // of the comparison.
        const size_t before_close = ledger.events().size();
        ka_close(stream);
        EXPECT_EQ(client.endpoint_references_at_initialize.load(), 0);
        const std::vector<std::string> order = {"Stop", "released capture service of audio client",
                                                "released audio client"};
        EXPECT_EQ(events_about(ledger, before_close, order), order);
    }
}

// Since the ramp starts at 0 and grows by one for each frame, sample i must have the value i. A
// lost, repeated or swapped packet breaks this, and so does a zero put in between.
TEST_F(Capture, DeliveredPacketsArriveInOrderWithoutInsertedSilence) {
    Ramp ramp;
    World world;
    world.client.run_engine(10ms, ramp.hook());
    StreamHandle* stream = ka_open_capture("{in}", 0);
    ASSERT_NE(stream, nullptr) << last_error_text();
    std::vector<float> got;
    // Reads again and again while the engine runs, so joins between reads are checked too. 48000
    // samples are one second, about 100 packets.
    ASSERT_TRUE(eventually([&] {
        std::vector<float> more = read_all(stream);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= 48000;
    }));
    ka_close(stream);
    // Compares after the stream is closed and stops at the first mismatch, where all later samples
    // would differ as well.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<float>(i)) << i;
    EXPECT_EQ(world.client.capture.misuse_count(), 0);
    // One period of 10 ms at 48 kHz is 480 frames, and each packet has to be released with its
    // full length.
    for (UINT32 frames : world.client.capture.released_frames()) EXPECT_EQ(frames, 480u);
}

// Only AUDCLNT_BUFFERFLAGS_SILENT makes a packet silence, of its length; a
// discontinuity or a time-stamp error still delivers the packet's data.
TEST_F(Capture, OnlyTheSilentFlagTurnsAPacketIntoZerosOfItsLength) {
    struct Packet {
        DWORD flags;
        UINT32 frames;
        float value;  // of every sample; ignored for a silent packet
    };
    // The lengths and the neighbouring values differ, so a packet that is dropped, cut short or
    // wrongly silenced moves or changes what follows. Together they make 683 samples.
    const Packet packets[] = {
        {0, 100, 0.5f},
        {AUDCLNT_BUFFERFLAGS_SILENT, 333, 0.0f},
        {AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 70, 0.25f},
        {AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR, 60, -0.75f},
        {AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY | AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR, 40, 0.125f},
        {AUDCLNT_BUFFERFLAGS_SILENT | AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY, 30, 0.0f},
        {0, 50, -0.5f},
    };
    const size_t count = std::size(packets);
    std::atomic<size_t> period{0};
    World world;
    world.client.run_engine(10ms, [&](FakeAudioClient& client, UINT32) {
        // One packet for each period, and nothing once the table is used up.
        const size_t n = period++;
        if (n >= count) return;
        const Packet& p = packets[n];
        if (p.flags & AUDCLNT_BUFFERFLAGS_SILENT) {
            // Not zeros: a silent packet's bytes must not be read.
            client.capture.push_packet({std::vector<uint8_t>(p.frames * 4, 0x7f), p.frames, p.flags, {}});
        } else {
            client.capture.push_samples(std::vector<float>(p.frames, p.value), p.flags);
        }
    });
    StreamHandle* stream = ka_open_capture("{in}", 0);
    ASSERT_NE(stream, nullptr) << last_error_text();
    // Waits for all seven releases, the silent packets included, as those must be given back with
    // their length too.
    ASSERT_TRUE(eventually([&] { return world.client.capture.released_frames().size() == count; }));
    // Read before any silence fill could follow (more than 80 ms later).
    std::vector<float> got = read_all(stream);
    ka_close(stream);
    std::vector<float> expected;
    // Appends p.frames copies of p.value. The table gives silent packets the value 0.0, so they
    // need no case of their own.
    for (const Packet& p : packets) expected.resize(expected.size() + p.frames, p.value);
    // The read may hold more than the packets if silence followed, so the length is checked as a
    // minimum and the rest cut off before comparing.
    ASSERT_GE(got.size(), expected.size());
    got.resize(expected.size());
    EXPECT_EQ(got, expected);
}

// The second period announces 480 frames but yields none. The loop must neither release that
// packet nor end the stream, and the packet after it must still arrive.
TEST_F(Capture, AnEmptyPacketIsNotReleased) {
    std::atomic<int> period{0};
    World world;
    world.client.run_engine(10ms, [&](FakeAudioClient& client, UINT32) {
        const int n = period++;
        if (n == 0) client.capture.push_samples({1.0f, 2.0f, 3.0f});
        if (n == 1) client.capture.push_packet({{}, 0, 0, 480});  // announced, then empty
        if (n == 2) client.capture.push_samples({4.0f, 5.0f});
    });
    StreamHandle* stream = ka_open_capture("{in}", 0);
    ASSERT_NE(stream, nullptr) << last_error_text();
    // Three packets are pushed but two releases are awaited, because the empty one must not be
    // given back.
    ASSERT_TRUE(eventually([&] { return world.client.capture.released_frames().size() == 2; }));
    std::vector<float> got = read_all(stream);
    float probe;
    // A read of no samples asks for the stream's state alone. A negative result would mean that
    // the empty packet was taken for a failure.
    EXPECT_GE(ka_read(stream, &probe, 0), 0) << last_error_text();
    ka_close(stream);
    ASSERT_GE(got.size(), 5u);
    got.resize(5);
    EXPECT_EQ(got, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f, 5.0f}));
    // The lengths 3 and 2 show that the releases belong to the packets with data. A release of 0
    // frames would appear between them.
    EXPECT_EQ(world.client.capture.released_frames(), (std::vector<UINT32>{3, 2}));
    EXPECT_EQ(world.client.capture.misuse_count(), 0);
}

// Watches the queue at the top of every drain: the growth between two
// looks is what one iteration appended.
struct QueueWatch {
    // Null until the test has the handle, because the worker can already be draining while the
    // stream is being opened. Looks before that are counted but record no length.
    std::atomic<StreamHandle*> stream{nullptr};
    std::mutex lock;
    std::vector<size_t> lengths;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::atomic<int> calls{0};
    // The number of the call that is to sleep. -1 matches no call, as counting starts at 0.
    std::atomic<int> stall_at{-1};
    void look() {
        // Sleeping inside the hook holds up the capture loop itself, so 1.5 s pass for the loop
        // without a chance to add silence.
        if (calls++ == stall_at) std::this_thread::sleep_for(1500ms);
        StreamHandle* s = stream.load();
        if (s == nullptr) return;
        std::lock_guard guard(lock);
        lengths.push_back(ka_queued(s));
        times.push_back(std::chrono::steady_clock::now());
    }
};

// A loopback stream receives no packets while nothing plays, so the loop has to fill in silence by
// elapsed time. Two limits are tested: no fill before more than 80 ms have passed, and none longer
// than one second.
TEST_F(Capture, AnOutputThatPlaysNothingGetsSilenceForTheElapsedTime) {
    QueueWatch watch;
    World world;
    world.loopback_client.run_engine(10ms);  // signals, never delivers
    world.loopback_client.capture.before_next_packet_size = [&] { watch.look(); };
    // Set before the opening, since the loop begins to count its looks at once. The 41st look is
    // the one that stalls.
    watch.stall_at = 40;
    StreamHandle* stream = ka_open_capture("", 1);
    ASSERT_NE(stream, nullptr) << last_error_text();
    watch.stream = stream;
    const auto started = std::chrono::steady_clock::now();
    // Going past 70 looks leaves room for normal fills on both sides of the stall.
    ASSERT_TRUE(eventually([&] { return watch.calls > 70; }, 10000ms));
    // Length and time are taken next to each other, as they are compared below.
    const size_t total = ka_queued(stream);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::vector<size_t> lengths;
    {
        std::lock_guard guard(watch.lock);
        // Copied under the lock, because the worker goes on adding looks until the stream is
        // closed.
        lengths = watch.lengths;
    }
    std::vector<float> samples = read_all(stream);
    ka_close(stream);

    int fills = 0;
    bool capped_fill = false;
    for (size_t i = 1; i < lengths.size(); ++i) {
        // The queue is not read while these looks are taken, so it can only grow and the
        // difference cannot wrap below zero.
        const size_t fill = lengths[i] - lengths[i - 1];
        if (fill == 0) continue;
        ++fills;
        // 80 ms at 48 kHz are 3840 samples, the least a fill for more than that time can hold.
        EXPECT_GE(fill, 3840u) << "a fill after no more than 80 ms, at look " << i;
        EXPECT_LE(fill, 48000u);
        // The stall is worth 1.5 s × 48000 = 72000 samples, which the limit cuts to 48000. An
        // ordinary fill stays well below that.
        if (fill == 48000) capped_fill = true;
    }
    EXPECT_GE(fills, 5);
    EXPECT_TRUE(capped_fill) << "the 1.5 s stall must give one fill of exactly 48000";
    // Real time minus the half second the cap cut off, give or take a fill.
    EXPECT_NEAR(static_cast<double>(total), (elapsed - 0.5) * 48000.0, 0.15 * 48000.0);
    for (float s : samples) ASSERT_EQ(s, 0.0f);
    ASSERT_TRUE(world.loopback_client.initialization());
    EXPECT_TRUE(world.loopback_client.initialization()->flags & AUDCLNT_STREAMFLAGS_LOOPBACK);
}

// Data in two turns of every three, none in the third: the gap since the
// last conversion is one 20 ms wait, never the 80 ms that earn silence,
// because every conversion restarts the silence clock.
TEST_F(Capture, EveryConversionRestartsTheSilenceClock) {
    // The frames of a 10 ms packet at 48 kHz.
    constexpr UINT32 kFrames = 480;
    std::atomic<bool> delivering{true};
    std::atomic<int> turns{0};
    std::atomic<uint32_t> next{0};
    bool closing_call = false;  // the drain's last GetNextPacketSize of a turn with data
    World world;                // no engine: every wait runs out its 20 ms
    world.client.capture.before_next_packet_size = [&] {
        // A turn with data makes the loop ask twice: once to find the packet, and once more to
        // learn that nothing follows. The second question must not count as a turn, or the pattern
        // of two and one would shift.
        if (closing_call) {
            closing_call = false;
            return;
        }
        const int turn = turns++;
        // Turns 0 and 1 deliver, turn 2 does not, turns 3 and 4 deliver again, and so on.
        if (!delivering || turn % 3 == 2) return;
        std::vector<float> samples(kFrames);
        for (float& sample : samples) sample = static_cast<float>(next++);
        world.client.capture.push_samples(samples);
        closing_call = true;
    };
    StreamHandle* stream = ka_open_capture("{in}", 0);
    ASSERT_NE(stream, nullptr) << last_error_text();
    std::vector<float> got;
    // More than 60 turns with waits of 20 ms last over a second. A silence clock that was not
    // restarted would pass 80 ms many times in that span.
    ASSERT_TRUE(eventually([&] {
        std::vector<float> more = read_all(stream);
        got.insert(got.end(), more.begin(), more.end());
        return turns > 60;  // past a second of turns
    }));
    delivering = false;
    // Waits until the last packet has been taken, so the read below can complete the sequence.
    ASSERT_TRUE(eventually([&] { return world.client.capture.pending_packets() == 0; }));
    std::vector<float> more = read_all(stream);
    got.insert(got.end(), more.begin(), more.end());
    ka_close(stream);
    // Silence may follow once the deliveries stop; none may come before.
    const uint32_t delivered = next;
    ASSERT_GE(got.size(), delivered);
    // Any zero inserted between deliveries would move the samples after it away from their index.
    for (uint32_t i = 0; i < delivered; ++i) ASSERT_EQ(got[i], static_cast<float>(i)) << i;
}

// When the reader falls behind, the queue drops its oldest samples. 480000 samples are ten seconds
// at 48 kHz.
TEST_F(Capture, TheQueueKeepsTheNewest480000Samples) {
    Ramp ramp;
    World world;
    // 24000 samples every 10 ms instead of 480, so the queue overflows within a fraction of a
    // second.
    world.client.run_engine(10ms, ramp.hook(24000));  // fifty times real time
    StreamHandle* stream = ka_open_capture("{in}", 0);
    ASSERT_NE(stream, nullptr) << last_error_text();
    size_t longest = 0;
    ASSERT_TRUE(eventually([&] {
        longest = std::max(longest, ka_queued(stream));
        // 800000 is well past the queue's limit, so samples must have been dropped, and still
        // 200000 short of the ramp's wrap, which would break the comparison of neighbours.
        return ramp.next > 800000;
    }));
    // The ramp is stopped before the read, so that the newest value stays fixed while the results
    // are compared.
    ramp.enabled = false;
    ASSERT_TRUE(eventually([&] { return world.client.capture.pending_packets() == 0; }));
    // An empty packet list shows that the last packet was taken, not yet that it is in the queue.
    // The pause gives the loop time to finish it.
    std::this_thread::sleep_for(30ms);
    // Larger than the queue's limit, so a result of exactly 480000 comes from the queue and not
    // from the size of this buffer.
    std::vector<float> got(600000);
    const intptr_t n = ka_read(stream, got.data(), got.size());
    ka_close(stream);
    EXPECT_LE(longest, 480000u);
    ASSERT_EQ(n, 480000);
    got.resize(480000);
    // Silence may follow once the packets stop; the ramp before it must be the newest.
    size_t end = got.size();
    while (end > 0 && got[end - 1] == 0.0f) --end;
    // Keeps the check meaningful: at most 79999 zeros may follow the ramp, or too little of it
    // would be left to compare.
    ASSERT_GT(end, 400000u);
    // The last value handed out must be the last one in the queue, which shows that the oldest
    // samples were dropped and not the newest.
    EXPECT_EQ(got[end - 1], static_cast<float>(ramp.next - 1));
    // Steps of exactly one mean that the dropped samples all came off the front, with no hole
    // further in.
    for (size_t i = 1; i < end; ++i) ASSERT_EQ(got[i], got[i - 1] + 1.0f) << i;
}

// A failure in the running loop reaches the reader through ka_read, whichever call it came from.
// The text has one context for all of them and the code of the call that failed.
TEST_F(Capture, AFailingEngineCallEndsTheStreamWithDispositivoRemovido) {
    struct Case {
        const char* what;
        std::function<void(FakeAudioCaptureClient&)> script;
        // The default suits the rows in which a call fails. The last row overrides it with S_OK,
        // since its call succeeds and merely brings no data.
        HRESULT code = AUDCLNT_E_DEVICE_INVALIDATED;
    };
    const Case cases[] = {
        {"packet size", [](auto& c) { c.get_next_packet_size.fail_after(5, AUDCLNT_E_DEVICE_INVALIDATED); }},
        {"packet read", [](auto& c) { c.get_buffer.fail_after(3, AUDCLNT_E_DEVICE_INVALIDATED); }},
        {"packet release", [](auto& c) { c.release_buffer.fail_after(3, AUDCLNT_E_DEVICE_INVALIDATED); }},
        // A read that succeeds without a buffer is a failure too.
        {"packet without data", [](auto& c) { c.get_buffer.fail_after(2, S_OK); }, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            Ramp ramp;
            World world;
            world.client.run_engine(10ms, ramp.hook());
            c.script(world.client.capture);
            StreamHandle* stream = ka_open_capture("{in}", 0);
            ASSERT_NE(stream, nullptr) << last_error_text();
            std::vector<float> buffer(96000);
            // Samples queued before the failure may be read first, so the loop goes on until the
            // result turns negative.
            ASSERT_TRUE(eventually([&] { return ka_read(stream, buffer.data(), buffer.size()) < 0; }));
            expect_windows_error(last_error_text(), "dispositivo removido", c.code);
            // Failed for good, while the queue still counts.
            set_last_error("");
            // The text was cleared just before, so this read must set it again. Asking for no
            // samples still gives -1, which shows that the failure is kept and not reported just
            // once.
            EXPECT_EQ(ka_read(stream, buffer.data(), 0), -1);
            expect_windows_error(last_error_text(), "dispositivo removido", c.code);
            ka_close(stream);
            // After a failure the client is released without a Stop, unlike a normal close, which
            // stops it once.
            EXPECT_EQ(world.client.stop.calls(), 0);
        }
        // Checked after the row's World is gone, so an early end of the loop must have given back
        // its references as well.
        EXPECT_EQ(ledger.check(), "");
    }
}

}  // namespace
