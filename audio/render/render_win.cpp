// ka_open_render and the render worker: plays the queued samples to an output
// endpoint, silence when the queue runs dry, and ends a stream that follows
// the default output once that default changes.
//
// How it works
// - Threads: the host's threads call ka_write, ka_queued, ka_clear and
//   ka_close; one worker thread per stream makes every Windows call of the
//   stream; a thread of Windows' own calls a following stream's listener.
// - Who waits for what: the opener waits up to 8 s for the worker's ready
//   report, sent once the client has started. The worker then waits for its
//   engine event (set by the engine every period), its stop event (set by
//   ka_close) or 50 ms, whichever comes first. ka_close waits for the join.
//   Nothing waits for the host: ka_write only appends.
// - Who owns the COM objects: the worker alone. Endpoint, client, render
//   service and the watch's enumerator are locals of run_render_worker, given
//   back in reverse order on every path (Stop on the stop path only). The
//   listener is shared with Windows by its reference count
//   (default_output_watch_win.cpp says on what terms).
// - The queue between them: the stream's SampleQueue. ka_write appends under
//   the queue lock; each turn the worker takes as many samples as the
//   endpoint has free frames (zeros for the rest) under the same lock, and
//   hands them to the engine after releasing it. A failure goes the other
//   way, through the error slot.
// - What polls, and how often: the stop flag, every turn. A following stream
//   looks the default output up on the first turn after Windows reported a
//   change of it, and every 2 s besides, for where no report comes.
#include <bit>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "windows/com_thread_win.h"
#include "windows/entry_points_win.h"
#include "devices/core_audio_win.h"
#include "errors/error_texts.h"
#include "exports/export_guard.h"
#include "exports/kelo_audio.h"
#include "render/default_output_watch_win.h"
#include "render/render_core.h"
#include "streams/startup.h"
#include "streams/stop_event_win.h"
#include "text/utf8.h"
#include "errors/windows_error_win.h"

// scratch holds floats whose memory is the little-endian singles the engine wants.
static_assert(std::endian::native == std::endian::little);

namespace {

// The id of the current default output, or nothing when it cannot be had.
std::optional<std::string> current_default_output_id() {
    Result<Endpoint> found = find_device("", eRender);
    if (!found) return std::nullopt;
    return read_endpoint_id(found->device.Get());
}

Result<UINT32> query_free_frames(IAudioClient* client) {
    UINT32 buffer_frames = 0;
    HRESULT hr = client->GetBufferSize(&buffer_frames);
    if (FAILED(hr)) return failure(windows_error(kRemovedContext, hr));
    UINT32 padding = 0;
    hr = client->GetCurrentPadding(&padding);
    if (FAILED(hr)) return failure(windows_error(kRemovedContext, hr));
    return free_frames(buffer_frames, padding);
}

Result<void> write_frames(IAudioRenderClient* render, const std::vector<float>& scratch) {
    const UINT32 frames = static_cast<UINT32>(scratch.size());
    BYTE* buffer = nullptr;
    HRESULT hr = render->GetBuffer(frames, &buffer);
    // A buffer that is not there is a failed call, not a place to copy to.
    if (const auto failed = step_failure(hr, buffer)) return failure(windows_error(kRemovedContext, *failed));
    std::memcpy(buffer, scratch.data(), scratch.size() * sizeof(float));
    hr = render->ReleaseBuffer(frames, 0);
    if (FAILED(hr)) return failure(windows_error(kRemovedContext, hr));
    return {};
}

// Every Windows object lives in a local here; they go in reverse order
// (render service, client, endpoint, event) on every path. The event is
// declared first although it is made after the client: the engine may set it
// until the client is released, and once more while it is (Wine's audio timer
// does), so it is closed only after the client has gone.
Result<void> run_render_worker(const std::string& device_id, WorkerContext& context) {
    const ProAudioThread scheduling;  // first: reverted after the last release below
    ensure_com_initialized();
    const bool follows_default = device_id.empty();
    // Registered before the endpoint is looked up, so that no change made in
    // between goes unreported; unregistered after the last release below.
    DefaultOutputWatch watch = follows_default ? DefaultOutputWatch::start() : DefaultOutputWatch();
    UniqueHandle event;

    Result<Endpoint> endpoint = find_device(device_id, eRender);
    if (!endpoint) return endpoint.forward_failure();
    const std::string opened_id = read_endpoint_id(endpoint->device.Get()).value_or("");

    Result<StreamClient> client = activate_stream_client(endpoint->device.Get(), endpoint->flow, kOpenOutputContext);
    if (!client) return client.forward_failure();
    Result<void> initialised = initialise_stream_client(*client, mono_float_48k(), StreamDirection::render,
                                                        kRenderBufferDuration, kStartOutputContext);
    if (!initialised) return initialised.forward_failure();

    Result<UniqueHandle> created = create_stream_event(client->client.Get(), kOutputEventContext);
    if (!created) return created.forward_failure();
    event = std::move(*created);
    const EngineOrStopWait waits(event.get(), context.shared);

    ComPtr<IAudioRenderClient> render;
    HRESULT hr = client->client->GetService(__uuidof(IAudioRenderClient),
                                            reinterpret_cast<void**>(render.GetAddressOf()));
    if (const auto failed = step_failure(hr, render)) return failure(windows_error(kOutputClientContext, *failed));

    // Started with an empty buffer, not one filled with silence first as
    // Microsoft's sample does: on Windows the engine's first period then finds
    // nothing to mix, an underrun of silence that nobody hears, while a
    // buffer's worth of silence would play ahead of the host's first samples.
    // One period of silence before Start was measured under Wine too: no
    // shorter round trip in either shape, and some 27 ms longer (bench/results.md).
    hr = client->client->Start();
    if (FAILED(hr)) return failure(windows_error(kStartPlaybackContext, hr));

    // The 2 s between lookups count from before the ready report, so that an
    // opener knows where they start once ka_open_render has returned.
    const auto now = windows_entry_points().steady_now;
    auto last_check = now();
    context.report_ready();
    std::vector<float> scratch;

    for (;;) {
        if (context.shared.stop_requested()) {
            client->client->Stop();  // failure ignored: the stream ends either way
            return {};
        }

        if (follows_default && default_lookup_due(watch.take_change(), now() - last_check)) {
            last_check = now();
            if (default_output_changed(current_default_output_id(), opened_id)) {
                return failure(std::string(kDefaultOutputChanged));
            }
        }

        // Woken for the stop: the loop's top ends the stream without another write.
        if (waits.wait(static_cast<DWORD>(kRenderWait.count())) == StreamWake::stop) continue;

        Result<UINT32> frames = query_free_frames(client->client.Get());
        if (!frames) return frames.forward_failure();
        if (*frames == 0) continue;

        fill_render_scratch(context.shared, scratch, *frames);
        Result<void> written = write_frames(render.Get(), scratch);
        if (!written) return written.forward_failure();
    }
}

}  // namespace

extern "C" StreamHandle* ka_open_render(const char* device_id) noexcept {
    return guarded_export<StreamHandle*>(nullptr, [&]() -> StreamHandle* {
        std::string id = convert_text_argument(device_id);
        return open_stream([id = std::move(id)](WorkerContext& context) { return run_render_worker(id, context); },
                           options_with_stop_event());
    });
}
