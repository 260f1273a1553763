/*
 * Simulates an audio client with its capture and render services in memory, so that a test can
 * feed packets, script failures and read back what was played. Initialize stores the format and
 * gives the capture queue its frame size; GetService then hands out the two member services.
 * Released render frames raise the client's padding and tick lowers it, called by the test or by
 * an engine thread that runs between Start and Stop. A scripted failure returns before the state
 * is touched. Each object has its own lock_; where two are held, the order is render, client,
 * capture.
 */
#include "fakes/fake_audio_client.h"

#include <ks.h>
#include <ksmedia.h>

#include <algorithm>
#include <cstring>

namespace {
// MinGW declares the subformat GUIDs without defining them anywhere.
const GUID kIeeeFloatSubtype = {STATIC_KSDATAFORMAT_SUBTYPE_IEEE_FLOAT};
const GUID kPcmSubtype = {STATIC_KSDATAFORMAT_SUBTYPE_PCM};
}  // namespace

// --- FakeAudioCaptureClient ---

void FakeAudioCaptureClient::push_samples(const std::vector<float>& samples, DWORD flags) {
    Packet packet;
    packet.bytes.resize(samples.size() * sizeof(float));
    std::memcpy(packet.bytes.data(), samples.data(), packet.bytes.size());
    packet.flags = flags;
    std::lock_guard guard(lock_);
    // Initialize sets block_align_, so the count fits the stream's format only for samples pushed
    // after it. Eight floats are 32 bytes, which at 8 bytes a frame makes 4 frames.
    packet.frames = static_cast<UINT32>(packet.bytes.size() / block_align_);
    packets_.push_back(std::move(packet));
}

// Read as floats, the fill bytes give values near 3.4e38, so a reader that ignores the silent flag
// shows up clearly in the result.
void FakeAudioCaptureClient::push_silent(UINT32 frames) {
    Packet packet;
    packet.frames = frames;
    packet.flags = AUDCLNT_BUFFERFLAGS_SILENT;
    std::lock_guard guard(lock_);
    // Not zeros: a silent packet's bytes must not be read.
    packet.bytes.assign(static_cast<size_t>(frames) * block_align_, 0x7f);
    packets_.push_back(std::move(packet));
}

// The packet is queued as given, so a test can make its announced size, frame count and bytes
// disagree.
void FakeAudioCaptureClient::push_packet(Packet packet) {
    std::lock_guard guard(lock_);
    packets_.push_back(std::move(packet));
}

size_t FakeAudioCaptureClient::pending_packets() const {
    std::lock_guard guard(lock_);
    return packets_.size();
}

UINT32 FakeAudioCaptureClient::block_align() const {
    std::lock_guard guard(lock_);
    return block_align_;
}

// Holds the sizes of successful releases in order, including the zeros of packets that were put
// back.
std::vector<UINT32> FakeAudioCaptureClient::released_frames() const {
    std::lock_guard guard(lock_);
    return released_;
}

int FakeAudioCaptureClient::misuse_count() const {
    std::lock_guard guard(lock_);
    return misuse_;
}

