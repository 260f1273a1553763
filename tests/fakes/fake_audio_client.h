#pragma once
// Fake audio client with its capture and render services. Every method can be
// scripted through its MethodScript. A fake engine thread (run_engine) plays
// the device: once per period it consumes rendered frames, lets the test add
// capture packets, and signals the registered event, as a real engine does.
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fakes/fake_call_log.h"
#include "fakes/fake_com.h"

class FakeAudioClient;

class FakeAudioCaptureClient : public FakeUnknown<IAudioCaptureClient> {
public:
    explicit FakeAudioCaptureClient(std::string name) : FakeUnknown(std::move(name)) {}

    struct Packet {
        std::vector<uint8_t> bytes;  // frames x block align
        UINT32 frames = 0;
        DWORD flags = 0;
        // What GetNextPacketSize reports, when it differs from what GetBuffer hands out.
        std::optional<UINT32> announced_frames;
    };
    // Queues a packet of interleaved float samples (frames = size / channels,
    // channels from the block align the client was initialised with).
    void push_samples(const std::vector<float>& samples, DWORD flags = 0);
    // Queues frames of garbage flagged AUDCLNT_BUFFERFLAGS_SILENT.
    void push_silent(UINT32 frames);
    // Queues a packet with exactly these bytes (frames as given).
    void push_packet(Packet packet);
    size_t pending_packets() const;
    UINT32 block_align() const;

    MethodScript get_next_packet_size, get_buffer, release_buffer;
    // Runs at the start of every GetNextPacketSize call, outside any fake lock.
    std::function<void()> before_next_packet_size;

    // What was released (frames per ReleaseBuffer) and any misuse of the
    // GetBuffer/ReleaseBuffer pairing seen.
    std::vector<UINT32> released_frames() const;
    int misuse_count() const;

    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                                        UINT64* qpc_position) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames) override;
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override;

private:
    friend class FakeAudioClient;
    mutable std::mutex lock_;
    UINT32 block_align_ = 4;
    std::deque<Packet> packets_;
    bool held_ = false;
    std::vector<UINT32> released_;
    int misuse_ = 0;
};

class FakeAudioRenderClient : public FakeUnknown<IAudioRenderClient> {
public:
    FakeAudioRenderClient(std::string name, FakeAudioClient& client) : FakeUnknown(std::move(name)), client_(client) {}

    MethodScript get_buffer, release_buffer;

    // Every sample released so far, interleaved as written (silent releases as zeros).
    std::vector<float> written() const;
    struct Release {
        UINT32 frames;
        DWORD flags;
    };
    std::vector<Release> releases() const;
    // Requests larger than the free space, releases without a buffer, sizes that differ.
    int misuse_count() const;

    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override;

private:
    FakeAudioClient& client_;
    mutable std::mutex lock_;
    std::vector<uint8_t> scratch_;
    std::optional<UINT32> held_frames_;
    std::vector<float> written_;
    std::vector<Release> releases_;
    int misuse_ = 0;
};

class FakeAudioClient : public FakeUnknown<IAudioClient> {
public:
    explicit FakeAudioClient(std::string name = "audio client");
    ~FakeAudioClient() override;

    FakeAudioCaptureClient capture;
    FakeAudioRenderClient render;

    MethodScript initialize, get_buffer_size, get_stream_latency, get_current_padding, is_format_supported,
        get_mix_format, get_device_period, start, stop, reset, set_event_handle, get_service;

    // Buffer size in frames; 0 derives it from the duration asked of Initialize.
    UINT32 buffer_frames = 0;
    // When set (before the library gets the client), Start and the last
    // Release are logged here.
    FakeCallLog* call_log = nullptr;

