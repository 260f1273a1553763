// A render stream that follows the default output, told of a new default by
// Windows' endpoint notification: the change ends the stream on the next
// turn, the 2 s lookup stays the fallback when the registration is refused,
// the listener outlives a refused unregistration, a callback during the
// stop changes nothing, the lookup rate counted through the seam, and a
// storm of opens and closes across switches of the default.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/render_stream.h"
#include "fixtures/taken_error.h"
#include "fakes/fake_audio_client.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_com.h"
#include "fakes/fake_devices.h"
#include "fakes/fake_endpoints.h"
#include "exports/kelo_audio.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kChanged = "dispositivo padrão trocado";

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3000ms) {
    const auto deadline = Clock::now() + limit;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The stream's client delivers a switch of the default while it is being
// stopped: a callback that comes after the stop was asked for.
class SwitchingOnStopClient : public FakeAudioClient {
public:
    using FakeAudioClient::FakeAudioClient;
    std::function<size_t()> on_stop;
    std::atomic<int> delivered{-1};
    HRESULT STDMETHODCALLTYPE Stop() override {
        if (on_stop) delivered = static_cast<int>(on_stop());
        return FakeAudioClient::Stop();
    }
};

// Both outputs hand out the one client, so that a test can script it
// whichever is the default.
struct Rig {
    Rig() {
        for (const char16_t* id : {u"{out}", u"{other}"}) endpoints.use_client(id, client);
    }
    size_t lookups() const { return endpoints.enumerator.default_requests().size(); }

    FakeLedger ledger;  // first: it sees every fake made after it
    SwitchingOnStopClient client{"render client"};
    FakeEndpoints endpoints{{{u"{out}", eRender, u"Out"}, {u"{other}", eRender, u"Other"}}};
};

// A few turns of the worker's loop, counted through the wait seam.
bool worker_turns(const FakeClock& clock, int turns) {
    const int from = clock.real_waits();
    return eventually([&] { return clock.real_waits() >= from + turns; });
}

class DefaultWatch : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(rig.ledger.check(), ""); }
    Rig rig;
    FakeDeviceEnumerator& enumerator = rig.endpoints.enumerator;
};

// The clock stands still, so the 2 s lookup never comes due: only the
// notification can end the stream, and one lookup does it.
TEST_F(DefaultWatch, AReportedNewDefaultEndsTheStreamOnTheNextTurn) {
    FakeClock clock;
    rig.client.run_engine(10ms);
    OpenStream stream("");
    ASSERT_NE(stream.get(), nullptr) << take_error();
    EXPECT_EQ(enumerator.registered_clients(), 1u) << "registered by the time the stream is ready";
    ASSERT_TRUE(worker_turns(clock, 3));
    EXPECT_FALSE(has_failed(stream.get()));
    const size_t before = rig.lookups();

    EXPECT_EQ(rig.endpoints.switch_default_output(u"{other}"), 1u);
    ASSERT_TRUE(eventually([&] { return has_failed(stream.get()); }, 2000ms)) << "the report went unheeded";
    EXPECT_EQ(take_error(), kChanged);
    EXPECT_EQ(rig.lookups() - before, 1u);
    stream.close();
    EXPECT_EQ(enumerator.registered_clients(), 0u) << "unregistered before ka_close returned";
    EXPECT_EQ(rig.client.stop.calls(), 0) << "the error path gives the client back without Stop";
}

// Windows reports every role and both flows; only a new console default of
// the render flow is looked up, and a report of the same default as before
// is no change.
TEST_F(DefaultWatch, OnlyTheRenderConsoleDefaultIsLookedUpAndTheSameIdIsNoChange) {
    FakeClock clock;
    rig.client.run_engine(10ms);
    OpenStream stream("");
    ASSERT_NE(stream.get(), nullptr) << take_error();
    struct Case {
        EDataFlow flow;
        ERole role;
        size_t lookups;
    };
    const Case cases[] = {
        {eRender, eMultimedia, 0}, {eRender, eCommunications, 0}, {eCapture, eConsole, 0}, {eRender, eConsole, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.flow) + "/" + std::to_string(c.role));
        const size_t before = rig.lookups();
        EXPECT_EQ(enumerator.deliver_default_change(c.flow, c.role, u"{out}"), 1u);
        ASSERT_TRUE(worker_turns(clock, 3));
        EXPECT_EQ(rig.lookups() - before, c.lookups);
        EXPECT_FALSE(has_failed(stream.get())) << take_error();
    }
}

// Without a registration the stream still finds the change, by the lookup
// that comes due after more than 2 s.
TEST_F(DefaultWatch, WithTheRegistrationRefusedThe2SecondLookupFindsTheChange) {
    enumerator.register_callback.fail(E_OUTOFMEMORY);
    FakeClock clock;
    rig.client.run_engine(10ms);
    OpenStream stream("");
    ASSERT_NE(stream.get(), nullptr) << take_error();
    EXPECT_EQ(enumerator.registered_clients(), 0u);
    EXPECT_EQ(rig.endpoints.switch_default_output(u"{other}"), 0u);

    clock.advance(2000ms);  // exactly 2 s: not due yet
    ASSERT_TRUE(worker_turns(clock, 3));
    EXPECT_FALSE(has_failed(stream.get())) << take_error();
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return has_failed(stream.get()); }, 2000ms));
    EXPECT_EQ(take_error(), kChanged);
    stream.close();
    EXPECT_EQ(rig.client.stop.calls(), 0);
}

