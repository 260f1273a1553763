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

void begin_pass(SavedSessions& saved) {
    ++saved.pass;
}

bool remember_session(SavedSessions& saved, const std::string& instance_id, const std::string& session_id,
                      const std::function<std::optional<float>()>& read) {
    if (saved.by_instance.contains(instance_id)) return false;
    const auto same_session = session_id.empty() ? saved.by_session.end() : saved.by_session.find(session_id);
    // Instances first seen in the same pass were all listed before we lowered
    // any of them: what they report is their own.
    const bool lowered_before = same_session != saved.by_session.end() && same_session->second.pass < saved.pass;
    const float volume = lowered_before ? same_session->second.volume : volume_before_ducking(read());
    saved.by_instance.emplace(instance_id, volume);
    if (!session_id.empty()) saved.by_session.try_emplace(session_id, SavedSessions::FirstSaved{volume, saved.pass});
    return true;
}
