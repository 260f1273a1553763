// ka_open_capture: a capture stream on an input endpoint, or on an output
// endpoint by loopback.
#include "capture/capture_loop_win.h"
#include "windows/com_thread_win.h"
#include "devices/core_audio_win.h"
#include "errors/error_texts.h"
#include "exports/export_guard.h"
#include "exports/kelo_audio.h"
#include "streams/stop_event_win.h"
#include "text/utf8.h"

namespace {

Result<void> run_device_capture(const std::string& device_id, int32_t loopback, WorkerContext& context) {
    const ProAudioThread scheduling;  // first: reverted after the last release below
    ensure_com_initialized();
    Result<StreamClient> client = [&]() -> Result<StreamClient> {
        Result<Endpoint> endpoint = find_device(device_id, loopback != 0 ? eRender : eCapture);
        if (!endpoint) return endpoint.forward_failure();
        // The endpoint goes right after activation, whatever its outcome.
        return activate_stream_client((*endpoint).device.Get(), (*endpoint).flow, kOpenCaptureContext);
    }();
    if (!client) return client.forward_failure();
    Result<void> initialised = initialise_stream_client(*client, mono_float_48k(), StreamDirection::capture,
                                                        kCaptureBufferDuration, kStartCaptureContext);
    if (!initialised) return initialised;
    return run_capture_loop(std::move(*client), 1, context);
}

}  // namespace

extern "C" StreamHandle* ka_open_capture(const char* device_id, int32_t loopback) noexcept {
    return guarded_export<StreamHandle*>(nullptr, [&] {
        std::string id = convert_text_argument(device_id);
        return open_stream([id = std::move(id), loopback](WorkerContext& context) {
            return run_device_capture(id, loopback, context);
        }, options_with_stop_event());
    });
}
