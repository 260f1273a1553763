/*
 * Takes a stream from a device id to a client ready to start, and builds the two 48 kHz float
 * formats it can use. find_device yields an endpoint, activate_stream_client makes a client from
 * it, initialise_stream_client sets its format and block_align, and create_stream_event then
 * registers the event that wakes the worker. The steps must run in that order, and a failing one
 * returns an error text with its context. ProAudioThread stands apart and covers the worker thread
 * itself.
 */
#include "devices/core_audio_win.h"

#include <ks.h>
#include <ksmedia.h>

#include <string>

#include "windows/entry_points_win.h"
#include "errors/error_texts.h"
#include "text/utf8.h"
#include "errors/windows_error_win.h"

namespace {

// MinGW declares KSDATAFORMAT_SUBTYPE_IEEE_FLOAT without defining it anywhere.
const GUID kIeeeFloatSubtype = {STATIC_KSDATAFORMAT_SUBTYPE_IEEE_FLOAT};

// The frame size and byte rate follow from the channel count: two channels give 4 x 2 = 8 bytes a
// frame and 48000 x 8 = 384000 bytes a second.
WAVEFORMATEXTENSIBLE float_48k(WORD channels, DWORD channel_mask) {
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = channels;
    format.Format.nSamplesPerSec = 48000;
    format.Format.wBitsPerSample = 32;
    format.Format.nBlockAlign = static_cast<WORD>(4 * channels);
    format.Format.nAvgBytesPerSec = 48000 * format.Format.nBlockAlign;
    // Counts only the bytes that follow the basic WAVEFORMATEX: 40 - 18 = 22.
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = 32;
    format.dwChannelMask = channel_mask;
    format.SubFormat = kIeeeFloatSubtype;
    return format;
}

// The endpoint a non-empty id names, with the flow it reports for itself.
Result<Endpoint> find_device_by_id(IMMDeviceEnumerator* enumerator, std::string_view device_id) {
    const std::u16string wide_id = utf8_to_utf16(device_id);
    ComPtr<IMMDevice> device;
    HRESULT hr = enumerator->GetDevice(as_wide(wide_id), &device);
    if (const auto failed = step_failure(hr, device)) return failure(windows_error(kNotFoundContext, *failed));

    // The data flow is offered by IMMEndpoint, not by IMMDevice, hence the second interface on the
    // same object.
    ComPtr<IMMEndpoint> endpoint;
    hr = device.As(&endpoint);
    if (const auto failed = step_failure(hr, endpoint)) return failure(windows_error(kNotFoundContext, *failed));
    EDataFlow flow = eAll;
    hr = endpoint->GetDataFlow(&flow);
    if (FAILED(hr)) return failure(windows_error(kNotFoundContext, hr));
    const int value = static_cast<int>(flow);
    // Later steps know only these two directions. Any other value, such as eAll (2), is refused
    // with its number in the text.
    if (value != eRender && value != eCapture) {
        return failure(with_context(kNotFoundContext, std::string(kIllegalDirectionDetail) + std::to_string(value)));
    }
    return Endpoint{std::move(device), flow};
}

}  // namespace

Result<ComPtr<IMMDeviceEnumerator>> create_device_enumerator() {
    ComPtr<IMMDeviceEnumerator> enumerator;
    const HRESULT hr = windows_entry_points().create_device_enumerator(enumerator.ReleaseAndGetAddressOf());
    if (const auto failed = step_failure(hr, enumerator)) return failure(windows_error(kEnumerateContext, *failed));
    return enumerator;
}

// flow decides only for an empty id. A named endpoint keeps the flow it reports, so an output id
// asked for with eCapture comes back as eRender, and capturing from it then becomes loopback.
Result<Endpoint> find_device(std::string_view device_id, EDataFlow flow) {
    Result<ComPtr<IMMDeviceEnumerator>> created = create_device_enumerator();
    if (!created) return created.forward_failure();
    const ComPtr<IMMDeviceEnumerator> enumerator = std::move(*created);
    if (!device_id.empty()) return find_device_by_id(enumerator.Get(), device_id);

    ComPtr<IMMDevice> device;
    const HRESULT hr = enumerator->GetDefaultAudioEndpoint(flow, eConsole, &device);
    if (const auto failed = step_failure(hr, device)) return failure(windows_error(kDefaultContext, *failed));
    return Endpoint{std::move(device), flow};
}

