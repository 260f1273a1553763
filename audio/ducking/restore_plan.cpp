/*
 * Settles which listed sessions get a saved volume back and which entries stay owed, on plain
 * values and without any audio call. restore_volume_for picks the volume, the caller sets it, and
 * still_owed turns the outcome into the entries to keep. watch_identifiers carries its memory from
 * pass to pass in IdentifierWitnesses and uses it as the witness for
 * forget_identifiers_given_a_volume. One index means the same session in listed, put_back and
 * witness.
 */
#include "ducking/restore_plan.h"

#include <unordered_set>

#include "ducking/duck_decisions.h"

namespace {

// NaN fails both comparisons, so it counts as not settable, just as 1.5 does.
bool settable(float volume) {
    return volume >= 0.0f && volume <= 1.0f;
}

// An empty instance identifier is one that could not be read: it names no
// session in particular, so it is never owed and never matches.
bool owes_instance(const SavedSessions& owed, const std::string& instance_id) {
    return !instance_id.empty() && owed.by_instance.contains(instance_id);
}

template <class Map, class Keep>
void erase_unless(Map& map, Keep keep) {
    for (auto entry = map.begin(); entry != map.end();) {
        // The next position is taken before the entry goes or from erase itself, since an erased
        // iterator must not be advanced.
        entry = keep(*entry) ? std::next(entry) : map.erase(entry);
    }
}

}  // namespace

std::optional<float> restore_volume_for(const SavedSessions& owed, const ListedVolume& session) {
    if (session.instance_id.empty()) return std::nullopt;
    if (const auto found = owed.by_instance.find(session.instance_id); found != owed.by_instance.end()) {
        return found->second;
    }
    if (session.session_id.empty()) return std::nullopt;
    // An identifier entry whose left level does not match is passed over, not final: the last
    // lookup is still tried.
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
                         const std::vector<bool>& put_back, bool listing_complete,
                         const std::function<bool(const std::string&)>& may_still_run) {
    std::unordered_set<std::string> listed_names;
    for (size_t i = 0; i < listed.size(); ++i) {
        const ListedVolume& session = listed[i];
        if (!session.instance_id.empty()) listed_names.insert(session.instance_id);
        if (!session.session_id.empty()) listed_names.insert(session.session_id);
        // Where put_back is shorter than the listing, the rest count as not set back and their
        // entries stay owed.
        if (i >= put_back.size() || !put_back[i]) continue;
        owed.by_instance.erase(session.instance_id);
        if (session.session_id.empty()) continue;
        owed.by_session.erase(session.session_id);
        // Matches the last lookup of restore_volume_for, where a session identifier stands as a
        // name in by_instance.
        owed.by_instance.erase(session.session_id);
    }
    // An incomplete listing proves no ending, so then only an empty name or an unsettable volume
    // removes an entry. With a complete one an unlisted name stays only if may_still_run says so;
    // a null function counts as no.
    erase_unless(owed.by_instance, [&](const auto& entry) {
        return !entry.first.empty() && settable(entry.second) && (!listing_complete || listed_names.contains(entry.first) ||
                                          (may_still_run && may_still_run(entry.first)));
    });
    erase_unless(owed.by_session, [](const auto& entry) { return settable(entry.second.volume); });
    return owed;
}

std::unordered_set<std::string> identifiers_with_ours_listed(const SavedSessions& owed,
                                                             const std::vector<ListedVolume>& listed) {
    std::unordered_set<std::string> out;
    for (const ListedVolume& session : listed) {
        if (!session.session_id.empty() && owes_instance(owed, session.instance_id)) out.insert(session.session_id);
    }
    return out;
}

size_t forget_identifiers_given_a_volume(SavedSessions& owed, const std::vector<ListedVolume>& listed,
                                         const std::function<bool(size_t)>& witness) {
    const std::unordered_set<std::string> ours = identifiers_with_ours_listed(owed, listed);
    size_t forgotten = 0;
    for (size_t i = 0; i < listed.size(); ++i) {
        const ListedVolume& session = listed[i];
        if (session.session_id.empty() || ours.contains(session.session_id)) continue;
        if (owes_instance(owed, session.instance_id)) continue;
        const auto entry = owed.by_session.find(session.session_id);
        if (entry == owed.by_session.end() || !session.current) continue;
        // At the volume we saved it started beside ours, where Windows
        // keeps a volume only when a session ends: that proves nothing.
        if (carries_level(session.current, entry->second.left) || carries_level(session.current, entry->second.volume) ||
            !witness(i)) {
            continue;
        }
        owed.by_session.erase(entry);
        ++forgotten;
    }
    return forgotten;
}

void watch_identifiers(SavedSessions& owed, IdentifierWitnesses& seen, const std::vector<ListedVolume>& listed) {
    const std::unordered_set<std::string> ours = identifiers_with_ours_listed(owed, listed);
    for (const auto& [session_id, first] : owed.by_session) {
        const auto [known, fresh] = seen.beside_ours.try_emplace(session_id);
        // On first meeting an identifier, its listed instances that we did not save are noted;
        // later passes add more only while one of ours is listed. An instance that first appears
        // with none of ours beside it stays unnoted and can therefore testify.
        if (!fresh && !ours.contains(session_id)) continue;
        for (const ListedVolume& session : listed) {
            if (session.session_id == session_id && !owes_instance(owed, session.instance_id)) {
                known->second.insert(session.instance_id);
            }
        }
    }
    // Must follow the noting above, so that instances noted in this pass are already barred as
    // witnesses.
    forget_identifiers_given_a_volume(owed, listed, [&](size_t i) {
        const auto known = seen.beside_ours.find(listed[i].session_id);
        return known == seen.beside_ours.end() || !known->second.contains(listed[i].instance_id);
    });
    // An identifier that comes to be owed again later is then met as new, and its listed instances
    // are noted afresh.
    std::erase_if(seen.beside_ours, [&](const auto& entry) { return !owed.by_session.contains(entry.first); });
}

std::optional<uint32_t> pid_in_instance_id(std::string_view instance_id) {
    const size_t bar = instance_id.rfind('|');
    if (bar == std::string_view::npos) return std::nullopt;
    // For a tail of 1%b4242 the marker sits at 1, the text before it must be digits, and 4242 is
    // the id.
    const std::string_view tail = instance_id.substr(bar + 1);
    const size_t marker = tail.find("%b");
    if (marker == std::string_view::npos || marker == 0) return std::nullopt;
    for (size_t i = 0; i < marker; ++i) {
        if (tail[i] < '0' || tail[i] > '9') return std::nullopt;
    }
    const std::string_view digits = tail.substr(marker + 2);
    // Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum; 4294967296 also has
    // ten and falls to the range check below.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    uint64_t pid = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + static_cast<uint64_t>(c - '0');
    }
    if (pid == 0 || pid > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(pid);
}
