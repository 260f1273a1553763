#include "duck_decisions.h"

#include <cmath>

float clamp_duck_level(float level) {
    if (level < 0.0f) return 0.0f;
    if (level > 1.0f) return 1.0f;
    return level;
}

bool is_duck_target(const ProcessTable& table, uint32_t session_pid, uint32_t own_pid, uint32_t target_pid) {
    if (is_self_or_descendant(table, session_pid, own_pid)) return false;
    return is_self_or_descendant(table, session_pid, target_pid);
}

float volume_before_ducking(std::optional<float> read) {
    return read.value_or(1.0f);
}

float volume_for_comparison(std::optional<float> read) {
    return read.value_or(-1.0f);
}

bool needs_volume_change(float current, float level) {
    const float difference = std::fabs(current - level);
    return difference > kDuckTolerance;
}
