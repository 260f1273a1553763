// Every stream worker registers with the Multimedia Class Scheduler as "Pro
// Audio" on its own thread before it starts the audio client, and reverts
// after it has given back every Windows object, on every way out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "windows/com_thread_win.h"
#include "windows/entry_points_win.h"
#include "fakes/fake_activation.h"
#include "fakes/fake_audio_client.h"
#include "fakes/fake_call_log.h"
#include "fakes/fake_devices.h"
#include "fakes/fake_endpoints.h"
#include "fakes/fake_scheduler.h"
#include "exports/kelo_audio.h"

namespace {

using namespace std::chrono_literals;

// Runs each kind of stream worker through success and failure, and judges it by the order and
// thread of the calls it left in one shared log. Every row builds a new World, lets its script
// change the fakes, opens the stream and closes it if it opened. The log is read only after that,
// when the worker has been joined and can add no more entries. The last test uses no fakes and
// tries the real scheduler functions.
enum class Worker { render, device_capture, app_capture };

// One of each endpoint, a client for all of them, the process-loopback
// activation and the scheduler, every call of interest in one log.
struct World {
    FakeLedger ledger;  // first: it sees every fake made after it
    // Declared before the client and the scheduler, which both refer to it, so it is built before
    // them and destroyed after them.
    FakeCallLog log;
    FakeAudioClient client{"audio client"};
    FakeEndpoints endpoints{{{u"{out}", eRender, u"Speakers"}, {u"{in}", eCapture, u"Microphone"}}};
    FakeDeviceEnumerator& enumerator = endpoints.enumerator;
    FakeActivation activation;
    FakeScheduler scheduler{log};

    World() {
        client.call_log = &log;
        client.run_engine(10ms);
        // Both endpoints and the activation hand out the same client, so one set of call names in
        // the log serves all three workers.
        for (const char16_t* id : {u"{out}", u"{in}"}) endpoints.use_client(id, client);
        activation.operation.activated = static_cast<IAudioClient*>(&client);
    }
};

StreamHandle* open(Worker worker) {
    switch (worker) {
        case Worker::render: return ka_open_render("{out}");
        case Worker::device_capture: return ka_open_capture("{in}", 0);
        case Worker::app_capture: return ka_open_app(4321);
    }
    return nullptr;
}

const char* name_of(Worker worker) {
    switch (worker) {
        case Worker::render: return "render";
        case Worker::device_capture: return "device capture";
        case Worker::app_capture: return "application capture";
    }
    return "?";
}

// Gives the indexes of entries whose name matches exactly, in rising order, or an empty list if
// the call was never made. The test uses the size as a call count and the first index as a place
// in the order.
std::vector<size_t> positions(const std::vector<FakeCallLog::Entry>& entries, const std::string& call) {
    std::vector<size_t> found;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].call == call) found.push_back(i);
    }
    return found;
}

class Scheduling : public ::testing::Test {
protected:
    void SetUp() override { ensure_com_initialized(); }
};