HRESULT FakeAudioCaptureClient::GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* device_position,
                                          UINT64* qpc_position) {
    if (data == nullptr || frames == nullptr || flags == nullptr) return E_POINTER;
    *data = nullptr;
    *frames = 0;
    *flags = 0;
    if (device_position) *device_position = 0;
    if (qpc_position) *qpc_position = 0;
    // The outputs are already cleared, so a scripted failure never leaves old values behind, and
    // the queue stays as it was.
    const MethodScript::Outcome outcome = get_buffer.next();
    if (outcome.failed()) return outcome.hr;
    std::lock_guard guard(lock_);
    // A second GetBuffer without a release in between breaks the call order; it is counted so that
    // a test can assert on it afterwards.
    if (held_) {
        ++misuse_;
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    if (packets_.empty()) return AUDCLNT_S_BUFFER_EMPTY;
    // The packet stays at the front of the queue until ReleaseBuffer, which keeps the returned
    // data pointer valid.
    Packet& packet = packets_.front();
    if (packet.frames == 0) {
        // An announced packet that turned out empty: nothing to release.
        packets_.pop_front();
        return AUDCLNT_S_BUFFER_EMPTY;
    }
    *frames = packet.frames;
    *flags = packet.flags;
    // With without_object the call succeeds but data stays null; the packet still counts as held
    // and must be released.
    if (!outcome.without_object) *data = packet.bytes.data();
    held_ = true;
    return S_OK;
}

HRESULT FakeAudioCaptureClient::ReleaseBuffer(UINT32 frames) {
    const MethodScript::Outcome outcome = release_buffer.next();
    if (outcome.failed()) return outcome.hr;
    std::lock_guard guard(lock_);
    if (!held_) {
        ++misuse_;
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    // Only the whole packet or nothing may be released. For 480 frames, 480 and 0 pass, while 240
    // is misuse and leaves the packet held.
    if (frames != 0 && frames != packets_.front().frames) {
        ++misuse_;
        return AUDCLNT_E_INVALID_SIZE;
    }
    held_ = false;
    released_.push_back(frames);
    // Releasing 0 frames keeps the packet, so the next GetBuffer delivers it again.
    if (frames != 0) packets_.pop_front();
    return S_OK;
}

HRESULT FakeAudioCaptureClient::GetNextPacketSize(UINT32* frames) {
    if (frames == nullptr) return E_POINTER;
    *frames = 0;
    // The hook runs without lock_, so it can push packets that this same call then reports.
    if (before_next_packet_size) before_next_packet_size();
    const MethodScript::Outcome outcome = get_next_packet_size.next();
    if (outcome.failed()) return outcome.hr;
    std::lock_guard guard(lock_);
    *frames = packets_.empty() ? 0 : packets_.front().announced_frames.value_or(packets_.front().frames);
    return S_OK;
}

// --- FakeAudioRenderClient ---

std::vector<float> FakeAudioRenderClient::written() const {
    std::lock_guard guard(lock_);
    return written_;
}

std::vector<FakeAudioRenderClient::Release> FakeAudioRenderClient::releases() const {
    std::lock_guard guard(lock_);
    return releases_;
}

int FakeAudioRenderClient::misuse_count() const {
    std::lock_guard guard(lock_);
    return misuse_;
}

HRESULT FakeAudioRenderClient::GetBuffer(UINT32 frames, BYTE** data) {
    if (data == nullptr) return E_POINTER;
    *data = nullptr;
    const MethodScript::Outcome outcome = get_buffer.next();
    if (outcome.failed()) return outcome.hr;
    std::lock_guard guard(lock_);
    // held_frames_ is an optional, so a buffer of 0 frames also counts as held until it is
    // released.
    if (held_frames_) {
        ++misuse_;
        return AUDCLNT_E_OUT_OF_ORDER;
    }
    // Used for a buffer requested before Initialize has supplied a format.
    UINT32 block_align = 4;
    {
        std::lock_guard client_guard(client_.lock_);
        if (client_.initialization_) block_align = client_.initialization_->format.Format.nBlockAlign;
        // Only the part not yet played is taken: with a buffer of 960 frames and a padding of 480,
        // a request for 480 passes and one for 481 is misuse.
        if (frames > client_.buffer_size_locked() - client_.padding_) {
            ++misuse_;
            return AUDCLNT_E_BUFFER_TOO_LARGE;
        }
    }
    scratch_.assign(static_cast<size_t>(frames) * block_align, 0);
    held_frames_ = frames;
    if (!outcome.without_object) *data = scratch_.data();
    return S_OK;
}

HRESULT FakeAudioRenderClient::ReleaseBuffer(UINT32 frames, DWORD flags) {
    const MethodScript::Outcome outcome = release_buffer.next();
    if (outcome.failed()) return outcome.hr;
    std::lock_guard guard(lock_);
    // Fewer frames than requested may be released, but not more. After an error the buffer remains
    // held, so the caller can still release it properly.
    if (!held_frames_ || frames > *held_frames_) {
        ++misuse_;
        return held_frames_ ? AUDCLNT_E_INVALID_SIZE : AUDCLNT_E_OUT_OF_ORDER;
    }
    // Scales the buffer to the released part: 480 frames in 3840 bytes are 8 bytes each, so
    // releasing 240 gives 1920 bytes or 480 floats. The max keeps a held buffer of 0 frames from
    // dividing by zero.
    const size_t bytes = scratch_.size() / std::max<UINT32>(*held_frames_, 1) * frames;
    const size_t samples = bytes / sizeof(float);
    const size_t first = written_.size();
    // The new part starts as zeros, and a silent release leaves it so, whatever the caller put in
    // the buffer.
    written_.resize(first + samples, 0.0f);
    if (!(flags & AUDCLNT_BUFFERFLAGS_SILENT)) std::memcpy(written_.data() + first, scratch_.data(), samples * sizeof(float));
    releases_.push_back({frames, flags});
    held_frames_.reset();
    std::lock_guard client_guard(client_.lock_);
    // Padding grows on release, not in GetBuffer, because only then do the frames count as queued
    // for playing.
    client_.padding_ += frames;
    return S_OK;
}

// --- FakeAudioClient ---

FakeAudioClient::FakeAudioClient(std::string name)
    : FakeUnknown(name),
      capture("capture service of " + name),
      render("render service of " + name, *this),
      mix_format_(fake_mix_format(48000, 2, FakeSampleType::float32)) {}

// Affects later calls of Initialize and GetMixFormat; a stream that is already initialized keeps
// its recorded format.
void FakeAudioClient::set_mix_format(const WAVEFORMATEXTENSIBLE& format) {
    std::lock_guard guard(lock_);
    mix_format_ = format;
}

WAVEFORMATEXTENSIBLE FakeAudioClient::mix_format() const {
    std::lock_guard guard(lock_);
    return mix_format_;
}

FakeAudioClient::~FakeAudioClient() {
    // The engine thread takes lock_ in order to finish, so it is stopped before the lock is taken
    // here.
    stop_engine();
    std::lock_guard guard(lock_);
    if (event_) CloseHandle(event_);
}

void FakeAudioClient::set_service(REFIID iid, IUnknown* object) {
    std::lock_guard guard(lock_);
    services_.push_back({iid, object});
}

std::optional<FakeAudioClient::Initialization> FakeAudioClient::initialization() const {
    std::lock_guard guard(lock_);
    return initialization_;
}

bool FakeAudioClient::running() const {
    std::lock_guard guard(lock_);
    return running_;
}

bool FakeAudioClient::has_event() const {
    std::lock_guard guard(lock_);
    return event_ != nullptr;
}

UINT32 FakeAudioClient::padding() const {
    std::lock_guard guard(lock_);
    return padding_;
}

void FakeAudioClient::set_padding(UINT32 frames) {
    std::lock_guard guard(lock_);
    padding_ = frames;
}

UINT32 FakeAudioClient::buffer_size() const {
    std::lock_guard guard(lock_);
    return buffer_size_locked();
}

// Expects the caller to hold lock_. A nonzero buffer_frames overrides the calculation; otherwise
// the duration counts in units of 100 ns, so 200000 at 48000 Hz gives 200000 * 48000 / 10000000 =
// 960 frames. Before Initialize the size is 0.
UINT32 FakeAudioClient::buffer_size_locked() const {
    if (buffer_frames != 0) return buffer_frames;
    if (!initialization_) return 0;
    return static_cast<UINT32>(initialization_->buffer_duration * initialization_->format.Format.nSamplesPerSec /
                               10000000);
}

void FakeAudioClient::run_engine(std::chrono::milliseconds period, PeriodHook on_period) {
    std::lock_guard guard(lock_);
    engine_period_ = period;
    on_period_ = std::move(on_period);
    // If the client is not running yet, Start launches the engine. An engine that already runs
    // keeps its period until the next start, but picks up the new hook on its next tick.
    if (running_) start_engine_locked();
}

void FakeAudioClient::tick(UINT32 period_frames) {
    PeriodHook hook;
    {
        std::lock_guard guard(lock_);
        // Clamped, since padding is unsigned: 300 frames less a period of 480 leave 0.
        padding_ -= std::min(padding_, period_frames);
        hook = on_period_;
    }
    // The hook runs on a copy and without lock_, so it may call the client's locking methods. The
    // event follows it, so a woken thread finds what the hook has prepared.
    if (hook) hook(*this, period_frames);
    signal_event();
}

void FakeAudioClient::signal_event() {
    std::lock_guard guard(lock_);
    if (event_) SetEvent(event_);
}

void FakeAudioClient::start_engine_locked() {
    // Expects the caller to hold lock_. Without a period no thread starts and the test calls tick
    // itself; a joinable engine_ means that one is running already.
    if (engine_period_.count() == 0 || engine_.joinable()) return;
    engine_quit_ = false;
    engine_ = std::thread([this] {
        std::unique_lock guard(lock_);
        const auto period = engine_period_;
        auto next = std::chrono::steady_clock::now() + period;
        // The wait gives up lock_ while it sleeps and returns true only when stop_engine has set
        // engine_quit_; a timeout means that a period has passed.
        while (!engine_wake_.wait_until(guard, next, [this] { return engine_quit_; })) {
            // A period of 10 ms at 48000 Hz gives 480 frames.
            const UINT32 frames = static_cast<UINT32>(
                period.count() * (initialization_ ? initialization_->format.Format.nSamplesPerSec : 48000) / 1000);
            // tick takes lock_ itself.
            guard.unlock();
            tick(frames);
            guard.lock();
            // Advancing from the planned time rather than from now keeps the time spent in the
            // hook from adding up as drift.
            next += period;
        }
    });
}

void FakeAudioClient::stop_engine() {
    std::thread engine;
    {
        std::lock_guard guard(lock_);
        engine_quit_ = true;
        // Moving the thread out leaves engine_ free for a later start and lets the join happen
        // without lock_, which the engine needs to see engine_quit_.
        engine = std::move(engine_);
    }
    engine_wake_.notify_all();
    if (engine.joinable() && engine.get_id() != std::this_thread::get_id()) engine.join();
    // Reached when the hook itself stops the client: the engine thread cannot join itself, and
    // destroying a joinable std::thread would end the program.
    if (engine.joinable()) engine.detach();
}

// Members are used after the count has reached 0, so the object must outlive its last reference;
// the base's Release must not delete it.
ULONG FakeAudioClient::Release() {
    const ULONG left = FakeUnknown::Release();
    // A real client stops streaming when its last reference goes.
    if (left == 0) stop_engine();
    if (left == 0 && call_log) call_log->add("IAudioClient::Release", "last reference");
    return left;
}

HRESULT FakeAudioClient::Initialize(AUDCLNT_SHAREMODE share_mode, DWORD flags, REFERENCE_TIME buffer_duration,
                                    REFERENCE_TIME periodicity, const WAVEFORMATEX* format, LPCGUID session) {
    if (format == nullptr) return E_POINTER;
    const MethodScript::Outcome outcome = initialize.next();
    if (outcome.failed()) return outcome.hr;
    std::lock_guard guard(lock_);
    // Only a successful call sets initialization_, so after a failure the same client can be
    // initialized again.
    if (initialization_) return AUDCLNT_E_ALREADY_INITIALIZED;
    // A process-loopback client has no endpoint or mix format of its own.
    if (kind == Kind::endpoint) {
        // "AUDCLNT_E_WRONG_ENDPOINT_TYPE: the AUDCLNT_STREAMFLAGS_LOOPBACK flag is
        // set but the endpoint device is a capture device" (IAudioClient::Initialize).
        if ((flags & AUDCLNT_STREAMFLAGS_LOOPBACK) && endpoint_flow == eCapture) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
        // A shared stream is mixed at the engine's rate and channel count; only
        // AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM inserts "a channel matrixer and a
        // sample rate converter" between them. The sample type the engine
        // converts itself (16-bit PCM to a float mix and back).
        const bool converted = (flags & AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM) != 0;
        if (share_mode == AUDCLNT_SHAREMODE_SHARED && !converted &&
            (format->nSamplesPerSec != mix_format_.Format.nSamplesPerSec ||
             format->nChannels != mix_format_.Format.nChannels)) {
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
    }
    Initialization record{share_mode, flags, buffer_duration, periodicity, {}, session != nullptr};
    // The caller may pass a plain WAVEFORMATEX, so the extension is read only if the tag and
    // cbSize say it is there; 22 bytes is its size. Otherwise those fields of the record stay
    // zero.
    const size_t size = format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->cbSize >= 22
                            ? sizeof(WAVEFORMATEXTENSIBLE)
                            : sizeof(WAVEFORMATEX);
    std::memcpy(&record.format, format, size);
    initialization_ = record;
    std::lock_guard capture_guard(capture.lock_);
    // push_samples divides by this value, so a format with a block alignment of 0 falls back to 4.
    capture.block_align_ = format->nBlockAlign ? format->nBlockAlign : 4;
    return S_OK;
}

HRESULT FakeAudioClient::GetBufferSize(UINT32* frames) {
    if (frames == nullptr) return E_POINTER;
    const MethodScript::Outcome outcome = get_buffer_size.next();
    if (outcome.failed()) return outcome.hr;
    std::lock_guard guard(lock_);
    if (!initialization_) return AUDCLNT_E_NOT_INITIALIZED;
    *frames = kind == Kind::process_loopback ? kProcessLoopbackBufferFrames : buffer_size_locked();
    return S_OK;
}

HRESULT FakeAudioClient::GetStreamLatency(REFERENCE_TIME* latency) { return get_stream_latency.answer_value(latency, 100000); }

HRESULT FakeAudioClient::GetCurrentPadding(UINT32* frames) {
    if (frames == nullptr) return E_POINTER;
    const MethodScript::Outcome outcome = get_current_padding.next();
    if (outcome.failed()) return outcome.hr;
    std::lock_guard guard(lock_);
    if (!initialization_) return AUDCLNT_E_NOT_INITIALIZED;
    *frames = padding_;
    return S_OK;
}

// Apart from a scripted outcome, every format is accepted without a look at the mix format, and a
// closest match is never offered.
HRESULT FakeAudioClient::IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX* format, WAVEFORMATEX** closest) {
    if (format == nullptr) return E_POINTER;
    if (closest) *closest = nullptr;
    const MethodScript::Outcome outcome = is_format_supported.next();
    return outcome.failed() ? outcome.hr : S_OK;
}

HRESULT FakeAudioClient::GetMixFormat(WAVEFORMATEX** format) {
    if (format == nullptr) return E_POINTER;
    *format = nullptr;
    const MethodScript::Outcome outcome = get_mix_format.next();
    if (outcome.failed()) return outcome.hr;
    if (kind == Kind::process_loopback) return E_NOTIMPL;
    // Success with a null format, for testing callers that rely on the result code alone.
    if (outcome.without_object) return S_OK;
    // The caller owns this memory and frees it with CoTaskMemFree. mix_format() below takes lock_,
    // so the lock must not be held here.
    auto* mix = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
    if (mix == nullptr) return E_OUTOFMEMORY;
    *mix = this->mix_format();
    *format = &mix->Format;
    return S_OK;
}

HRESULT FakeAudioClient::GetDevicePeriod(REFERENCE_TIME* default_period, REFERENCE_TIME* minimum_period) {
    const MethodScript::Outcome outcome = get_device_period.next();
    if (outcome.failed()) return outcome.hr;
    // In units of 100 ns, this is 10 ms by default and 3 ms at least.
    if (default_period) *default_period = 100000;
    if (minimum_period) *minimum_period = 30000;
    return S_OK;
}

HRESULT FakeAudioClient::Start() {
    // Logged before the outcome is known, so failed starts appear in the log too.
    if (call_log) call_log->add("IAudioClient::Start");
    const MethodScript::Outcome outcome = start.next();
    if (outcome.failed()) return outcome.hr;
    std::lock_guard guard(lock_);
    if (!initialization_) return AUDCLNT_E_NOT_INITIALIZED;
    if (running_) return AUDCLNT_E_NOT_STOPPED;
    // An event-driven stream needs SetEventHandle between Initialize and Start, or nothing could
    // wake its reader.
    if ((initialization_->flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) && event_ == nullptr) {
        return AUDCLNT_E_EVENTHANDLE_NOT_SET;
    }
    running_ = true;
    start_engine_locked();
    return S_OK;
}

HRESULT FakeAudioClient::Stop() {
    const MethodScript::Outcome outcome = stop.next();
    if (outcome.failed()) return outcome.hr;
    bool was_running;
    {
        std::lock_guard guard(lock_);
        if (!initialization_) return AUDCLNT_E_NOT_INITIALIZED;
        was_running = running_;
        running_ = false;
    }
    // Called without lock_, since it takes the lock itself and waits for a thread that needs it.
    // With running_ already false, run_engine cannot start a new engine meanwhile.
    stop_engine();
    return was_running ? S_OK : S_FALSE;
}

HRESULT FakeAudioClient::Reset() {
    const MethodScript::Outcome outcome = reset.next();
    if (outcome.failed()) return outcome.hr;
    std::lock_guard guard(lock_);
    if (running_) return AUDCLNT_E_NOT_STOPPED;
    // Drops the frames still to be played; packets queued in the capture service stay.
    padding_ = 0;
    return S_OK;
}

HRESULT FakeAudioClient::SetEventHandle(HANDLE event) {
    const MethodScript::Outcome outcome = set_event_handle.next();
    if (outcome.failed()) return outcome.hr;
    std::lock_guard guard(lock_);
    if (!initialization_) return AUDCLNT_E_NOT_INITIALIZED;
    if (!(initialization_->flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK)) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
    // The engine keeps its own reference, so it never signals a handle the library closed.
    HANDLE duplicate = nullptr;
    if (event == nullptr || !DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &duplicate, 0, FALSE,
                                             DUPLICATE_SAME_ACCESS)) {
        return E_INVALIDARG;
    }
    // A second call replaces the first duplicate, which is closed here; the destructor closes the
    // last one.
    if (event_) CloseHandle(event_);
    event_ = duplicate;
    return S_OK;
}

HRESULT FakeAudioClient::GetService(REFIID iid, void** service) {
    if (service == nullptr) return E_POINTER;
    *service = nullptr;
    const MethodScript::Outcome outcome = get_service.next();
    if (outcome.failed()) return outcome.hr;
    if (outcome.without_object) return S_OK;
    // The object is looked up under lock_ but queried after it is released, so foreign objects
    // from set_service never run under the client's lock. QueryInterface gives the caller its
    // reference.
    IUnknown* target = nullptr;
    {
        std::lock_guard guard(lock_);
        if (!initialization_) return AUDCLNT_E_NOT_INITIALIZED;
        if (iid == __uuidof(IAudioCaptureClient)) {
            target = static_cast<IAudioCaptureClient*>(&capture);
        } else if (iid == __uuidof(IAudioRenderClient)) {
            target = static_cast<IAudioRenderClient*>(&render);
        } else {
            // The loop does not stop at a match, so the last object registered for an interface
            // wins. Capture and render are matched before it and cannot be replaced this way.
            for (auto& [known, object] : services_) {
                if (IsEqualIID(known, iid)) target = object;
            }
        }
    }
    if (target == nullptr) return E_NOINTERFACE;
    return target->QueryInterface(iid, service);
}

// Checks the derived fields as well, so a format that contradicts itself fails. At 4 bytes a
// sample, stereo needs a block alignment of 8 and 48000 * 8 = 384000 bytes a second.
bool is_float_48k(const WAVEFORMATEXTENSIBLE& format, WORD channels) {
    // Mono is Windows' KSAUDIO_SPEAKER_MONO (front centre): the mixer honours the
    // mask, and a front-left mono stream plays on the left speaker only.
    const DWORD mask = channels == 1 ? SPEAKER_FRONT_CENTER : SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    return format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.Format.nChannels == channels &&
           format.Format.nSamplesPerSec == 48000 && format.Format.wBitsPerSample == 32 &&
           format.Format.nBlockAlign == 4 * channels && format.Format.nAvgBytesPerSec == 192000u * channels &&
           format.Format.cbSize == 22 && format.Samples.wValidBitsPerSample == 32 && format.dwChannelMask == mask &&
           IsEqualGUID(format.SubFormat, kIeeeFloatSubtype);
}

// Derives the sizes from the sample type: stereo floats have 32 bits and 8 bytes a frame, while
// 16-bit stereo has 4, or 192000 bytes a second at 48000 Hz.
WAVEFORMATEXTENSIBLE fake_mix_format(DWORD samples_per_second, WORD channels, FakeSampleType type) {
    const WORD bits = type == FakeSampleType::float32 ? 32 : 16;
    const WORD block_align = static_cast<WORD>(channels * bits / 8);
    WAVEFORMATEXTENSIBLE mix{};
    mix.Format = {WAVE_FORMAT_EXTENSIBLE, channels, samples_per_second, samples_per_second * block_align, block_align,
                  bits, 22};
    mix.Samples.wValidBitsPerSample = bits;
    // Channel counts other than 2 and 6 get the mono mask, so a further layout needs a case of its
    // own here.
    mix.dwChannelMask = channels == 6   ? static_cast<DWORD>(KSAUDIO_SPEAKER_5POINT1)
                        : channels == 2 ? static_cast<DWORD>(KSAUDIO_SPEAKER_STEREO)
                                        : static_cast<DWORD>(KSAUDIO_SPEAKER_MONO);
    mix.SubFormat = type == FakeSampleType::float32 ? kIeeeFloatSubtype : kPcmSubtype;
    return mix;
}
