/*
 * Opens a capture stream for one process tree. ka_open_app gives open_stream a worker body, which
 * activates a loopback client, initialises it as stereo float and moves it into the shared capture
 * loop. A failed step returns its error at once, so the loop is entered only with an initialised
 * client.
 */
#include "capture/app_capture_win.h"

#include "capture/activation_win.h"
#include "capture/capture_loop_win.h"
#include "windows/com_thread_win.h"
#include "devices/core_audio_win.h"
#include "errors/error_texts.h"
#include "exports/export_guard.h"
#include "exports/kelo_audio.h"
#include "streams/stop_event_win.h"

Result<void> run_app_capture(uint32_t pid, WorkerContext& context) {
    const ProAudioThread scheduling;  // first: reverted after the last release below
    ensure_com_initialized();
    Result<ProcessLoopbackClient> activated = activate_process_loopback(pid, context.shared.stop_flag);
    if (!activated) return activated.forward_failure();
    // A stop during activation is a success that carries no client, so it must be caught before
    // the client is moved out below.
    if (activated->stopped) return {};

    // The virtual device plays; capturing from it is loopback capture.
    StreamClient stream{std::move(activated->client), eRender, 0};
    Result<void> initialised = initialise_stream_client(stream, stereo_float_48k(), StreamDirection::capture,
                                                        kCaptureBufferDuration, kStartCaptureContext);
    if (!initialised) return initialised.forward_failure();
    // The 2 must match stereo_float_48k: the loop's FIFO then cuts frames of 2 x 4 = 8 bytes,
    // equal to the block_align just set.
    return run_capture_loop(std::move(stream), 2, context);
}

extern "C" StreamHandle* ka_open_app(uint32_t pid) noexcept {
    return guarded_export<StreamHandle*>(nullptr, [pid] {
        return open_stream([pid](WorkerContext& context) { return run_app_capture(pid, context); },
                           options_with_stop_event());
    });
}
