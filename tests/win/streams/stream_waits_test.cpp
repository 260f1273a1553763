// How each stream's worker waits, through the wait seam, for render, device
// capture and application capture alike: a close ends the wait it is in,
// and an engine that signals nothing still turns the loop once per time-out,
// each turn asking the engine again.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "fakes/fake_activation.h"
#include "fakes/fake_audio_client.h"
#include "fakes/fake_com.h"
#include "fakes/fake_endpoints.h"
#include "fakes/fake_stream_waits.h"
#include "fixtures/eventually.h"
#include "fixtures/taken_error.h"
#include "windows/com_thread_win.h"
#include "exports/kelo_audio.h"

namespace {

using namespace std::chrono_literals;

enum class Kind { render, device_capture, app_capture };

struct Row {
    const char* what;
    Kind kind;
    DWORD bound;  // the engine wait's time-out, in ms
};

const Row kRows[] = {
    {"render", Kind::render, 50},
    {"device capture", Kind::device_capture, 20},
    {"application capture", Kind::app_capture, 20},
};

// One stream's fakes; the engine never signals.
class World {
public:
    explicit World(Kind kind) : kind_(kind) {
        if (kind == Kind::app_capture) {
            activation_.emplace();
            activation_->operation.activated = static_cast<IAudioClient*>(&app_client_);
        }
    }
    ~World() {
        if (activation_) activation_->release_handler();
    }

    StreamHandle* open() {
        switch (kind_) {
            case Kind::render: return ka_open_render("{out}");
            case Kind::device_capture: return ka_open_capture("{in}", 0);
            case Kind::app_capture: return ka_open_app(4321);
        }
        return nullptr;
    }
    FakeAudioClient& client() {
        switch (kind_) {
            case Kind::render: return endpoints_.output_client();
            case Kind::device_capture: return endpoints_.input_client();
            case Kind::app_capture: break;
        }
        return app_client_;
    }
    // The engine call every turn makes after its wait: the free-space query
    // of render, the packet query of capture.
    int engine_asked() {
        return kind_ == Kind::render ? client().get_current_padding.calls()
                                     : client().capture.get_next_packet_size.calls();
    }

private:
    Kind kind_;
    FakeEndpoints endpoints_;
    FakeAudioClient app_client_{"process-loopback client"};
    std::optional<FakeActivation> activation_;  // after the endpoints: its table builds on theirs
};

class StreamWaits : public ::testing::Test {
protected:
    void SetUp() override { ensure_com_initialized(); }
};

// The engine never signals and every wait's time-out is stretched to 10 s,
// so the only way out of the wait the worker is in is the stop event; after
// it the worker stops the client without asking the engine again.
TEST_F(StreamWaits, CloseEndsTheEngineWaitThroughTheStopEvent) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        FakeLedger ledger;
        {
            World world(row.kind);
            FakeStreamWaits waits;
            StreamHandle* handle = world.open();
            ASSERT_NE(handle, nullptr) << take_error();
            const bool waiting = waits.wait_until_first_wait(2000ms);
            const int asked = world.engine_asked();
            ka_close(handle);
            ASSERT_TRUE(waiting) << "the worker never waited";
            const FakeStreamWaits::Counts counts = waits.counts();
            EXPECT_EQ(counts.without_stop, 0) << "the worker waited on its engine event alone";
            EXPECT_EQ(counts.begun, 1);
            EXPECT_EQ(counts.by_stop, 1);
            EXPECT_EQ(counts.by_time_out, 0) << "the close sat out the wait";
            EXPECT_EQ(world.engine_asked(), asked) << "the engine was asked again after the stop";
            EXPECT_EQ(world.client().stop.calls(), 1);
        }
        EXPECT_EQ(ledger.check(), "");
    }
}

// Every wait times out at once: each asked for the stream's bound, on the
// engine and the stop event, and each turn after one asks the engine again
// (the last wait may be the one the close ends).
TEST_F(StreamWaits, WithoutSignalsEveryTurnWaitsItsBoundThenAsksTheEngine) {
    constexpr int kTurns = 40;
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.what);
        FakeLedger ledger;
        {
            World world(row.kind);
            FakeStreamWaits waits(FakeStreamWaits::Mode::timed_out_at_once);
            StreamHandle* handle = world.open();
            ASSERT_NE(handle, nullptr) << take_error();
            ASSERT_TRUE(eventually([&] { return waits.counts().begun >= kTurns; }));
            ka_close(handle);
            const FakeStreamWaits::Counts counts = waits.counts();
            const std::vector<DWORD> asked = waits.asked_timeouts();
            ASSERT_EQ(static_cast<int>(asked.size()), counts.begun);
            int other_bounds = 0;
            for (DWORD timeout : asked) other_bounds += timeout != row.bound;
            EXPECT_EQ(other_bounds, 0) << "first time-out " << asked.front() << " ms";
            EXPECT_EQ(counts.without_stop, 0);
            EXPECT_GE(counts.by_time_out, kTurns - 1);
            EXPECT_NEAR(world.engine_asked(), counts.begun, 1) << "turns that did not ask the engine";
        }
        EXPECT_EQ(ledger.check(), "");
    }
}

}  // namespace
