// Under Wine on the private PulseAudio endpoints: what the library's streams
// cost against the same Windows calls made directly here. Prints one
// "key=value" line per figure for scripts/bench.sh.
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/fixtures/library_loader.h"

namespace {

using Clock = std::chrono::steady_clock;
volatile int benchmark_sink;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double process_cpu_ms() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto value = [](FILETIME t) { return (static_cast<ULONGLONG>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return static_cast<double>(value(kernel) + value(user)) / 10000.0;
}

SIZE_T private_bytes() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
    return counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage;
}

// AvSetMmThreadCharacteristicsW / AvRevertMmThreadCharacteristics from avrt.dll,
// looked up once; null when missing.
struct Mmcss {
    using Set = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);
    using Revert = BOOL(WINAPI*)(HANDLE);
    Set set = nullptr;
    Revert revert = nullptr;
    Mmcss() {
        if (HMODULE avrt = LoadLibraryW(L"avrt.dll")) {
            set = reinterpret_cast<Set>(reinterpret_cast<void*>(GetProcAddress(avrt, "AvSetMmThreadCharacteristicsW")));
            revert = reinterpret_cast<Revert>(reinterpret_cast<void*>(GetProcAddress(avrt, "AvRevertMmThreadCharacteristics")));
        }
    }
};
const Mmcss& mmcss() {
    static const Mmcss functions;
    return functions;
}

// The library's render or capture stream set-up and loop, written out
// directly: default endpoint, client, shared event-driven mono float at
// 48 kHz with the library's buffer (20 ms capture, 30 ms render), service,
// start, then one wait (50 ms at most) and one buffer exchange per turn. The
// wait also ends on a stop event. Closed as Chromium's and WebRTC's streams
// close: the stop event is set and the worker, which calls Stop and the
// releases before it ends, is joined. Both ends of that are timed from the
// stop request: the last release (stop_done: what Windows needs, a reference)
// and the join's return (the close a caller gets, the peer of ka_close). Like
// the library's workers and the anchors' audio threads, the worker registers
// with MMCSS as "Pro Audio" first and reverts after its last release.
struct DirectStream {
    bool capture = false;
    // Also look up the default output every 2 s, as a render stream that
    // follows the default does.
    bool check_default = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> ready{false};
    std::atomic<bool> failed{false};
    HANDLE stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Clock::time_point stop_done;
    std::thread worker;

    void run() {
        DWORD task_index = 0;
        const HANDLE registration = mmcss().set ? mmcss().set(L"Pro Audio", &task_index) : nullptr;
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IMMDeviceEnumerator* enumerator = nullptr;
        IMMDevice* device = nullptr;
        IAudioClient* client = nullptr;
        IAudioRenderClient* render = nullptr;
        IAudioCaptureClient* capturer = nullptr;
        HANDLE event = nullptr;
        LPWSTR id = nullptr;
        WAVEFORMATEX format{WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 48000 * 4, 4, 32, 0};
        const DWORD flags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                            AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
        bool ok = SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                             __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator))) &&
                  SUCCEEDED(enumerator->GetDefaultAudioEndpoint(capture ? eCapture : eRender, eConsole, &device)) &&
                  SUCCEEDED(device->GetId(&id)) &&
                  SUCCEEDED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                             reinterpret_cast<void**>(&client))) &&
                  SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, capture ? 200000 : 300000, 0,
                                               &format, nullptr)) &&
                  (event = CreateEventA(nullptr, FALSE, FALSE, nullptr)) != nullptr &&
                  SUCCEEDED(client->SetEventHandle(event)) &&
                  (capture ? SUCCEEDED(client->GetService(__uuidof(IAudioCaptureClient),
                                                          reinterpret_cast<void**>(&capturer)))
                           : SUCCEEDED(client->GetService(__uuidof(IAudioRenderClient),
                                                          reinterpret_cast<void**>(&render)))) &&
                  SUCCEEDED(client->Start());
        if (!ok) {
            failed = true;
        } else {
            ready = true;
            std::vector<float> scratch;
            auto last_check = Clock::now();
            while (!stop.load()) {
                if (check_default && Clock::now() - last_check > std::chrono::seconds(2)) {
                    last_check = Clock::now();
                    IMMDeviceEnumerator* again = nullptr;
                    IMMDevice* current = nullptr;
                    LPWSTR current_id = nullptr;
                    if (SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                                   __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&again))) &&
                        SUCCEEDED(again->GetDefaultAudioEndpoint(eRender, eConsole, &current)) &&
                        SUCCEEDED(current->GetId(&current_id))) {
                        benchmark_sink = wcscmp(current_id, id);
                    }
                    if (current_id) CoTaskMemFree(current_id);
                    if (current) current->Release();
                    if (again) again->Release();
                }
                const HANDLE waits[] = {event, stop_event};
                if (WaitForMultipleObjects(2, waits, FALSE, 50) == WAIT_OBJECT_0 + 1) continue;
                if (capture) {
                    BYTE* data;
                    UINT32 frames;
                    DWORD buffer_flags;
                    while (capturer->GetBuffer(&data, &frames, &buffer_flags, nullptr, nullptr) == S_OK) {
                        scratch.assign(reinterpret_cast<float*>(data), reinterpret_cast<float*>(data) + frames);
                        capturer->ReleaseBuffer(frames);
                    }
                } else {
                    UINT32 size = 0, padding = 0;
                    client->GetBufferSize(&size);
                    client->GetCurrentPadding(&padding);
                    const UINT32 frames = size - padding;
                    if (frames == 0) continue;
                    BYTE* data;
                    scratch.assign(frames, 0.0f);
                    if (SUCCEEDED(render->GetBuffer(frames, &data))) {
                        std::memcpy(data, scratch.data(), frames * sizeof(float));
                        render->ReleaseBuffer(frames, 0);
                    }
                }
            }
            client->Stop();
        }
        if (capturer) capturer->Release();
        if (render) render->Release();
        if (event) CloseHandle(event);
        if (client) client->Release();
        stop_done = Clock::now();
        if (id) CoTaskMemFree(id);
        if (device) device->Release();
        if (enumerator) enumerator->Release();
        if (registration && mmcss().revert) mmcss().revert(registration);
    }

    // Starts the worker and waits for it to be ready, like an open call.
    bool open() {
        worker = std::thread([this] { run(); });
        while (!ready.load() && !failed.load()) std::this_thread::yield();
        return ready.load();
    }
    struct CloseTimes {
        double released_ms;  // from the stop request to the last release
        double joined_ms;    // from the stop request to the join's return
    };
    CloseTimes close() {
        const auto start = Clock::now();
        stop = true;
        SetEvent(stop_event);
        worker.join();
        const auto joined = Clock::now();
        CloseHandle(stop_event);
        const auto ms = [&](Clock::time_point end) { return std::chrono::duration<double, std::milli>(end - start).count(); };
        return {ms(stop_done), ms(joined)};
    }
};

