#pragma once
// The Core Audio calls every stream makes, each turning its HRESULT into an
// error text with the step's context on the spot. Runs on the calling thread,
// which has applied ensure_com_initialized().
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <optional>
#include <string>
#include <string_view>

#include "errors/result.h"
#include "windows/win_owners.h"

// The endpoint find_device resolved, with its own data flow.
struct Endpoint {
    ComPtr<IMMDevice> device;
    EDataFlow flow = eRender;
};

// A new device enumerator (through the entry-point table); the failure text
// carries the context "enumerar dispositivos".
Result<ComPtr<IMMDeviceEnumerator>> create_device_enumerator();

// An id from ka_devices, or "" for the default endpoint of flow.
Result<Endpoint> find_device(std::string_view device_id, EDataFlow flow);

// IMMDevice::GetId as strict UTF-8; nothing when it fails or is not UTF-16.
std::optional<std::string> read_endpoint_id(IMMDevice* device);

struct StreamClient {
    ComPtr<IAudioClient> client;
    EDataFlow flow = eRender;
    UINT32 block_align = 0;
};

enum class StreamDirection { capture, render };

// 48 kHz 32-bit float WAVEFORMATEXTENSIBLE: mono on the front centre speaker,
// stereo on front left and front right.
const WAVEFORMATEXTENSIBLE& mono_float_48k();
const WAVEFORMATEXTENSIBLE& stereo_float_48k();

inline constexpr REFERENCE_TIME kCaptureBufferDuration = 200000;  // 20 ms
inline constexpr REFERENCE_TIME kRenderBufferDuration = 300000;   // 30 ms

// IMMDevice::Activate for IAudioClient; failures carry context.
Result<StreamClient> activate_stream_client(IMMDevice* device, EDataFlow flow, std::string_view context);

// Shared-mode, event-driven initialisation with automatic conversion; the
// loopback flag when capturing from an eRender client. Render on an eCapture
// client is refused with "Cant render to a capture device".
Result<void> initialise_stream_client(StreamClient& client, const WAVEFORMATEXTENSIBLE& format,
                                      StreamDirection direction, REFERENCE_TIME buffer_duration,
                                      std::string_view context);

// CreateEventA (auto-reset, unsignalled, unnamed) registered with SetEventHandle.
Result<UniqueHandle> create_stream_event(IAudioClient* client, std::string_view context);

// Registers the calling stream worker with the Multimedia Class Scheduler as
// "Pro Audio" for the object's lifetime, so that a busy machine starves the
// stream's short engine buffer less often. A refused registration is ignored:
// the stream runs unregistered. Declared first in a worker, it is reverted
// after every Windows object of the stream has been released.
class ProAudioThread {
public:
    ProAudioThread();
    ProAudioThread(const ProAudioThread&) = delete;
    ProAudioThread& operator=(const ProAudioThread&) = delete;
    ~ProAudioThread();

private:
    HANDLE registration_ = nullptr;
};
