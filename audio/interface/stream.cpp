#include "interface/stream.h"

#include "interface/kelo_audio.h"
#include "interface/last_error.h"
#include "interface/startup.h"

void StreamShared::store_error(std::string text) {
    std::lock_guard guard(error_lock);
    error_slot = std::move(text);
}

namespace {

// True when the stream has failed; its text is then copied into LastError.
// The error-slot lock is released before the caller takes the queue lock.
bool stream_failed(StreamShared& shared) {
    std::lock_guard guard(shared.error_lock);
    if (!shared.error_slot) return false;
    set_last_error(*shared.error_slot);
    return true;
}

}  // namespace

extern "C" intptr_t ka_read(StreamHandle* handle, float* dst, size_t max) noexcept {
    StreamShared& shared = *handle->shared;
    if (stream_failed(shared)) return -1;
    std::lock_guard guard(shared.queue_lock);
    return static_cast<intptr_t>(shared.queue.take_oldest(dst, max));
}

extern "C" int32_t ka_write(StreamHandle* handle, const float* src, size_t count) noexcept {
    StreamShared& shared = *handle->shared;
    if (stream_failed(shared)) return -1;
    std::lock_guard guard(shared.queue_lock);
    shared.queue.append(src, count);
    return 0;
}

extern "C" size_t ka_queued(StreamHandle* handle) noexcept {
    StreamShared& shared = *handle->shared;
    std::lock_guard guard(shared.queue_lock);
    return shared.queue.length();
}

extern "C" void ka_clear(StreamHandle* handle) noexcept {
    StreamShared& shared = *handle->shared;
    std::lock_guard guard(shared.queue_lock);
    shared.queue.clear_with_fade();
}

extern "C" void ka_close(StreamHandle* handle) noexcept {
    if (handle == nullptr) return;
    handle->shared->request_stop();
    if (handle->worker.joinable()) handle->worker.join();
    delete handle;
    // A host that never opens again would keep their threads for good.
    join_ended_late_workers();
}