void report(const char* key, double value) { std::printf("%s=%.4g\n", key, value); }

struct Side {
    const char* name;
    bool capture;
};

void measure(const KeloAudio& audio, const Side& side, int opens) {
    const auto open_library = [&]() -> StreamHandle* {
        return side.capture ? audio.open_capture("", 0) : audio.open_render("");
    };
    if ((side.capture ? (void*)audio.open_capture : (void*)audio.open_render) == nullptr) {
        std::printf("%s_missing=1\n", side.name);
        return;
    }
    std::vector<double> library_open, direct_open, library_close, direct_close, peer_close;
    for (int i = 0; i < opens; ++i) {
        auto start = Clock::now();
        StreamHandle* handle = open_library();
        library_open.push_back(ms_since(start));
        if (!handle) {
            std::printf("%s_error=%s\n", side.name, audio.error_text().c_str());
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        start = Clock::now();
        audio.close(handle);
        library_close.push_back(ms_since(start));

        DirectStream direct;
        direct.capture = side.capture;
        start = Clock::now();
        if (!direct.open()) {
            std::printf("%s_direct_error=1\n", side.name);
            direct.close();
            return;
        }
        direct_open.push_back(ms_since(start));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const DirectStream::CloseTimes closed = direct.close();
        direct_close.push_back(closed.released_ms);
        peer_close.push_back(closed.joined_ms);
    }
    const std::string prefix = side.name;
    report((prefix + "_open_ms").c_str(), median(library_open));
    report((prefix + "_direct_open_ms").c_str(), median(direct_open));
    report((prefix + "_close_ms").c_str(), median(library_close));
    report((prefix + "_close_max_ms").c_str(), *std::max_element(library_close.begin(), library_close.end()));
    report((prefix + "_direct_close_ms").c_str(), median(direct_close));
    report((prefix + "_peer_close_ms").c_str(), median(peer_close));
    report((prefix + "_peer_close_max_ms").c_str(), *std::max_element(peer_close.begin(), peer_close.end()));
    // Under Wine a close takes about 2 ms, or one audio period (about 10.6 ms)
    // more; how many closes of each side took the long way.
    const auto slow = [](const std::vector<double>& times) {
        return static_cast<double>(std::count_if(times.begin(), times.end(), [](double ms) { return ms > 6.0; }));
    };
    report((prefix + "_close_slow_count").c_str(), slow(library_close));
    report((prefix + "_peer_close_slow_count").c_str(), slow(peer_close));

    // CPU per second of an idle running stream (nobody reads or writes),
    // measured in turns with the direct loops so that drifts of the machine
    // fall on all of them alike; the median of the turns is reported.
    constexpr int kIdleSeconds = 8;
    constexpr int kTurns = 3;
    const auto idle_cpu = [&](const std::function<void()>& start, const std::function<void()>& stop) {
        start();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const double cpu = process_cpu_ms();
        std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
        const double used = (process_cpu_ms() - cpu) / kIdleSeconds;
        stop();
        return used;
    };
    std::vector<double> library_cpu, direct_cpu, checking_cpu;
    for (int turn = 0; turn < kTurns; ++turn) {
        StreamHandle* handle = nullptr;
        library_cpu.push_back(idle_cpu([&] { handle = open_library(); }, [&] { audio.close(handle); }));
        for (bool check : {false, true}) {
            if (check && side.capture) continue;
            DirectStream direct;
            direct.capture = side.capture;
            direct.check_default = check;
            (check ? checking_cpu : direct_cpu).push_back(idle_cpu([&] { direct.open(); }, [&] { direct.close(); }));
        }
    }
    report((prefix + "_idle_cpu_ms_per_s").c_str(), median(library_cpu));
    report((prefix + "_direct_idle_cpu_ms_per_s").c_str(), median(direct_cpu));
    if (!checking_cpu.empty()) report((prefix + "_direct_checking_idle_cpu_ms_per_s").c_str(), median(checking_cpu));
}

// One call of ka_devices or ka_apps on the host's thread, in microseconds
// (median of `calls`), on a thread whose COM state is set up by `own_com`:
// none (each call then starts and ends COM for itself) or the thread's own MTA.
double host_call_us(const std::function<char*()>& call, bool own_com, int calls) {
    std::vector<double> times;
    std::thread([&] {
        const bool joined = own_com && SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        for (int i = 0; i < calls; ++i) {
            const auto start = Clock::now();
            char* text = call();
            times.push_back(ms_since(start) * 1000);
            if (text == nullptr) {
                times.clear();
                break;
            }
            benchmark_sink = static_cast<int>(std::strlen(text));
        }
        if (joined) CoUninitialize();
    }).join();
    return median(times);
}

// What ka_devices and ka_apps cost on a host thread without COM, where each
// call starts COM and ends it again, against a thread in its own MTA. Without
// COM the cost depends on whether another thread keeps the process's MTA
// alive (as every stream worker that has run does); both are measured.
void measure_host_calls(const KeloAudio& audio, int calls) {
    const std::pair<const char*, std::function<char*()>> exports[] = {
        {"devices", [&] { return audio.devices(1); }},
        {"apps", [&] { return audio.apps ? audio.apps() : nullptr; }},
    };
    for (const auto& [name, call] : exports) {
        const std::string prefix = name;
        report((prefix + "_no_com_alone_us").c_str(), host_call_us(call, false, calls));
        report((prefix + "_own_mta_us").c_str(), host_call_us(call, true, calls));
    }
    // What a call adds on a thread without COM: one start and end of COM.
    std::vector<double> pairs;
    std::thread([&] {
        for (int i = 0; i < calls; ++i) {
            const auto start = Clock::now();
            if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) CoUninitialize();
            pairs.push_back(ms_since(start) * 1000);
        }
    }).join();
    report("com_start_end_alone_us", median(pairs));
    // Another thread holds the MTA while the calls run.
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        holding = true;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        CoUninitialize();
    });
    while (!holding.load()) std::this_thread::yield();
    for (const auto& [name, call] : exports) {
        report((std::string(name) + "_no_com_mta_held_us").c_str(), host_call_us(call, false, calls));
    }
    release = true;
    holder.join();
}


