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
#include <thread>
#include <vector>

#include "fakes/fake_audio_client.h"
#include "fakes/fake_com.h"
#include "fakes/fake_devices.h"
#include "fakes/fake_stream_waits.h"
#include "interface/kelo_audio.h"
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

// An endpoint that hands out a fresh client for each activation.
class PoolDevice : public FakeDevice {
public:
    PoolDevice(std::u16string id, EDataFlow flow, size_t clients, std::atomic<int>& stale_signals)
        : FakeDevice(std::move(id), flow, u"Pool") {
        for (size_t i = 0; i < clients; ++i) {
            clients_.push_back(std::make_unique<WineTimerClient>(stale_signals));
            clients_.back()->run_engine(3ms);
        }
    }

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD context, PROPVARIANT* params, void** out) override {
        if (!IsEqualIID(iid, __uuidof(IAudioClient))) return FakeDevice::Activate(iid, context, params, out);
        const size_t index = next_++;
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (index >= clients_.size()) return E_OUTOFMEMORY;
        return clients_[index]->QueryInterface(iid, out);
    }
    WineTimerClient& client(size_t index) { return *clients_.at(index); }

private:
    std::vector<std::unique_ptr<WineTimerClient>> clients_;
    std::atomic<size_t> next_{0};
};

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
    constexpr size_t kClients = kThreads * kOpensPerThread / 2;
    PoolDevice output{u"{out}", eRender, kClients, stale_signals};
    PoolDevice input{u"{in}", eCapture, kClients, stale_signals};
    FakeDeviceEnumerator enumerator;
    enumerator.add_device(&output);
    enumerator.add_device(&input);
    ScopedFakeEnumerator scope{&enumerator};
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
        PoolDevice device{c.render ? u"{out}" : u"{in}", c.render ? eRender : eCapture, 1, stale_signals};
        c.script(device.client(0));
        FakeDeviceEnumerator enumerator;
        enumerator.add_device(&device);
        ScopedFakeEnumerator scope{&enumerator};
        StreamHandle* handle = c.render ? ka_open_render("{out}") : ka_open_capture("{in}", 0);
        EXPECT_EQ(handle != nullptr, c.opens) << take_error();
        // A running stream that failed has given everything back once its worker ended.
        for (int i = 0; i < 500 && device.client(0).references() != 0; ++i) std::this_thread::sleep_for(2ms);
        ka_close(handle);
        EXPECT_TRUE(device.client(0).has_event());
        EXPECT_EQ(device.client(0).references(), 0);
        EXPECT_EQ(stale_signals.load(), 0) << "the event was closed before the client was released";
        EXPECT_EQ(ledger.check(), "");
    }
}

}  // namespace
