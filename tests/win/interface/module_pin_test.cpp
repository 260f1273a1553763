// When the library pins its module. Each test runs in a process of its own
// (see CMakeLists.txt), since a pin lasts until the process ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture/activation_win.h"
#include "ducking/session_created_watch_win.h"
#include "fakes/fake_activation.h"
#include "fakes/fake_audio_client.h"
#include "fakes/fake_com.h"
#include "fakes/fake_devices.h"
#include "fakes/fake_session_notifications.h"
#include "windows/com_thread_win.h"
#include "exports/kelo_audio.h"
#include "windows/module_pin_win.h"
#include "render/default_output_watch_win.h"
#include "streams/startup.h"
#include "streams/stop_event_win.h"

namespace {

using namespace std::chrono_literals;

// Streams that open and close, and an activation Windows refuses at once,
// leave nothing that could run our code later: no pin.
TEST(ModulePin, StaysOffWhenNothingOutlivesItsCaller) {
    ensure_com_initialized();
    ASSERT_FALSE(module_pinned());
    StreamHandle* handle = open_stream(
        [](WorkerContext& context) -> Result<void> {
            context.report_ready();
            while (!context.shared.stop_requested()) std::this_thread::sleep_for(1ms);
            return {};
        },
        options_with_stop_event());
    ASSERT_NE(handle, nullptr);
    ka_close(handle);
    {
        FakeActivation fake({.call_result = E_ACCESSDENIED});
        std::atomic<bool> stop{false};
        EXPECT_FALSE(activate_process_loopback(1234, stop));
    }
    {
        // Both listeners registered and unregistered as Windows allows.
        FakeDeviceEnumerator enumerator;
        FakeDevice output(u"{a}", eRender, u"Speakers");
        FakeSessionEnumerator sessions("sessions");
        FakeNotifyingSessionManager manager("manager", &sessions);
        output.set_activation(__uuidof(IAudioSessionManager2), static_cast<IAudioSessionManager2*>(&manager));
        FakeDeviceCollection outputs("outputs", {&output});
        enumerator.outputs = &outputs;
        ScopedFakeEnumerator scoped(&enumerator);
        {
            const DefaultOutputWatch watch = DefaultOutputWatch::start();
            EXPECT_EQ(enumerator.registered_clients(), 1u);
        }
        {
            SessionCreatedWatch watch;
            watch.register_new_outputs();
            EXPECT_EQ(manager.registered(), 1u);
        }
        EXPECT_EQ(enumerator.registered_clients(), 0u);
        EXPECT_EQ(manager.registered(), 0u);
    }
    EXPECT_FALSE(module_pinned());
}

// A listener whose unregistration Windows refuses stays registered on
// purpose; Windows may still call it, or release it, after a FreeLibrary.
TEST(ModulePin, ARefusedUnregistrationOfTheDefaultOutputListenerPinsTheModule) {
    ensure_com_initialized();
    ASSERT_FALSE(module_pinned());
    FakeDeviceEnumerator enumerator;
    ScopedFakeEnumerator scoped(&enumerator);
    enumerator.unregister_callback.fail(E_FAIL);
    {
        const DefaultOutputWatch watch = DefaultOutputWatch::start();
        ASSERT_EQ(enumerator.registered_clients(), 1u);
        EXPECT_FALSE(module_pinned());
    }
    EXPECT_EQ(enumerator.deliver_default_change(eRender, eConsole, u"{b}"), 1u);
    EXPECT_TRUE(module_pinned());
}

TEST(ModulePin, ARefusedUnregistrationOfTheSessionListenerPinsTheModule) {
    ensure_com_initialized();
    ASSERT_FALSE(module_pinned());
    FakeDeviceEnumerator enumerator;
    FakeDevice output(u"{a}", eRender, u"Speakers");
    FakeSessionEnumerator sessions("sessions");
    FakeNotifyingSessionManager manager("manager", &sessions);
    output.set_activation(__uuidof(IAudioSessionManager2), static_cast<IAudioSessionManager2*>(&manager));
    FakeDeviceCollection outputs("outputs", {&output});
    enumerator.outputs = &outputs;
    ScopedFakeEnumerator scoped(&enumerator);
    manager.unregister_notification.fail(E_FAIL);
    {
        SessionCreatedWatch watch;
        watch.register_new_outputs();
        ASSERT_EQ(manager.registered(), 1u);
        EXPECT_FALSE(module_pinned());
    }
    manager.report_session_created(nullptr, FakeNotifyingSessionManager::Delivery::here);
    EXPECT_EQ(manager.delivered(), 1);
    EXPECT_TRUE(module_pinned());
}

// Windows gives back its reference to the handler after ActivateCompleted has
// returned, on its own thread; while it holds it, the handler's code stays.
TEST(ModulePin, AHandlerWindowsStillHoldsAfterCompletionPinsTheModule) {
    ensure_com_initialized();
    ASSERT_FALSE(module_pinned());
    FakeAudioClient client("audio client");
    FakeActivation fake({.completion = FakeActivation::Completion::before_return});
    fake.operation.activated = static_cast<IAudioClient*>(&client);
    std::atomic<bool> stop{false};
    Result<ProcessLoopbackClient> result = activate_process_loopback(1234, stop);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(module_pinned());
    EXPECT_EQ(fake.release_handler(), 0u);
    result->client.Reset();
}

// A worker that stops waiting for a completion leaves the handler with
// Windows, which may call it at any time afterwards.
TEST(ModulePin, AnAbandonedHandlerPinsTheModule) {
    ensure_com_initialized();
    ASSERT_FALSE(module_pinned());
    FakeActivation fake({.completion = FakeActivation::Completion::never});
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        stop = true;
    });
    Result<ProcessLoopbackClient> result = activate_process_loopback(1234, stop);
    stopper.join();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->stopped);
    EXPECT_TRUE(module_pinned());
    EXPECT_EQ(fake.release_handler(), 0u);
}

}  // namespace