// The id of the endpoint named `name` in a ka_devices text, or nothing.
std::optional<std::string> endpoint_id(const KeloAudio& audio, int32_t outputs, const std::string& name) {
    const std::string json = audio.take(audio.devices(outputs));
    const size_t at = json.find("\"name\":\"" + name + "\"");
    if (at == std::string::npos) return std::nullopt;
    const size_t open = json.rfind("{\"id\":\"", at);
    if (open == std::string::npos) return std::nullopt;
    const size_t start = open + 7;
    return json.substr(start, json.find('"', start) - start);
}

std::wstring widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());  // endpoint ids are ASCII
}

// Wine's default output follows the winepulse registry value.
bool set_wine_default_output(const std::string& id) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Drivers\\winepulse.drv", 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    const std::wstring value = widen(id);
    const LONG done = RegSetValueExW(key, L"DefaultOutput", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return done == ERROR_SUCCESS;
}

void clear_wine_default_output() {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\Drivers\\winepulse.drv", L"DefaultOutput");
}

// The peer of the default-switch row: an endpoint notification client of
// this process, noting when Windows reports a new console default output.
class SwitchListener final : public IMMNotificationClient {
public:
    std::atomic<Clock::rep> reported{0};  // 0: nothing reported yet
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
            *out = static_cast<IMMNotificationClient*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }   // lives on main's stack, unregistered before it goes
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
        Clock::rep none = 0;
        if (flow == eRender && role == eConsole) reported.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }
};

