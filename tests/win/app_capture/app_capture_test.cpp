// ka_open_app end to end with the fake activation and a fake stereo client:
// handle, samples through ka_read, every failure row, and a completion that
// arrives after the opener gave up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/activation_win.h"
#include "windows/com_thread_win.h"
#include "fakes/fake_activation.h"
#include "fakes/fake_audio_client.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_com.h"
#include "fixtures/windows_error_checks.h"
#include "fixtures/eventually.h"
#include "late_completion_checks.h"
#include "exports/kelo_audio.h"
#include "streams/startup.h"

namespace {

using namespace std::chrono_literals;

// Drives ka_open_app through a fake activation whose result is a fake audio client, then checks
// what comes out of ka_read and ka_error. Each test scripts the fakes first, opens the stream,
// reads or waits, closes it, and then asks the fakes and the ledger whether references remain.
// That order matters: the handler count and the ledger mean something once the stream is closed or
// its worker has ended. The success tests follow samples to the reader, the failure tests follow
// an HRESULT to the error text, and the time-out test moves a fake clock from a second thread.
std::string last_error_text() {
    char* text = ka_error();
    // The text has to be copied before ka_free, since the caller owns the buffer that ka_error
    // returns.
    std::string copy = text;
    ka_free(text);
    return copy;
}

// Reads until count samples have arrived or the deadline passes.
std::vector<float> read_samples(StreamHandle* handle, size_t count, std::chrono::milliseconds patience) {
    std::vector<float> samples;
    // A read of 0 samples means nothing has arrived yet and polling goes on. A negative read ends
    // the wait early, so the result can be shorter than count and callers must check its size.
    eventually(
        [&] {
            float chunk[4800];
            // The request is capped by what is still missing, so the result never exceeds count.
            // With count 4800 and 4000 samples read, the next request is for 800.
            const intptr_t got = ka_read(handle, chunk, std::min(std::size(chunk), count - samples.size()));
            if (got > 0) samples.insert(samples.end(), chunk, chunk + got);
            return got < 0 || samples.size() >= count;
        },
        patience);
    return samples;
}

// Ends the test only once no given-up worker is left, so that its releases
// have happened before the ledger is checked.
bool late_workers_ended(std::chrono::milliseconds patience) {
    // Each poll also joins the workers that have ended, so a result of 0 means that none is parked
    // any more.
    return eventually([] { return join_ended_and_count_parked_workers() == 0; }, patience);
}

class AppCaptureTest : public ::testing::Test {
protected:
    void SetUp() override { ensure_com_initialized(); }
    FakeLedger ledger;
};

// Averaging is checked with values a float holds exactly, so plain equality works. Both completion
// orders run, because the opener may find the result there already or have to wait for it.
TEST_F(AppCaptureTest, StreamsTheAverageOfEachStereoFrame) {
    using C = FakeActivation::Completion;
    for (C completion : {C::before_return, C::after_delay}) {
        SCOPED_TRACE(completion == C::before_return ? "completed before the wait" : "completed during the wait");
        // A ledger for each row keeps one row's references out of the next row's check. It is
        // declared before the client and the activation, so it outlives both.
        FakeLedger row_ledger;
        FakeAudioClient client("audio client");
        // The first drain finds one packet: the loop converts it before any silence is due.
        bool pushed = false;
        // The hook runs inside the capture loop's own query, so the packet is there when that
        // first query is answered. The flag keeps later drains from pushing it again.
        client.capture.before_next_packet_size = [&] {
            if (pushed) return;
            pushed = true;
            // Three stereo frames, left then right: (1.0 + 0.0) / 2 = 0.5, (0.25 + 0.25) / 2 =
            // 0.25 and (-0.5 - 0.25) / 2 = -0.375.
            client.capture.push_samples({1.0f, 0.0f, 0.25f, 0.25f, -0.5f, -0.25f});
        };
        {
            FakeActivation fake({.completion = completion, .delay = 100ms});
            // The cast picks the client's IAudioClient base, so the pointer handed out is a proper
            // interface pointer.
            fake.operation.activated = static_cast<IAudioClient*>(&client);

            StreamHandle* handle = ka_open_app(4321);
            ASSERT_NE(handle, nullptr) << last_error_text();
            const std::vector<float> samples = read_samples(handle, 3, 3000ms);
            // Fatal, because the next lines index the first three samples. More may have arrived
            // than were asked about, but not been read.
            ASSERT_GE(samples.size(), 3u);
            EXPECT_EQ(samples[0], 0.5f);
            EXPECT_EQ(samples[1], 0.25f);
            EXPECT_EQ(samples[2], -0.375f);  // not 0.0, the value of inserted silence

            const auto init = client.initialization();
            ASSERT_TRUE(init.has_value());
            EXPECT_EQ(init->share_mode, AUDCLNT_SHAREMODE_SHARED);
            EXPECT_EQ(init->flags, static_cast<DWORD>(AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                                      AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                                                      AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_LOOPBACK));
            // The duration counts units of 100 ns, so 200000 is 20 ms.
            EXPECT_EQ(init->buffer_duration, 200000);
            EXPECT_TRUE(is_float_48k(init->format, 2));

            const FakeActivation::Seen seen = fake.seen();
            EXPECT_EQ(seen.device_path, std::wstring(L"VAD\\Process_Loopback"));
            ASSERT_EQ(seen.blob.size(), 12u);
            // The process id is stored low byte first: 4321 is 0x10E1, which gives the bytes E1 10
            // 00 00.
            const uint8_t expected[12] = {1, 0, 0, 0, 0xE1, 0x10, 0, 0, 0, 0, 0, 0};  // type 1, pid 4321, mode 0
            EXPECT_EQ(std::memcmp(seen.blob.data(), expected, 12), 0);
            // The completion came in on another thread than the one that asked for the activation,
            // so the result really crossed threads.
            EXPECT_NE(seen.completing_thread, seen.calling_thread);

            // Closing comes first: the client must have stopped and the stream must have dropped
            // its references before the next three checks can hold.
            ka_close(handle);
            EXPECT_FALSE(client.running());
            // The fake gives up its own reference here. A count of 0 shows that it was the last
            // one, so the stream kept none.
            EXPECT_EQ(fake.release_handler(), 0u);
            EXPECT_EQ(row_ledger.check(), "");
        }
    }
}

// Each row breaks one step of the opening, in the order in which the steps run, and leaves the
// others working. The error text must then name that step's context and carry that step's code.
TEST_F(AppCaptureTest, EveryFailureReachesTheOpenerWithItsContextAndLeaksNothing) {
    enum class Object { client, none, not_a_client };
    struct Row {
        const char* name;
        FakeActivation::Script script;
        HRESULT get_result_hr;
        HRESULT activate_result;
        Object object;
        // A pointer to a member lets a row name which of the client's scripted methods fails. It
        // is null where the activation itself is what goes wrong.
        MethodScript FakeAudioClient::*client_method;  // scripted to fail with expected_code, if any
        std::string_view context;
        // Not always a failure code: the row without an operation expects S_OK, since the call
        // itself succeeded and just handed out nothing.
        HRESULT expected_code;
    };
    const Row rows[] = {
        // As when mmdevapi.dll lacks the entry point.
        {"call fails", {.call_result = HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)}, S_OK, S_OK, Object::client, nullptr,
         kAppCaptureUnavailable, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)},
        {"no operation", {.hand_out_operation = false}, S_OK, S_OK, Object::client, nullptr, kAppCaptureUnavailable,
         S_OK},
        {"GetActivateResult fails", {}, E_ACCESSDENIED, S_OK, Object::client, nullptr, kAppCaptureUnavailable,
         E_ACCESSDENIED},
        {"activation code fails", {}, S_OK, E_INVALIDARG, Object::client, nullptr, kAppCaptureUnavailable,
         E_INVALIDARG},
        {"no interface", {}, S_OK, S_OK, Object::none, nullptr, kAppCaptureUnavailable, E_POINTER},
        {"not an IAudioClient", {}, S_OK, S_OK, Object::not_a_client, nullptr, kAppCaptureUnavailable, E_NOINTERFACE},
        {"Initialize fails", {}, S_OK, S_OK, Object::client, &FakeAudioClient::initialize, "iniciar captura",
         AUDCLNT_E_UNSUPPORTED_FORMAT},
        {"SetEventHandle fails", {}, S_OK, S_OK, Object::client, &FakeAudioClient::set_event_handle,
         "evento de captura", E_HANDLE},
        {"GetService fails", {}, S_OK, S_OK, Object::client, &FakeAudioClient::get_service, "cliente de captura",
         AUDCLNT_E_WRONG_ENDPOINT_TYPE},
        {"Start fails", {}, S_OK, S_OK, Object::client, &FakeAudioClient::start, "iniciar captura",
         AUDCLNT_E_NOT_INITIALIZED},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeLedger row_ledger;
        FakeAudioClient client("audio client");
        FakeUnknown<IAgileObject> other("activated object");
        // The failure must be scripted before ka_open_app, because the worker may reach the client
        // during that call.
        if (row.client_method) (client.*row.client_method).fail(row.expected_code);
        {
            FakeActivation fake(row.script);
            fake.operation.get_result_hr = row.get_result_hr;
            fake.operation.activate_result = row.activate_result;
            // Three outcomes: a usable client, an object that lacks the wanted interface, and a
            // null pointer. They lead to the row's own code, E_NOINTERFACE and E_POINTER.
            fake.operation.activated = row.object == Object::client         ? static_cast<IAudioClient*>(&client)
                                       : row.object == Object::not_a_client ? static_cast<IUnknown*>(&other)
                                                                            : nullptr;
            // Measured on the real clock. The limit of 4 s is half the opener's 8 s wait, so a
            // failure that merely ran into the time-out would show.
            const auto started = std::chrono::steady_clock::now();
            StreamHandle* handle = ka_open_app(555);
            EXPECT_EQ(handle, nullptr);
            if (handle) ka_close(handle);
            // The worker's text, not the opener's time-out.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
            expect_windows_error(last_error_text(), row.context, row.expected_code);
            EXPECT_EQ(fake.release_handler(), 0u) << "the handler is still referenced";
            EXPECT_EQ(row_ledger.check(), "");
        }
    }
}

