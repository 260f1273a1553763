#include "ducking/duck_decisions.h"

#include <cmath>

float clamp_duck_level(float level) {
    if (level < 0.0f) return 0.0f;
    if (level > 1.0f) return 1.0f;
    return level;
}

bool is_duck_target(const ProcessTable& table, uint32_t session_pid, uint32_t own_pid, uint32_t target_pid,
                    std::optional<uint64_t> target_created) {
    // The host's own tree by the looser walk: leaving out too much is safe.
    if (is_self_or_descendant(table, session_pid, own_pid)) return false;
    return is_process_or_descendant(table, session_pid, target_pid, target_created);
}

bool needs_volume_change(std::optional<float> current, float level) {
    if (!current) return false;
    const float above = *current - level;
    return above > kDuckTolerance;
}

bool carries_level(std::optional<float> current, float left) {
    if (!current) return false;
    const float difference = std::fabs(*current - left);
    return difference <= kDuckTolerance;
}

void begin_pass(SavedSessions& saved) {
    ++saved.pass;
}

bool remember_session(SavedSessions& saved, const std::string& instance_id, const std::string& session_id,
                      const std::function<std::optional<float>()>& read, bool ours_listed) {
    // An identifier that could not be read names no session in particular.
    if (instance_id.empty() || saved.by_instance.contains(instance_id)) return false;
    const auto same_session = session_id.empty() ? saved.by_session.end() : saved.by_session.find(session_id);
    // Instances first seen in the same pass were all listed before we lowered
    // any of them: what they report is their own.
    const bool lowered_before = same_session != saved.by_session.end() && same_session->second.pass < saved.pass;
    float volume = 0.0f;
    if (lowered_before && ours_listed && same_session->second.pass > 0) {
        // Started beside one we lowered: at our level, or at the one Windows
        // kept before it; either way it owes the first saved volume.
        volume = same_session->second.volume;
    } else {
        // What cannot be read is not saved: the session waits for a pass
        // that reads it.
        const std::optional<float> current = read();
        if (!current) return false;
        if (lowered_before && carries_level(current, same_session->second.left)) {
            volume = same_session->second.volume;
        } else {
            volume = *current;
            // None of ours runs any more, and this one did not start at our
            // level: Windows or the user gave the identifier a volume of its
            // own, and this is the one to give back. Beside one of ours
            // (kept from an earlier run) it proves nothing.
            if (lowered_before && !ours_listed) same_session->second = {volume, saved.pass, volume};
        }
    }
    saved.by_instance.emplace(instance_id, volume);
    // Left at its own volume until a pass lowers it (note_lowering).
    if (!session_id.empty()) saved.by_session.try_emplace(session_id, SavedSessions::FirstSaved{volume, saved.pass, volume});
    return true;
}

bool note_lowering(SavedSessions& saved, const std::string& session_id, float level) {
    if (session_id.empty()) return false;
    const auto entry = saved.by_session.find(session_id);
    if (entry == saved.by_session.end() || entry->second.left == level) return false;
    entry->second.left = level;
    return true;
}