// A render stream that follows the default output, while the default is
// moved between the two null sinks through Wine's registry value: the time
// from the switch until ka_write fails with the change, against the time
// until this process's own notification client hears of it.
void measure_default_switch(const KeloAudio& audio, int switches) {
    const auto a = endpoint_id(audio, 1, "KeloSinkA");
    const auto b = endpoint_id(audio, 1, "KeloSinkB");
    if (!a || !b) {
        std::printf("default_switch_error=no KeloSinkA/KeloSinkB\n");
        return;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    IMMDeviceEnumerator* enumerator = nullptr;
    SwitchListener listener;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(&enumerator))) ||
        FAILED(enumerator->RegisterEndpointNotificationCallback(&listener))) {
        std::printf("default_switch_error=no notification client\n");
        if (enumerator) enumerator->Release();
        return;
    }
    set_wine_default_output(*a);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> failed_after, reported_after;
    for (int i = 0; i < switches; ++i) {
        StreamHandle* handle = audio.open_render("");
        if (!handle) {
            std::printf("default_switch_error=%s\n", audio.error_text().c_str());
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        listener.reported = 0;
        if (!set_wine_default_output(i % 2 == 0 ? *b : *a)) {
            std::printf("default_switch_error=registry\n");
            audio.close(handle);
            break;
        }
        const auto switched = Clock::now();
        float none = 0.0f;
        while (audio.write(handle, &none, 0) != -1 && Clock::now() - switched < std::chrono::seconds(5)) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        failed_after.push_back(ms_since(switched));
        const std::string error = audio.error_text();
        if (error != "dispositivo padr\xc3\xa3o trocado") std::printf("default_switch_stream_error=%s\n", error.c_str());
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (listener.reported.load() == 0 && Clock::now() < deadline) std::this_thread::yield();
        const Clock::rep reported = listener.reported.load();
        if (reported != 0) {
            reported_after.push_back(
                std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(reported)) - switched).count());
        }
        audio.close(handle);
    }
    enumerator->UnregisterEndpointNotificationCallback(&listener);
    enumerator->Release();
    clear_wine_default_output();
    if (failed_after.empty()) return;
    report("default_switch_fail_ms", median(failed_after));
    report("default_switch_fail_max_ms", *std::max_element(failed_after.begin(), failed_after.end()));
    report("default_switch_count", static_cast<double>(failed_after.size()));
    if (!reported_after.empty()) report("default_switch_notify_ms", median(reported_after));
}

// A capture of a sink's monitor kept in one growing record. count() is where
// the next captured sample will stand.
class Recording {
public:
    virtual ~Recording() = default;
    virtual size_t count() = 0;
    // The first sample at or after `from` louder than `level`, or nothing.
    virtual std::optional<size_t> first_loud(size_t from, float level) = 0;
};

// The first sample at or after `from` louder than `level`, or nothing.
std::optional<size_t> first_loud_in(const std::vector<float>& samples, size_t from, float level) {
    for (size_t i = from; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > level) return i;
    }
    return std::nullopt;
}

