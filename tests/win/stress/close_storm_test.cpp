// Many threads opening and closing render and capture streams on fake
// endpoints whose engine behaves as Wine's does, while a host thread makes
// events of its own: a closed stream must leave nothing that sets another
// stream's events, or the host's.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fake_audio_client.h"
#include "fakes/fake_com.h"
#include "fakes/fake_devices.h"
#include "fakes/fake_endpoints.h"
#include "fakes/fake_stream_waits.h"
#include "exports/kelo_audio.h"
#include "fixtures/taken_error.h"

namespace {

using namespace std::chrono_literals;

// CompareObjectHandles (Windows 10, Wine's kernelbase), which MinGW's import
// libraries lack.
bool same_object(HANDLE first, HANDLE second) {
    using Function = BOOL(WINAPI*)(HANDLE, HANDLE);
    static const auto compare = reinterpret_cast<Function>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
    return compare != nullptr && compare(first, second);
}

// Wine's audio timer keeps the event handle value the client was given (no
// duplicate of its own) and sets it every period until the client is
// released, and once more while the last reference goes. A stream that closes
// its event before it releases the client has that last SetEvent land on a
// closed handle value, which the next handle made anywhere in the process
// takes over (Wine hands out the lowest free value). Each client also notes
// whether the value still named the event it was given at that moment.
class WineTimerClient : public FakeAudioClient {
public:
    explicit WineTimerClient(std::atomic<int>& stale_signals)
        : FakeAudioClient("wine timer client"), stale_signals_(stale_signals) {}
    ~WineTimerClient() override {
        if (given_ != nullptr) CloseHandle(given_);
    }

    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override {
        const HRESULT hr = FakeAudioClient::SetEventHandle(event);
        if (SUCCEEDED(hr)) {
            // The duplicate is only for telling later whether the value still names this event.
            HANDLE duplicate = nullptr;
            DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &duplicate, 0, FALSE,
                            DUPLICATE_SAME_ACCESS);
            std::lock_guard guard(lock_);
            raw_ = event;
            if (given_ != nullptr) CloseHandle(given_);
            given_ = duplicate;
        }
        return hr;
    }

    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = FakeAudioClient::Release();  // the fake engine's last period has run
        if (left == 0) {
            std::lock_guard guard(lock_);
            if (raw_ != nullptr) {
                if (!same_object(raw_, given_)) ++stale_signals_;
                SetEvent(raw_);  // the timer's last turn, on the value it kept
            }
            raw_ = nullptr;
        }
        return left;
    }

private:
    std::atomic<int>& stale_signals_;
    std::mutex lock_;
    HANDLE raw_ = nullptr;
    HANDLE given_ = nullptr;
};

// Hands each activation of the endpoint a Wine timer client of its own.
void make_wine_timer_clients(FakeEndpoints& endpoints, std::u16string_view id, std::atomic<int>& stale_signals,
                             std::function<void(WineTimerClient&)> script = {}) {
    endpoints.make_client_per_activation(id, [&stale_signals, script = std::move(script)](size_t) {
        auto client = std::make_unique<WineTimerClient>(stale_signals);
        client->run_engine(3ms);
        if (script) script(*client);
        return client;
    });
}

// A host thread that keeps making manual-reset events of its own, holds each
// for a moment and counts the ones that came back set: nobody but the host
// may set them.
class HostEvents {
public:
    HostEvents() : thread_([this] { run(); }) {}
    ~HostEvents() { stop(); }
    void stop() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int made() const { return made_.load(); }
    int set_by_nobody() const { return set_by_nobody_.load(); }

private:
    void run() {
        while (!quit_) {
            HANDLE events[8];
            for (HANDLE& event : events) event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            std::this_thread::sleep_for(1ms);
            for (HANDLE event : events) {
                if (event == nullptr) continue;
                ++made_;
                if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) ++set_by_nobody_;
                CloseHandle(event);
            }
        }
    }
    std::atomic<bool> quit_{false};
    std::atomic<int> made_{0}, set_by_nobody_{0};
    std::thread thread_;
};

