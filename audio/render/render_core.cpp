#include "render/render_core.h"

#include <mutex>

bool default_check_due(std::chrono::nanoseconds since_last_check) {
    return since_last_check > kDefaultCheckInterval;
}

bool default_lookup_due(bool change_reported, std::chrono::nanoseconds since_last_check) {
    return change_reported || default_check_due(since_last_check);
}

bool default_output_changed(const std::optional<std::string>& current_default, std::string_view opened_id) {
    return current_default.has_value() && *current_default != opened_id;
}

uint32_t free_frames(uint32_t buffer_frames, uint32_t padding) {
    return padding < buffer_frames ? buffer_frames - padding : 0;
}

void fill_render_scratch(StreamShared& shared, std::vector<float>& scratch, size_t frames) {
    // Zeros are written before the lock is taken; the queued samples then
    // overwrite the front, so the lock covers one bulk copy only.
    scratch.clear();
    scratch.resize(frames, 0.0f);
    std::lock_guard guard(shared.queue_lock);
    shared.queue.take_oldest(scratch.data(), frames);
}