// Through the exports: ka_read on a thread of its own, into the record.
class MonitorRecord final : public Recording {
public:
    MonitorRecord(const KeloAudio& audio, StreamHandle* handle) : audio_(audio), handle_(handle) {
        samples_.reserve(48000 * 60);
        thread_ = std::thread([this] {
            std::vector<float> block(480);
            while (!stop_.load()) {
                const intptr_t got = audio_.read(handle_, block.data(), block.size());
                if (got > 0) {
                    std::lock_guard guard(lock_);
                    samples_.insert(samples_.end(), block.begin(), block.begin() + got);
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    }
    ~MonitorRecord() override {
        stop_ = true;
        thread_.join();
    }
    size_t count() override {
        std::lock_guard guard(lock_);
        return samples_.size() + audio_.queued(handle_);
    }
    std::optional<size_t> first_loud(size_t from, float level) override {
        std::lock_guard guard(lock_);
        return first_loud_in(samples_, from, level);
    }

private:
    const KeloAudio& audio_;
    StreamHandle* handle_;
    std::mutex lock_;
    std::vector<float> samples_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The round trip's peer: a render stream on the same sink made with the
// raw calls in the order of Microsoft's shared event-driven render sample,
// the endpoint buffer filled with silence before Start (pre_fill), fed from
// a queue the way the library's worker drains ka_write's.
struct RawRender {
    std::wstring id;
    bool pre_fill = true;
    std::atomic<bool> stop{false}, ready{false}, failed{false};
    HANDLE stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::mutex lock;
    std::vector<float> pending;
    std::thread worker;

    void write(const std::vector<float>& samples) {
        std::lock_guard guard(lock);
        pending.insert(pending.end(), samples.begin(), samples.end());
    }
    void run() {
        DWORD task_index = 0;
        const HANDLE registration = mmcss().set ? mmcss().set(L"Pro Audio", &task_index) : nullptr;
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IMMDeviceEnumerator* enumerator = nullptr;
        IMMDevice* device = nullptr;
        IAudioClient* client = nullptr;
        IAudioRenderClient* render = nullptr;
        HANDLE event = nullptr;
        WAVEFORMATEX format{WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 48000 * 4, 4, 32, 0};
        const DWORD flags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                            AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
        UINT32 size = 0;
        BYTE* data = nullptr;
        bool ok = SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                             __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(&enumerator))) &&
                  SUCCEEDED(enumerator->GetDevice(id.c_str(), &device)) &&
                  SUCCEEDED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                             reinterpret_cast<void**>(&client))) &&
                  SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 300000, 0, &format, nullptr)) &&
                  (event = CreateEventA(nullptr, FALSE, FALSE, nullptr)) != nullptr &&
                  SUCCEEDED(client->SetEventHandle(event)) &&
                  SUCCEEDED(client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&render))) &&
                  SUCCEEDED(client->GetBufferSize(&size));
        if (ok && pre_fill) {
            ok = SUCCEEDED(render->GetBuffer(size, &data)) &&
                 SUCCEEDED(render->ReleaseBuffer(size, AUDCLNT_BUFFERFLAGS_SILENT));
        }
        ok = ok && SUCCEEDED(client->Start());
        if (!ok) {
            failed = true;
        } else {
            ready = true;
            std::vector<float> scratch;
            while (!stop.load()) {
                const HANDLE waits[] = {event, stop_event};
                if (WaitForMultipleObjects(2, waits, FALSE, 50) == WAIT_OBJECT_0 + 1) continue;
                UINT32 padding = 0;
                client->GetCurrentPadding(&padding);
                const UINT32 frames = size - padding;
                if (frames == 0) continue;
                scratch.assign(frames, 0.0f);
                {
                    std::lock_guard guard(lock);
                    const size_t taken = std::min<size_t>(frames, pending.size());
                    std::copy(pending.begin(), pending.begin() + taken, scratch.begin());
                    pending.erase(pending.begin(), pending.begin() + taken);
                }
                if (SUCCEEDED(render->GetBuffer(frames, &data))) {
                    std::memcpy(data, scratch.data(), frames * sizeof(float));
                    render->ReleaseBuffer(frames, 0);
                }
            }
            client->Stop();
        }
        if (render) render->Release();
        if (event) CloseHandle(event);
        if (client) client->Release();
        if (device) device->Release();
        if (enumerator) enumerator->Release();
        if (registration && mmcss().revert) mmcss().revert(registration);
    }
    bool open() {
        worker = std::thread([this] { run(); });
        while (!ready.load() && !failed.load()) std::this_thread::yield();
        return ready.load();
    }
    void close() {
        stop = true;
        SetEvent(stop_event);
        worker.join();
        CloseHandle(stop_event);
    }
};