TEST(CloseStorm, AClosedStreamSetsNoEventItDoesNotOwn) {
    constexpr int kThreads = 16;
    constexpr int kOpensPerThread = 40;  // half render, half capture
    FakeLedger ledger;
    std::atomic<int> stale_signals{0};
    FakeEndpoints endpoints{{{u"{out}", eRender, u"Pool"}, {u"{in}", eCapture, u"Pool"}}};
    for (const char16_t* id : {u"{out}", u"{in}"}) make_wine_timer_clients(endpoints, id, stale_signals);
    FakeStreamWaits waits;

    std::atomic<int> opened{0}, failed{0};
    std::mutex failure_lock;
    std::string first_failure;
    {
        HostEvents host;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::vector<float> block(480);
                for (int i = 0; i < kOpensPerThread; ++i) {
                    const bool render = (i + t) % 2 == 0;
                    StreamHandle* handle = render ? ka_open_render("{out}") : ka_open_capture("{in}", 0);
                    if (handle == nullptr) {
                        ++failed;
                        std::lock_guard guard(failure_lock);
                        if (first_failure.empty()) first_failure = take_error();
                        continue;
                    }
                    ++opened;
                    if (render) {
                        ka_write(handle, block.data(), block.size());
                    } else {
                        ka_read(handle, block.data(), block.size());
                    }
                    // Some close before the first engine period, some after a few.
                    std::this_thread::sleep_for(std::chrono::milliseconds(4 * (i % 4)));
                    ka_close(handle);
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        host.stop();
        std::printf("%d streams opened, %d host events made\n", opened.load(), host.made());
        EXPECT_GT(host.made(), 100) << "the host thread hardly ran";
        EXPECT_EQ(host.set_by_nobody(), 0) << "a closed stream's engine set an event of the host";
    }
    EXPECT_EQ(failed.load(), 0) << first_failure;
    EXPECT_EQ(opened.load(), kThreads * kOpensPerThread);
    EXPECT_EQ(stale_signals.load(), 0) << "an engine's last SetEvent came after its stream had closed the event";
    const FakeStreamWaits::Counts counts = waits.counts();
    EXPECT_GT(counts.by_engine, 0);
    EXPECT_LE(counts.most_stops_on_one_thread, 1) << "a worker was woken for a stop nobody asked for";
    EXPECT_EQ(counts.without_stop, 0);
    EXPECT_EQ(ledger.check(), "");
}

// A set-up that fails after the event was registered gives the client back
// before it closes the event too, and a stream that ends by its own failure
// as well.
TEST(CloseOrder, EveryEndReleasesTheClientBeforeItClosesTheEvent) {
    struct Case {
        const char* what;
        bool render;
        std::function<void(WineTimerClient&)> script;
        bool opens;
    };
    const Case cases[] = {
        {"render service refused", true, [](WineTimerClient& c) { c.get_service.fail(E_NOINTERFACE); }, false},
        {"render start refused", true, [](WineTimerClient& c) { c.start.fail(E_FAIL); }, false},
        {"render device removed while running", true,
         [](WineTimerClient& c) { c.get_current_padding.fail(AUDCLNT_E_DEVICE_INVALIDATED); }, true},
        {"capture service refused", false, [](WineTimerClient& c) { c.get_service.fail(E_NOINTERFACE); }, false},
        {"capture start refused", false, [](WineTimerClient& c) { c.start.fail(E_FAIL); }, false},
        {"capture device removed while running", false,
         [](WineTimerClient& c) { c.capture.get_next_packet_size.fail(AUDCLNT_E_DEVICE_INVALIDATED); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeLedger ledger;
        std::atomic<int> stale_signals{0};
        const std::u16string id = c.render ? u"{out}" : u"{in}";
        FakeEndpoints endpoints{{{id, c.render ? eRender : eCapture, u"Pool"}}};
        make_wine_timer_clients(endpoints, id, stale_signals, c.script);
        StreamHandle* handle = c.render ? ka_open_render("{out}") : ka_open_capture("{in}", 0);
        EXPECT_EQ(handle != nullptr, c.opens) << take_error();
        ASSERT_EQ(endpoints.made_clients(id), 1u) << "the stream activated no client, or more than one";
        FakeAudioClient& client = endpoints.made_client(id, 0);
        // A running stream that failed has given everything back once its worker ended.
        for (int i = 0; i < 500 && client.references() != 0; ++i) std::this_thread::sleep_for(2ms);
        ka_close(handle);
        EXPECT_TRUE(client.has_event());
        EXPECT_EQ(client.references(), 0);
        EXPECT_EQ(stale_signals.load(), 0) << "the event was closed before the client was released";
        EXPECT_EQ(ledger.check(), "");
    }
}

}  // namespace