std::optional<std::string> read_endpoint_id(IMMDevice* device) {
    CoTaskMemText id;
    // GetId allocates the string and leaves the caller to free it, so it goes straight into an
    // owner that covers both returns.
    const HRESULT hr = device->GetId(out_param(id));
    if (FAILED(hr) || !id) {
        discard_windows_error_info();
        return std::nullopt;
    }
    return utf16_to_utf8_strict(as_u16(id.get()));
}

const WAVEFORMATEXTENSIBLE& mono_float_48k() {
    // Windows' mono layout (KSAUDIO_SPEAKER_MONO). The mixer honours the mask:
    // a front-left mono stream reaches the left speaker only, and a capture
    // converted to it keeps only the left channel.
    static const WAVEFORMATEXTENSIBLE format = float_48k(1, SPEAKER_FRONT_CENTER);
    return format;
}

const WAVEFORMATEXTENSIBLE& stereo_float_48k() {
    // Built once, on the first call. C++ makes that initialisation thread-safe, so several stream
    // workers can share the reference.
    static const WAVEFORMATEXTENSIBLE format = float_48k(2, SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT);
    return format;
}

Result<StreamClient> activate_stream_client(IMMDevice* device, EDataFlow flow, std::string_view context) {
    ComPtr<IAudioClient> client;
    const HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                        reinterpret_cast<void**>(client.ReleaseAndGetAddressOf()));
    if (const auto failed = step_failure(hr, client)) return failure(windows_error(context, *failed));
    // block_align stays 0 until initialise_stream_client succeeds; packet sizes in bytes cannot be
    // worked out before then.
    return StreamClient{std::move(client), flow, 0};
}

Result<void> initialise_stream_client(StreamClient& client, const WAVEFORMATEXTENSIBLE& format,
                                      StreamDirection direction, REFERENCE_TIME buffer_duration,
                                      std::string_view context) {
    // Checked before the engine is asked. Capturing from an eRender client is allowed and takes
    // the loopback flag below.
    if (direction == StreamDirection::render && client.flow == eCapture) {
        return failure(with_context(context, kRenderToCaptureDetail));
    }
    // Automatic conversion lets the fixed 48 kHz float format work on endpoints whose mix format
    // differs. EVENTCALLBACK is what makes the later SetEventHandle call valid.
    DWORD flags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                  AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    if (direction == StreamDirection::capture && client.flow == eRender) flags |= AUDCLNT_STREAMFLAGS_LOOPBACK;
    // The duration is in 100 ns units, so 200000 is 20 ms. The 0 after it is the periodicity,
    // which must be zero in shared mode.
    const HRESULT hr = client.client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, buffer_duration, 0,
                                                 &format.Format, nullptr);
    if (FAILED(hr)) return failure(windows_error(context, hr));
    // 4 for mono, 8 for stereo. The capture loop multiplies packet frames by this to get bytes.
    client.block_align = format.Format.nBlockAlign;
    return {};
}

// Needs a client already initialised for event callbacks, and must come before Start, which fails
// on such a client while no event is set.
Result<UniqueHandle> create_stream_event(IAudioClient* client, std::string_view context) {
    UniqueHandle event(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    // The last error is read at once, before another Windows call can overwrite it.
    if (!event.valid()) return failure(windows_error(context, last_error_hresult()));
    const HRESULT hr = client->SetEventHandle(event.get());
    if (FAILED(hr)) return failure(windows_error(context, hr));
    return event;
}

// The registration belongs to the calling thread and must be reverted there, so the object has to
// be a local of the worker.
ProAudioThread::ProAudioThread() {
    DWORD task_index = 0;  // 0: a new task, not one to join
    registration_ = windows_entry_points().av_set_mm_thread_characteristics(L"Pro Audio", &task_index);
}

ProAudioThread::~ProAudioThread() {
    // A failed revert leaves nothing to undo: the thread ends right after.
    if (registration_ != nullptr) windows_entry_points().av_revert_mm_thread_characteristics(registration_);
}