// Round-trip latency on KeloSinkA: a capture of its monitor runs; a fresh
// render stream on the sink is given 100 ms of a 1 kHz cosine (first sample
// at full level) 200 ms after it opened; the latency is the number of
// captured samples between the capture's count at the write and the tone's
// first sample, over 48000. Through the DLL, against the raw calls with and
// without the silent pre-fill before Start, in turns.
void measure_round_trip(const KeloAudio& audio, int trials, int settle_ms) {
    const auto sink = endpoint_id(audio, 1, "KeloSinkA");
    const auto monitor = endpoint_id(audio, 0, "Monitor of KeloSinkA");
    if (!sink || !monitor) {
        std::printf("round_trip_error=no KeloSinkA or its monitor\n");
        return;
    }
    StreamHandle* capture = audio.open_capture(monitor->c_str(), 0);
    if (!capture) {
        std::printf("round_trip_error=%s\n", audio.error_text().c_str());
        return;
    }
    std::vector<float> tone(4800);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * static_cast<float>(std::cos(2 * 3.14159265358979 * 1000 * i / 48000.0));
    std::vector<double> library_ms, peer_ms, bare_ms;
    {
        MonitorRecord record(audio, capture);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto latency_ms = [&](const std::function<void()>& write) -> std::optional<double> {
            const size_t mark = record.count();
            write();
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            const auto first = record.first_loud(mark, 0.05f);
            if (!first) return std::nullopt;
            return (*first - mark) / 48.0;
        };
        for (int trial = 0; trial < trials; ++trial) {
            StreamHandle* render = audio.open_render(sink->c_str());
            if (!render) {
                std::printf("round_trip_error=%s\n", audio.error_text().c_str());
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
            if (const auto ms = latency_ms([&] { audio.write(render, tone.data(), tone.size()); })) library_ms.push_back(*ms);
            audio.close(render);
            for (bool pre_fill : {true, false}) {
                RawRender raw;
                raw.id = widen(*sink);
                raw.pre_fill = pre_fill;
                if (raw.open()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
                    if (const auto ms = latency_ms([&] { raw.write(tone); })) (pre_fill ? peer_ms : bare_ms).push_back(*ms);
                }
                raw.close();
            }
        }
    }
    audio.close(capture);
    if (!library_ms.empty()) report("round_trip_ms", median(library_ms));
    if (!peer_ms.empty()) report("round_trip_direct_ms", median(peer_ms));
    if (!bare_ms.empty()) report("round_trip_direct_no_prefill_ms", median(bare_ms));
    report("round_trip_trials", static_cast<double>(library_ms.size()));
}

// The other half of the round trip's peer: a capture of the sink's monitor
// made with the raw calls, event-driven with the library's 20 ms buffer on a
// thread of its own, every packet appended to the record as it is taken.
class RawCapture final : public Recording {
public:
    explicit RawCapture(std::wstring id) : id_(std::move(id)) { samples_.reserve(48000 * 60); }
    ~RawCapture() override {
        if (worker_.joinable()) {
            stop_ = true;
            SetEvent(stop_event_);
            worker_.join();
        }
        CloseHandle(stop_event_);
    }
    bool open() {
        worker_ = std::thread([this] { run(); });
        while (!ready_.load() && !failed_.load()) std::this_thread::yield();
        return ready_.load();
    }
    size_t count() override {
        std::lock_guard guard(lock_);
        return samples_.size();
    }
    std::optional<size_t> first_loud(size_t from, float level) override {
        std::lock_guard guard(lock_);
        return first_loud_in(samples_, from, level);
    }

private:
    void run() {
        DWORD task_index = 0;
        const HANDLE registration = mmcss().set ? mmcss().set(L"Pro Audio", &task_index) : nullptr;
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IMMDeviceEnumerator* enumerator = nullptr;
        IMMDevice* device = nullptr;
        IAudioClient* client = nullptr;
        IAudioCaptureClient* capturer = nullptr;
        HANDLE event = nullptr;
        WAVEFORMATEX format{WAVE_FORMAT_IEEE_FLOAT, 1, 48000, 48000 * 4, 4, 32, 0};
        const DWORD flags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                            AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
        const bool ok =
            SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                       reinterpret_cast<void**>(&enumerator))) &&
            SUCCEEDED(enumerator->GetDevice(id_.c_str(), &device)) &&
            SUCCEEDED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client))) &&
            SUCCEEDED(client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, 200000, 0, &format, nullptr)) &&
            (event = CreateEventA(nullptr, FALSE, FALSE, nullptr)) != nullptr && SUCCEEDED(client->SetEventHandle(event)) &&
            SUCCEEDED(client->GetService(__uuidof(IAudioCaptureClient), reinterpret_cast<void**>(&capturer))) &&
            SUCCEEDED(client->Start());
        if (!ok) {
            failed_ = true;
        } else {
            ready_ = true;
            while (!stop_.load()) {
                const HANDLE waits[] = {event, stop_event_};
                if (WaitForMultipleObjects(2, waits, FALSE, 50) == WAIT_OBJECT_0 + 1) continue;
                BYTE* data;
                UINT32 frames;
                DWORD buffer_flags;
                while (capturer->GetBuffer(&data, &frames, &buffer_flags, nullptr, nullptr) == S_OK) {
                    {
                        std::lock_guard guard(lock_);
                        if (buffer_flags & AUDCLNT_BUFFERFLAGS_SILENT) {
                            samples_.insert(samples_.end(), frames, 0.0f);
                        } else {
                            const float* first = reinterpret_cast<const float*>(data);
                            samples_.insert(samples_.end(), first, first + frames);
                        }
                    }
                    capturer->ReleaseBuffer(frames);
                }
            }
            client->Stop();
        }
        if (capturer) capturer->Release();
        if (event) CloseHandle(event);
        if (client) client->Release();
        if (device) device->Release();
        if (enumerator) enumerator->Release();
        if (registration && mmcss().revert) mmcss().revert(registration);
    }

    std::wstring id_;
    std::atomic<bool> stop_{false}, ready_{false}, failed_{false};
    HANDLE stop_event_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::mutex lock_;
    std::vector<float> samples_;
    std::thread worker_;
};

// Either half of a round trip: the capture of the sink's monitor through the
// exports or the raw calls, and the render stream on the sink through the
// exports or the raw calls (with or without the silence before Start).
enum class CaptureSide { library, raw };
enum class RenderSide { library, raw_pre_fill, raw_empty };