    // An endpoint's client, or a process-loopback one as ActivateAudioInterfaceAsync
    // hands out (the fake activation turns a client it hands out into one).
    // Windows' process-loopback client refuses GetMixFormat with E_NOTIMPL, and
    // its GetBufferSize succeeds with a number unrelated to the stream (reported
    // as 0, as changing values, and beyond INT_MAX). The fake answers E_NOTIMPL
    // and kProcessLoopbackBufferFrames, so a caller that takes its format or
    // sizes or paces anything by them fails in tests as it would on a PC.
    enum class Kind { endpoint, process_loopback };
    std::atomic<Kind> kind{Kind::endpoint};
    static constexpr UINT32 kProcessLoopbackBufferFrames = 3000000000u;

    // The data flow of the endpoint that hands the client out. A real client
    // is of its endpoint's flow; Initialize refuses loopback on a capture one.
    std::atomic<EDataFlow> endpoint_flow{eRender};
    // The endpoint's shared-mode mix format: GetMixFormat hands out a copy,
    // and Initialize refuses a shared stream it could not mix without
    // conversion. 48 kHz stereo float until set.
    void set_mix_format(const WAVEFORMATEXTENSIBLE& format);
    WAVEFORMATEXTENSIBLE mix_format() const;

    // GetService for any other interface hands out object->QueryInterface(iid).
    void set_service(REFIID iid, IUnknown* object);

    struct Initialization {
        AUDCLNT_SHAREMODE share_mode;
        DWORD flags;
        REFERENCE_TIME buffer_duration;
        REFERENCE_TIME periodicity;
        WAVEFORMATEXTENSIBLE format;
        bool with_session_guid;
    };
    std::optional<Initialization> initialization() const;
    bool running() const;
    bool has_event() const;
    UINT32 padding() const;
    void set_padding(UINT32 frames);
    UINT32 buffer_size() const;

    // From Start to Stop (or the last Release), a thread plays the engine: every
    // period it consumes up to one period of rendered frames from the padding,
    // calls on_period with the period's frame count, then signals the event.
    using PeriodHook = std::function<void(FakeAudioClient&, UINT32 period_frames)>;
    void run_engine(std::chrono::milliseconds period, PeriodHook on_period = {});
    // One engine period on the calling thread.
    void tick(UINT32 period_frames);

    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE share_mode, DWORD flags, REFERENCE_TIME buffer_duration,
                                         REFERENCE_TIME periodicity, const WAVEFORMATEX* format,
                                         LPCGUID session) override;
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override;
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override;
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* frames) override;
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE share_mode, const WAVEFORMATEX* format,
                                                WAVEFORMATEX** closest) override;
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** format) override;
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* default_period, REFERENCE_TIME* minimum_period) override;
    HRESULT STDMETHODCALLTYPE Start() override;
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override;
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** service) override;

private:
    friend class FakeAudioRenderClient;
    UINT32 buffer_size_locked() const;
    void start_engine_locked();
    void stop_engine();
    void signal_event();

    mutable std::mutex lock_;
    std::optional<Initialization> initialization_;
    WAVEFORMATEXTENSIBLE mix_format_;
    bool running_ = false;
    UINT32 padding_ = 0;
    HANDLE event_ = nullptr;  // our own duplicate of the registered event
    std::vector<std::pair<IID, IUnknown*>> services_;

    std::chrono::milliseconds engine_period_{0};
    PeriodHook on_period_;
    std::thread engine_;
    std::condition_variable engine_wake_;
    bool engine_quit_ = false;
};

// The 48 kHz float format the library asks for, as a fake checks it.
bool is_float_48k(const WAVEFORMATEXTENSIBLE& format, WORD channels);

// An endpoint mix format as Windows reports one: WAVE_FORMAT_EXTENSIBLE with
// IEEE float (32 bits) or PCM (16 bits) samples and the usual speaker mask
// for the channel count (stereo, 5.1).
enum class FakeSampleType { float32, pcm16 };
WAVEFORMATEXTENSIBLE fake_mix_format(DWORD samples_per_second, WORD channels, FakeSampleType type);
