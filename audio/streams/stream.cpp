#include "streams/stream.h"

#include <new>

#include "exports/export_guard.h"
#include "exports/kelo_audio.h"
#include "errors/last_error.h"

StreamHandles& stream_handles() {
    // Never destroyed, and made without memory: a call may come in while the
    // process exits.
    alignas(StreamHandles) static unsigned char storage[sizeof(StreamHandles)];
    static StreamHandles* table = new (storage) StreamHandles;
    return *table;
}

std::shared_ptr<StreamShared> stream_shared(StreamHandle* handle) {
    const StreamHandles::Use use = stream_handles().use(handle);
    if (!use) return nullptr;
    return use->shared;
}

void StreamShared::store_error(std::string text) {
    std::lock_guard guard(error_lock);
    error_slot = std::move(text);
    failed.store(true, std::memory_order_release);
}

namespace {

// True when the stream has failed; its text is then copied into LastError.
// The error-slot lock is released before the caller takes the queue lock.
bool stream_failed(StreamShared& shared) {
    if (!shared.failed.load(std::memory_order_acquire)) return false;
    std::lock_guard guard(shared.error_lock);
    if (!shared.error_slot) return false;
    set_last_error(*shared.error_slot);
    return true;
}

// A call on a value that names no open stream (closed, or its close under
// way) fails as on a failed stream, with this text.
void report_closed() noexcept {
    try {
        set_last_error(kStreamClosed);
    } catch (...) {
    }
}

// Runs use_queue on the stream's queue under its lock, with the call counted
// on the handle so that a close waits for it. A value that names no open
// stream, or a stream that has failed, gives `failed` and its text instead.
template <class T, class UseQueue>
T on_working_stream(StreamHandle* handle, T failed, UseQueue use_queue) {
    const StreamHandles::Use use = stream_handles().use(handle);
    if (!use) {
        report_closed();
        return failed;
    }
    StreamShared& shared = *use->shared;
    if (stream_failed(shared)) return failed;
    std::lock_guard guard(shared.queue_lock);
    return use_queue(shared.queue);
}

}  // namespace

extern "C" intptr_t ka_read(StreamHandle* handle, float* dst, size_t max) noexcept {
    return guarded_export<intptr_t>(-1, [&]() -> intptr_t {
        return on_working_stream<intptr_t>(handle, -1, [&](SampleQueue& queue) {
            return static_cast<intptr_t>(queue.take_oldest(dst, max));
        });
    });
}

extern "C" int32_t ka_write(StreamHandle* handle, const float* src, size_t count) noexcept {
    return guarded_export<int32_t>(-1, [&]() -> int32_t {
        return on_working_stream<int32_t>(handle, -1, [&](SampleQueue& queue) {
            queue.append(src, count);
            return 0;
        });
    });
}

extern "C" size_t ka_queued(StreamHandle* handle) noexcept {
    const StreamHandles::Use use = stream_handles().use(handle);
    if (!use) {
        report_closed();
        return 0;
    }
    StreamShared& shared = *use->shared;
    std::lock_guard guard(shared.queue_lock);
    return shared.queue.length();
}

extern "C" void ka_clear(StreamHandle* handle) noexcept {
    const StreamHandles::Use use = stream_handles().use(handle);
    if (!use) {
        report_closed();
        return;
    }
    StreamShared& shared = *use->shared;
    std::lock_guard guard(shared.queue_lock);
    shared.queue.clear_with_fade();
}

extern "C" void ka_close(StreamHandle* handle) noexcept {
    // Null, a second close, or one while another is under way: nothing to do.
    StreamRecord* record = stream_handles().close(handle);
    if (record == nullptr) return;
    record->shared->request_stop();
    end_worker(record->worker, record->end, record->parking, record->now, record->on_parked);
    delete record;
}