// A refused unregistration leaves the listener registered, and alive: a
// callback after ka_close reaches it and touches nothing of the stream. The
// stream's own objects all go back as on any close.
TEST_F(DefaultWatch, AfterARefusedUnregistrationALateCallbackIsHarmless) {
    enumerator.unregister_callback.fail(E_UNEXPECTED);
    {
        rig.client.run_engine(10ms);
        OpenStream stream("");
        ASSERT_NE(stream.get(), nullptr) << take_error();
        stream.close();
    }
    EXPECT_EQ(rig.client.stop.calls(), 1);
    ASSERT_EQ(enumerator.registered_clients(), 1u);
    EXPECT_EQ(rig.endpoints.switch_default_output(u"{other}"), 1u);
    EXPECT_EQ(rig.ledger.check(), "") << "the stream gave back every fake it held";
}

// The client's Stop delivers a switch while the worker is stopping: the
// callback only raises the listener's flag, the stream ends by the stop as
// asked, and the unregistration after it does not wait on the callback.
TEST_F(DefaultWatch, ACallbackAfterTheStopWasAskedForChangesNothing) {
    rig.client.on_stop = [&] { return rig.endpoints.switch_default_output(u"{other}"); };
    rig.client.run_engine(10ms);
    OpenStream stream("");
    ASSERT_NE(stream.get(), nullptr) << take_error();
    std::this_thread::sleep_for(30ms);
    const size_t before = rig.lookups();
    stream.close();
    EXPECT_EQ(rig.client.delivered.load(), 1) << "the callback reached the registered listener";
    EXPECT_EQ(rig.client.stop.calls(), 1);
    EXPECT_EQ(rig.lookups(), before) << "no lookup after the stop";
    EXPECT_EQ(enumerator.registered_clients(), 0u);
}

// The lookup rate, counted through the seam: with no report and an engine
// that never signals, every turn waits out its 50 ms (on the fake clock), and
// the default is looked up on the turn that is first more than 2 s after the
// last lookup, the 41st (2.05 s): 9 lookups in 400 turns, not one a turn.
TEST_F(DefaultWatch, WithoutReportsTheDefaultIsLookedUpEvery41stTurn) {
    FakeClock clock;
    OpenStream stream("");
    ASSERT_NE(stream.get(), nullptr) << take_error();
    ASSERT_TRUE(worker_turns(clock, 1));
    const size_t before = rig.lookups();
    clock.quick_turns(400);
    ASSERT_TRUE(eventually([&] { return clock.quick_turns_left() == 0 && clock.real_waits() >= 1; }));
    EXPECT_EQ(rig.lookups() - before, 9u);
    for (DWORD timeout : clock.timeouts()) ASSERT_EQ(timeout, 50u);
    EXPECT_FALSE(has_failed(stream.get())) << take_error();
}

// 8 host threads open and close following streams while the default output
// is switched 20 times. Each stream plays, or fails with the change's text;
// none hangs; every registration is gone at the end.
TEST(DefaultWatchStorm, OpensAndClosesAcrossTwentySwitches) {
    FakeLedger ledger;
    {
        // Each activation gets a client of its own, so that many streams can
        // play to an output at once.
        FakeEndpoints endpoints{{{u"{first}", eRender, u"First"}, {u"{second}", eRender, u"Second"}}};
        for (const auto& [id, name] : {std::pair{u"{first}", "first"}, std::pair{u"{second}", "second"}}) {
            endpoints.make_client_per_activation(id, [name = std::string(name)](size_t made_before) {
                auto client = std::make_unique<FakeAudioClient>(name + " client " + std::to_string(made_before));
                client->run_engine(10ms);
                return client;
            });
        }
        FakeDeviceEnumerator& enumerator = endpoints.enumerator;
        std::atomic<bool> switching{true};
        std::atomic<int> opened{0}, changed{0};
        std::mutex problems_lock;
        std::vector<std::string> problems;
        const auto problem = [&](std::string text) {
            std::lock_guard guard(problems_lock);
            problems.push_back(std::move(text));
        };
        std::vector<std::thread> hosts;
        for (int t = 0; t < 8; ++t) {
            hosts.emplace_back([&, t] {
                std::vector<float> block(480, 0.125f);
                int round = 0;
                while (switching.load() || round == 0) {
                    StreamHandle* handle = ka_open_render("");
                    if (handle == nullptr) {
                        problem("open failed: " + take_error());
                        return;
                    }
                    ++opened;
                    for (int i = 0; i < 5 + (t + round) % 7; ++i) {
                        if (ka_write(handle, block.data(), block.size()) == -1) {
                            const std::string error = take_error();
                            if (error != kChanged) problem("a stream failed with: " + error);
                            ++changed;
                            break;
                        }
                        std::this_thread::sleep_for(5ms);
                    }
                    ka_close(handle);
                    ++round;
                }
            });
        }
        for (int s = 0; s < 20; ++s) {
            std::this_thread::sleep_for(40ms);
            endpoints.switch_default_output(s % 2 == 0 ? u"{second}" : u"{first}");
        }
        switching = false;
        for (std::thread& host : hosts) host.join();
        EXPECT_TRUE(problems.empty()) << problems.front();
        EXPECT_GE(opened.load(), 8);
        EXPECT_GT(changed.load(), 0) << "no stream saw a switch";
        EXPECT_EQ(enumerator.registered_clients(), 0u);
        std::printf("storm: %d streams, %d ended by a switch\n", opened.load(), changed.load());
    }
    EXPECT_EQ(ledger.check(), "");
}

}  // namespace