TEST_F(AppCaptureTest, AFailureWhileRunningIsFoundThroughKaRead) {
    FakeAudioClient client("audio client");
    // The failure is delayed so that the opening succeeds first and the error has to travel
    // through a running stream.
    client.capture.get_next_packet_size.fail_after(3, AUDCLNT_E_DEVICE_INVALIDATED);
    {
        FakeActivation fake;
        fake.operation.activated = static_cast<IAudioClient*>(&client);
        StreamHandle* handle = ka_open_app(4321);
        ASSERT_NE(handle, nullptr) << last_error_text();
        float sample;
        intptr_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        // Reads of 0 or 1 samples keep the loop going, a negative one ends it. The deadline stops
        // the loop if the failure never surfaces, and the check for -1 then fails.
        while ((got = ka_read(handle, &sample, 1)) >= 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(got, -1);
        // The text is fetched before ka_close, so it is the one the failed read left behind.
        expect_windows_error(last_error_text(), "dispositivo removido", AUDCLNT_E_DEVICE_INVALIDATED);
        ka_close(handle);
        EXPECT_EQ(fake.release_handler(), 0u);
    }
    EXPECT_EQ(ledger.check(), "");
}

TEST_F(AppCaptureTest, CompletionAfterTheOpenerGaveUpIsHarmless) {
    FakeAudioClient client("audio client");
    // With on_demand the fake holds the completion back until complete() is called, which happens
    // at the end of this test. Until then the opener has nothing to find.
    FakeActivation fake({.completion = FakeActivation::Completion::on_demand});
    fake.operation.activated = static_cast<IAudioClient*>(&client);

    // The opener's 8 s pass on the fake clock, moved on by another thread
    // while the opener waits: 1 ms before them it is still waiting.
    FakeClock clock;
    // Shared between the mover and the test's thread, hence atomic. seen_every_step starts true
    // and is cleared by a step that was missed.
    std::atomic<bool> returned{false}, waiting_before_8s{false}, gave_up_at_8s{false}, seen_every_step{true};
    std::thread mover([&] {
        const auto opener_read_the_clock = [&] {
            // Two further reads are awaited, not one, so that a look at the clock is followed by
            // another and the opener is seen to go on polling.
            const int from = clock.reads();
            if (!eventually([&] { return clock.reads() >= from + 2; }, 2000ms)) seen_every_step = false;
        };
        opener_read_the_clock();  // the deadline is set
        // 7999 ms plus the later 1 ms make exactly 8000 ms, so both sides of the limit are tested
        // without waiting for real seconds.
        clock.advance(7999ms);
        opener_read_the_clock();
        waiting_before_8s = !returned.load();
        clock.advance(1ms);
        gave_up_at_8s = eventually([&] { return returned.load(); }, 2000ms);
        // An opener that is waiting still is let go, so that the test ends.
        if (!gave_up_at_8s) clock.advance(1h);
    });
    StreamHandle* handle = ka_open_app(777);
    // Set straight after the return, since the mover is watching for it. The join follows before
    // the flags are judged and before the clock goes out of scope.
    returned = true;
    mover.join();
    EXPECT_EQ(handle, nullptr);
    if (handle) ka_close(handle);
    EXPECT_EQ(last_error_text(), "o dispositivo de áudio não respondeu");
    EXPECT_TRUE(seen_every_step.load()) << "the opener did not read its clock";
    EXPECT_TRUE(waiting_before_8s.load()) << "the opener gave up before 8 s";
    EXPECT_TRUE(gave_up_at_8s.load()) << "the opener waited past its 8 s";
    // The worker sees the stop flag within one wait slice and ends by itself.
    EXPECT_TRUE(late_workers_ended(2000ms));
    // Checked after the worker has ended, as a worker still running could hold a reference to the
    // operation.
    EXPECT_EQ(fake.operation.references(), 0);

    // The activation completes now, after opener and worker are both gone.
    complete_late_and_expect_no_harm(fake, ledger);
}

// The activated client answers GetMixFormat and GetBufferSize as Windows'
// process-loopback client does (refused, and a size nobody may trust); the
// stream works without asking either.
TEST_F(AppCaptureTest, TheStreamNeedsNeitherTheMixFormatNorTheBufferSize) {
    FakeAudioClient client("process-loopback client");
    // The engine pushes stereo, so a period of 480 frames needs 960 floats. Equal channels make
    // the average 0.5 again.
    client.run_engine(10ms, [](FakeAudioClient& engine, UINT32 frames) {
        engine.capture.push_samples(std::vector<float>(2 * frames, 0.5f));
    });
    {
        FakeActivation fake;
        fake.operation.activated = static_cast<IAudioClient*>(&client);
        StreamHandle* handle = ka_open_app(4321);
        ASSERT_NE(handle, nullptr) << last_error_text();
        // 4800 samples are 100 ms of sound at 48 kHz, several engine periods rather than a single
        // packet.
        const std::vector<float> samples = read_samples(handle, 4800, 3000ms);
        EXPECT_EQ(samples.size(), 4800u);
        // Silence only where a loaded machine held the fake engine back for more than 80 ms.
        EXPECT_GT(std::count(samples.begin(), samples.end(), 0.5f), 0);
        EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.5f || s == 0.0f; }));
        ka_close(handle);
        EXPECT_EQ(fake.release_handler(), 0u);
    }
    // Both counts are taken before the direct calls below, which would be counted as well.
    EXPECT_EQ(client.get_mix_format.calls(), 0);
    EXPECT_EQ(client.get_buffer_size.calls(), 0);

    // The refusals below belong to this kind of client, so the kind is confirmed first.
    ASSERT_EQ(client.kind.load(), FakeAudioClient::Kind::process_loopback);
    WAVEFORMATEX* format = nullptr;
    EXPECT_EQ(client.GetMixFormat(&format), E_NOTIMPL);
    EXPECT_EQ(format, nullptr);
    UINT32 frames = 0;
    EXPECT_EQ(client.GetBufferSize(&frames), S_OK);
    EXPECT_GT(frames, static_cast<UINT32>(INT32_MAX)) << "a size a caller could get away with";
    EXPECT_EQ(ledger.check(), "");
}

}  // namespace
