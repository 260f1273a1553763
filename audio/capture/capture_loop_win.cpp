// The capture loop both capture streams share, run on the stream's worker.
//
// How it works:
// - The worker owns the initialised IAudioClient and releases it after the
//   loop returns. The loop registers an auto-reset engine event with it,
//   holds the IAudioCaptureClient for its run and starts the client.
// - Each turn waits for the engine event or the stream's stop event, at most
//   20 ms: a loopback of an output that plays nothing signals nothing, and
//   the bound keeps the loop turning and the silence fill served.
// - After a wake it drains every packet the engine holds into a byte FIFO.
//   Then, under the queue lock and never across an engine call, it turns the
//   whole frames into mono samples at the back of the stream's SampleQueue,
//   which the host drains with ka_read; when nothing came for more than
//   80 ms it appends silence for the time elapsed instead. The queue is cut
//   to its newest 480000 samples.
// - A stop (ka_close, or an opener that gave up) ends the wait at once; the
//   loop stops the client and returns. A failing engine call returns a
//   "dispositivo removido" text, which the worker keeps in the error slot.
#include "capture/capture_loop_win.h"

#include <chrono>
#include <mutex>

#include "capture/capture_core.h"
#include "errors/error_texts.h"
#include "streams/stop_event_win.h"
#include "errors/windows_error_win.h"

namespace {

constexpr DWORD kEventWaitMs = 20;

using Clock = std::chrono::steady_clock;

int64_t nanoseconds_since(Clock::time_point since, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count();
}

// Moves every packet the engine holds into the FIFO (zeros for a silent one).
Result<void> drain_engine(IAudioCaptureClient* capture, UINT32 block_align, CaptureFifo& fifo) {
    for (;;) {
        UINT32 packet_frames = 0;
        HRESULT hr = capture->GetNextPacketSize(&packet_frames);
        if (FAILED(hr)) return failure(windows_error(kRemovedContext, hr));
        if (packet_frames == 0) return {};

        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        hr = capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        if (FAILED(hr)) return failure(windows_error(kRemovedContext, hr));
        // Nothing to release; stop here rather than ask again for a packet the engine cannot hand out.
        if (frames == 0) return {};
        const size_t bytes = static_cast<size_t>(frames) * block_align;
        if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
            fifo.append_zeros(bytes);
        } else if (data == nullptr) {
            return failure(windows_error(kRemovedContext, kNoObject));
        } else {
            fifo.append(data, bytes);
        }
        hr = capture->ReleaseBuffer(frames);
        if (FAILED(hr)) return failure(windows_error(kRemovedContext, hr));
    }
}

}  // namespace

Result<void> run_capture_loop(StreamClient&& initialised, int channels, WorkerContext& context) {
    Result<UniqueHandle> created = create_stream_event(initialised.client.Get(), kCaptureEventContext);
    if (!created) return created.forward_failure();
    // The engine may set its event until the client is released, and once
    // more while it is (Wine's audio timer does): the event is closed only
    // after the client and its capture service have gone. Locals go in
    // reverse order: service, client, event.
    const UniqueHandle event = std::move(*created);
    StreamClient client = std::move(initialised);
    const EngineOrStopWait waits(event.get(), context.shared);

    ComPtr<IAudioCaptureClient> capture;
    HRESULT hr = client.client->GetService(__uuidof(IAudioCaptureClient),
                                           reinterpret_cast<void**>(capture.ReleaseAndGetAddressOf()));
    if (const auto failed = step_failure(hr, capture)) return failure(windows_error(kCaptureClientContext, *failed));

    hr = client.client->Start();
    if (FAILED(hr)) return failure(windows_error(kStartCaptureContext, hr));
    context.report_ready();

    StreamShared& shared = context.shared;
    CaptureFifo fifo(channels);
    Clock::time_point last = Clock::now();
    while (!shared.stop_requested()) {
        // Woken for the stop: the loop's condition ends the stream without another drain.
        if (waits.wait(kEventWaitMs) == StreamWake::stop) continue;
        if (Result<void> drained = drain_engine(capture.Get(), client.block_align, fifo); !drained) {
            return drained;
        }

        std::lock_guard guard(shared.queue_lock);
        if (!fifo.holds_frame()) {
            const Clock::time_point now = Clock::now();
            const int64_t elapsed = nanoseconds_since(last, now);
            if (silence_due(elapsed)) {
                last = now;
                shared.queue.append_silence(silence_samples(elapsed));
            }
        } else {
            last = Clock::now();
            fifo.convert_into(shared.queue);
        }
        cap_capture_queue(shared.queue);
    }
    client.client->Stop();
    return {};
}