TEST_F(Scheduling, EachWorkerRegistersBeforeStartAndRevertsAfterItsLastRelease) {
    struct Case {
        const char* what;
        Worker worker;
        // Runs on a finished World before the stream is opened, so a failure it sets is in place
        // for the worker's first call.
        std::function<void(World&)> script;
        bool opens;
        bool starts;           // IAudioClient::Start is called
        bool gets_client;      // the worker obtains the client, so it releases it
        bool registered = true;
    };
    const auto none = [](World&) {};
    // A refused Start reads false, true, true: the open fails, but Start was called and the client
    // must still be released. With no endpoint or a refused activation all three are false, yet
    // registered keeps its default of true, so one registration and one revert are still expected.
    const Case cases[] = {
        {"runs, then closed", Worker::render, none, true, true, true},
        {"runs, then closed", Worker::device_capture, none, true, true, true},
        {"runs, then closed", Worker::app_capture, none, true, true, true},
        {"Start refused", Worker::render, [](World& w) { w.client.start.fail(AUDCLNT_E_DEVICE_IN_USE); }, false,
         true, true},
        {"Start refused", Worker::device_capture, [](World& w) { w.client.start.fail(AUDCLNT_E_DEVICE_IN_USE); },
         false, true, true},
        {"Start refused", Worker::app_capture, [](World& w) { w.client.start.fail(AUDCLNT_E_DEVICE_IN_USE); }, false,
         true, true},
        {"no endpoint", Worker::render, [](World& w) { w.enumerator.get_device.fail(E_FAIL); }, false, false, false},
        {"no endpoint", Worker::device_capture, [](World& w) { w.enumerator.get_device.fail(E_FAIL); }, false, false,
         false},
        {"activation refused", Worker::app_capture, [](World& w) { w.activation.script.call_result = E_FAIL; }, false,
         false, false},
        // The stream runs all the same, and nothing is reverted.
        {"registration refused", Worker::render, [](World& w) { w.scheduler.refuse_with = ERROR_ACCESS_DENIED; },
         true, true, true, false},
        {"registration refused", Worker::device_capture,
         [](World& w) { w.scheduler.refuse_with = ERROR_ACCESS_DENIED; }, true, true, true, false},
        {"registration refused", Worker::app_capture,
         [](World& w) { w.scheduler.refuse_with = ERROR_ACCESS_DENIED; }, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name_of(c.worker)) + ", " + c.what);
        World world;
        c.script(world);
        StreamHandle* stream = open(c.worker);
        EXPECT_EQ(stream != nullptr, c.opens);
        if (stream) {
            // Lets an opened stream run for a while, so that the log covers a working loop and not
            // just an open followed at once by a close.
            std::this_thread::sleep_for(50ms);
            ka_close(stream);  // joins the worker; a failed open has joined it already
        }
        const std::vector<FakeCallLog::Entry> log = world.log.entries();
        const std::string described = world.log.describe();

        // Has to stop the test, because front() and back() below need at least one entry.
        ASSERT_FALSE(log.empty());
        // Holds for the refused registrations too: the attempt itself is logged, and it comes
        // first.
        EXPECT_EQ(log.front().call, FakeScheduler::kRegister) << described;
        EXPECT_EQ(log.front().detail, "Pro Audio");
        const DWORD worker_thread = log.front().thread;
        EXPECT_NE(worker_thread, GetCurrentThreadId()) << "registered on the opener's thread";
        // One foreign thread for the whole log means that the client is also released, and the
        // registration reverted, on the worker and not by the caller of ka_close.
        for (const FakeCallLog::Entry& entry : log) EXPECT_EQ(entry.thread, worker_thread) << entry.call;

        EXPECT_EQ(positions(log, FakeScheduler::kRegister).size(), 1u) << described;
        EXPECT_EQ(positions(log, "IAudioClient::Start").size(), c.starts ? 1u : 0u) << described;
        EXPECT_EQ(positions(log, "IAudioClient::Release").size(), c.gets_client ? 1u : 0u) << described;
        const std::vector<size_t> reverts = positions(log, FakeScheduler::kRevert);
        if (c.registered) {
            ASSERT_EQ(reverts.size(), 1u) << described;
            // In a log of five entries the revert must be at index 4; a release logged after it
            // would push it off the end.
            EXPECT_EQ(reverts.front(), log.size() - 1) << "not the worker's last call:\n" << described;
            EXPECT_EQ(log.back().detail, "") << "reverted while these were still held";
        } else {
            // A refused registration gives no handle, so there is nothing to pass to a revert.
            EXPECT_TRUE(reverts.empty()) << described;
        }
        EXPECT_EQ(world.scheduler.misuse_count(), 0);
        // The World is still alive here, so the activation's handler is released by hand before
        // the ledger is checked.
        EXPECT_EQ(world.activation.release_handler(), 0u);
        EXPECT_EQ(world.ledger.check(), "");
    }
}

// The production entries find both functions in the system's avrt.dll and
// register a thread of ours.
TEST_F(Scheduling, TheTableResolvesTheSchedulerFromTheSystem) {
    // The registration belongs to the calling thread, so a short-lived thread does both calls and
    // the test runner's own thread stays as it was. The index must be 0 on a first registration.
    // If that fails, the ASSERT leaves only the lambda, which skips the revert of a null handle,
    // and join still returns.
    std::thread([] {
        DWORD task_index = 0;
        HANDLE registration = windows_entry_points().av_set_mm_thread_characteristics(L"Pro Audio", &task_index);
        ASSERT_NE(registration, nullptr) << "error " << GetLastError();
        EXPECT_TRUE(windows_entry_points().av_revert_mm_thread_characteristics(registration)) << GetLastError();
    }).join();
}

}  // namespace
