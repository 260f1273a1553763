// A render stream that follows the default output, told of a new default by
// Windows' endpoint notification: the change ends the stream on the next
// turn, the 2 s lookup stays the fallback when the registration is refused,
// the listener outlives a refused unregistration, a callback during the
// stop changes nothing, the lookup rate counted through the seam, and a
// storm of opens and closes across switches of the default.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/taken_error.h"
#include "fakes/fake_audio_client.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_com.h"
#include "fakes/fake_devices.h"
#include "interface/kelo_audio.h"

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

// An output that hands each activation a client of its own, so that many
// streams can play to it at once.
class SharedOutput : public FakeDevice {
public:
    using FakeDevice::FakeDevice;
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        FakeAudioClient* client = nullptr;
        {
            std::lock_guard guard(lock_);
            client = &clients_.emplace_back(name() + " client " + std::to_string(clients_.size()));
        }
        client->run_engine(10ms);
        return client->QueryInterface(iid, out);
    }

private:
    std::mutex lock_;
    std::deque<FakeAudioClient> clients_;
};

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

struct Rig {
    Rig() {
        enumerator.add_device(&output);
        enumerator.add_device(&other_output);
        enumerator.set_default(eRender, &output);
        for (FakeDevice* device : {&output, &other_output}) {
            device->set_activation(__uuidof(IAudioClient), static_cast<IAudioClient*>(&client));
        }
    }
    size_t lookups() const { return enumerator.default_requests().size(); }

    FakeLedger ledger;  // first: it sees every fake made after it
    FakeDeviceEnumerator enumerator;
    SwitchingOnStopClient client{"render client"};
    FakeDevice output{u"{out}", eRender, u"Out"};
    FakeDevice other_output{u"{other}", eRender, u"Other"};
    ScopedFakeEnumerator scope{&enumerator};
};

class OpenStream {
public:
    explicit OpenStream(const char* id) : handle_(ka_open_render(id)) {}
    ~OpenStream() { close(); }
    StreamHandle* get() const { return handle_; }
    void close() {
        ka_close(handle_);
        handle_ = nullptr;
    }

private:
    StreamHandle* handle_;
};

bool has_failed(StreamHandle* handle) {
    float none = 0.0f;
    return ka_write(handle, &none, 0) == -1;
}

// A few turns of the worker's loop, counted through the wait seam.
bool worker_turns(const FakeClock& clock, int turns) {
    const int from = clock.real_waits();
    return eventually([&] { return clock.real_waits() >= from + turns; });
}

class DefaultWatch : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(rig.ledger.check(), ""); }
    Rig rig;
    FakeDeviceEnumerator& enumerator = rig.enumerator;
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

    EXPECT_EQ(enumerator.switch_default_output(&rig.other_output), 1u);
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
    EXPECT_EQ(enumerator.switch_default_output(&rig.other_output), 0u);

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
    EXPECT_EQ(enumerator.switch_default_output(&rig.other_output), 1u);
    EXPECT_EQ(rig.ledger.check(), "") << "the stream gave back every fake it held";
}

// The client's Stop delivers a switch while the worker is stopping: the
// callback only raises the listener's flag, the stream ends by the stop as
// asked, and the unregistration after it does not wait on the callback.
TEST_F(DefaultWatch, ACallbackAfterTheStopWasAskedForChangesNothing) {
    rig.client.on_stop = [&] { return enumerator.switch_default_output(&rig.other_output); };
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
    FakeDeviceEnumerator enumerator;
    SharedOutput first{u"{first}", eRender, u"First"};
    SharedOutput second{u"{second}", eRender, u"Second"};
    enumerator.add_device(&first);
    enumerator.add_device(&second);
    enumerator.set_default(eRender, &first);
    {
        ScopedFakeEnumerator scope{&enumerator};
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
            enumerator.switch_default_output(s % 2 == 0 ? &second : &first);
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
