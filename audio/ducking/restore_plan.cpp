#include "ducking/restore_plan.h"

#include <unordered_set>

#include "ducking/duck_decisions.h"

namespace {

bool settable(float volume) {
    return volume >= 0.0f && volume <= 1.0f;
}

template <class Map, class Keep>
void erase_unless(Map& map, Keep keep) {
    for (auto entry = map.begin(); entry != map.end();) {
        entry = keep(*entry) ? std::next(entry) : map.erase(entry);
    }
}

}  // namespace

std::optional<float> restore_volume_for(const SavedSessions& owed, const ListedVolume& session) {
    if (const auto found = owed.by_instance.find(session.instance_id); found != owed.by_instance.end()) {
        return found->second;
    }
    if (session.session_id.empty()) return std::nullopt;
    if (const auto found = owed.by_session.find(session.session_id);
        found != owed.by_session.end() && carries_level(session.current, found->second.left)) {
        return found->second.volume;
    }
    if (const auto found = owed.by_instance.find(session.session_id); found != owed.by_instance.end()) {
        return found->second;
    }
    return std::nullopt;
}

SavedSessions still_owed(SavedSessions owed, const std::vector<ListedVolume>& listed,
                         const std::vector<bool>& put_back, bool listing_complete) {
    std::unordered_set<std::string> listed_names;
    for (size_t i = 0; i < listed.size(); ++i) {
        const ListedVolume& session = listed[i];
        listed_names.insert(session.instance_id);
        if (!session.session_id.empty()) listed_names.insert(session.session_id);
        if (i >= put_back.size() || !put_back[i]) continue;
        owed.by_instance.erase(session.instance_id);
        if (session.session_id.empty()) continue;
        owed.by_session.erase(session.session_id);
        owed.by_instance.erase(session.session_id);
    }
    erase_unless(owed.by_instance, [&](const auto& entry) {
        return settable(entry.second) && (!listing_complete || listed_names.contains(entry.first));
    });
    erase_unless(owed.by_session, [](const auto& entry) { return settable(entry.second.volume); });
    return owed;
}