// Which pair of halves one round trip uses, and the key it is reported under.
struct Pairing {
    const char* key;
    const KeloAudio* library;  // the build whose exports the library halves use
    CaptureSide capture;
    RenderSide render;
};

// The two shapes a host writes in: "steady", words into a stream that has
// run a while (render opened, 400 ms read, then the tone), and "first", the
// first words as soon as the render stream's open returns. Either way the
// tone is 200 ms of 1 kHz at 0.25 (first sample at full level), 1.2 s more is
// read, and the round trip is from the capture's count at the write (what was
// queued included) to the first sample above 0.05, in ms. The capture of the
// monitor is `running` (opened before, kept), or opened for this round trip
// alone (`running` null): then the render stream opens right after it in the
// steady shape, and after 400 ms of it in the first-words shape.
std::optional<double> one_round_trip(const Pairing& pairing, bool steady, Recording* running, const std::string& sink,
                                     const std::string& monitor, const std::vector<float>& tone) {
    const KeloAudio& audio = *pairing.library;
    StreamHandle* capture_handle = nullptr;
    std::unique_ptr<Recording> own_record;
    if (!running) {
        if (pairing.capture == CaptureSide::library) {
            capture_handle = audio.open_capture(monitor.c_str(), 0);
            if (!capture_handle) return std::nullopt;
            own_record = std::make_unique<MonitorRecord>(audio, capture_handle);
        } else {
            auto raw = std::make_unique<RawCapture>(widen(monitor));
            if (!raw->open()) return std::nullopt;
            own_record = std::move(raw);
        }
        // The first words: the capture has run a while when the render stream opens.
        if (!steady) std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    Recording& record = running ? *running : *own_record;
    StreamHandle* render_handle = nullptr;
    std::optional<RawRender> raw_render;
    bool opened = false;
    if (pairing.render == RenderSide::library) {
        render_handle = audio.open_render(sink.c_str());
        opened = render_handle != nullptr;
    } else {
        raw_render.emplace();
        raw_render->id = widen(sink);
        raw_render->pre_fill = pairing.render == RenderSide::raw_pre_fill;
        opened = raw_render->open();
    }
    std::optional<double> latency;
    if (opened) {
        if (steady) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        const size_t mark = record.count();
        if (render_handle) {
            audio.write(render_handle, tone.data(), tone.size());
        } else {
            raw_render->write(tone);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        if (const auto first = record.first_loud(mark, 0.05f)) latency = (*first - mark) / 48.0;
    }
    if (render_handle) audio.close(render_handle);
    if (raw_render) raw_render->close();
    own_record.reset();
    if (capture_handle) audio.close(capture_handle);
    return latency;
}

// Both shapes of the round trip on KeloSinkA, every pairing of the halves
// taken in turns within each trial so that all of them see the same load;
// one median of `trials` per shape and pairing. With `running_captures` a
// capture through the exports and a raw one run for the whole measurement
// (as a translator's capture does), else each round trip opens its own. With
// a second build of the library (`other`), its full round trip and its
// render half join the turns.
void measure_round_trip_shapes(const KeloAudio& audio, const KeloAudio* other, int trials, bool running_captures) {
    const std::string prefix = running_captures ? "shape_" : "fresh_shape_";
    const auto sink = endpoint_id(audio, 1, "KeloSinkA");
    const auto monitor = endpoint_id(audio, 0, "Monitor of KeloSinkA");
    if (!sink || !monitor) {
        std::printf("%serror=no KeloSinkA or its monitor\n", prefix.c_str());
        return;
    }
    std::vector<float> tone(9600);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 0.25f * static_cast<float>(std::cos(2 * 3.14159265358979 * 1000 * i / 48000.0));
    }
    std::vector<Pairing> pairings = {
        {"ours", &audio, CaptureSide::library, RenderSide::library},
        {"raw_pre_fill", &audio, CaptureSide::raw, RenderSide::raw_pre_fill},
        {"raw_empty", &audio, CaptureSide::raw, RenderSide::raw_empty},
        {"our_render_raw_capture", &audio, CaptureSide::raw, RenderSide::library},
        {"raw_pre_fill_render_our_capture", &audio, CaptureSide::library, RenderSide::raw_pre_fill},
        {"raw_empty_render_our_capture", &audio, CaptureSide::library, RenderSide::raw_empty},
    };
    if (other) {
        pairings.push_back({"other", other, CaptureSide::library, RenderSide::library});
        pairings.push_back({"other_render_raw_capture", other, CaptureSide::raw, RenderSide::library});
    }
    StreamHandle* library_capture = nullptr;
    std::unique_ptr<MonitorRecord> library_record;
    std::unique_ptr<RawCapture> raw_record;
    if (running_captures) {
        library_capture = audio.open_capture(monitor->c_str(), 0);
        raw_record = std::make_unique<RawCapture>(widen(*monitor));
        if (!library_capture || !raw_record->open()) {
            std::printf("%serror=capture not opened\n", prefix.c_str());
            raw_record.reset();
            if (library_capture) audio.close(library_capture);
            return;
        }
        library_record = std::make_unique<MonitorRecord>(audio, library_capture);
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    std::vector<std::vector<double>> times(pairings.size() * 2);
    for (int trial = 0; trial < trials; ++trial) {
        for (int shape = 0; shape < 2; ++shape) {
            for (size_t p = 0; p < pairings.size(); ++p) {
                Recording* running = nullptr;
                if (running_captures) {
                    running = pairings[p].capture == CaptureSide::library ? static_cast<Recording*>(library_record.get())
                                                                          : raw_record.get();
                }
                if (const auto ms = one_round_trip(pairings[p], shape == 0, running, *sink, *monitor, tone)) {
                    times[shape * pairings.size() + p].push_back(*ms);
                }
            }
        }
    }
    library_record.reset();
    raw_record.reset();
    if (library_capture) audio.close(library_capture);
    for (int shape = 0; shape < 2; ++shape) {
        for (size_t p = 0; p < pairings.size(); ++p) {
            const auto& values = times[shape * pairings.size() + p];
            const std::string key = prefix + (shape == 0 ? "steady_" : "first_") + pairings[p].key;
            if (values.empty()) {
                std::printf("%s_error=no round trip\n", key.c_str());
                continue;
            }
            report((key + "_ms").c_str(), median(values));
            report((key + "_trials").c_str(), static_cast<double>(values.size()));
            std::string all;
            for (double v : values) {
                char text[32];
                std::snprintf(text, sizeof text, "%s%.1f", all.empty() ? "" : ",", v);
                all += text;
            }
            std::printf("%s_all=%s\n", key.c_str(), all.c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int opens = argc > 1 ? std::atoi(argv[1]) : 20;
    const int cap_seconds = argc > 2 ? std::atoi(argv[2]) : 13;
    const KeloAudio audio = load_kelo_audio();
    if (!audio.module) {
        std::printf("error=kelo_audio.dll not loaded\n");
        return 1;
    }
    // Nothing running: the process's own background CPU.
    double cpu = process_cpu_ms();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    report("baseline_cpu_ms_per_s", (process_cpu_ms() - cpu) / 2);

    // The two shapes of the round trip, optionally beside a second build of
    // the library: wine_bench.exe - - round-trip[-fresh] [trials] [other.dll].
    const bool fresh = argc > 3 && std::strcmp(argv[3], "round-trip-fresh") == 0;
    if (argc > 3 && (std::strcmp(argv[3], "round-trip") == 0 || fresh)) {
        KeloAudio other;
        if (argc > 5) {
            other.module = LoadLibraryA(argv[5]);
            if (!other.module) {
                std::printf("error=%s not loaded\n", argv[5]);
                return 1;
            }
            resolve_exports(other, [module = other.module](const char* name) {
                return reinterpret_cast<void*>(GetProcAddress(module, name));
            });
        }
        if (argc > 5) std::printf("other_library=%s\n", argv[5]);
        measure_round_trip_shapes(audio, argc > 5 ? &other : nullptr, argc > 4 ? std::atoi(argv[4]) : 7, !fresh);
        return 0;
    }
    // Before any stream has run: no library worker keeps the MTA alive yet.
    if (argc > 3 && std::strcmp(argv[3], "render-latency") == 0) {  // these figures only
        if (argc <= 4) measure_default_switch(audio, 6);
        measure_round_trip(audio, argc > 5 ? std::atoi(argv[5]) : 7, argc > 4 ? std::atoi(argv[4]) : 200);
        return 0;
    }
    if (argc > 3 && std::strcmp(argv[3], "streams") == 0) {  // open, close and idle CPU only
        measure(audio, {"render", false}, opens);
        measure(audio, {"capture", true}, opens);
        return 0;
    }
    measure_host_calls(audio, 50);
    if (argc > 3 && std::strcmp(argv[3], "host-calls") == 0) return 0;  // these figures only

    measure(audio, {"render", false}, opens);
    measure(audio, {"capture", true}, opens);
    measure_default_switch(audio, 6);
    measure_round_trip(audio, 7, 200);

    // A capture stream nobody reads: its queue stops at ten seconds.
    if (audio.open_capture) {
        StreamHandle* handle = audio.open_capture("", 0);
        if (handle) {
            const SIZE_T before = private_bytes();
            size_t peak = 0;
            for (int s = 0; s < cap_seconds * 10; ++s) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                peak = std::max(peak, audio.queued(handle));
            }
            report("capture_cap_peak_samples", static_cast<double>(peak));
            report("capture_cap_private_growth_mib", (static_cast<double>(private_bytes()) - before) / (1 << 20));
            audio.close(handle);
        }
    }
    return 0;
}
