/*
 * Climbs parent links through a process snapshot, one table lookup per step. root_process goes up
 * only while the executable name stays the same, whereas the two descendant tests go up until they
 * meet the ancestor or a link they reject. The table is only read, and a fixed step count ends a
 * walk even where links form a loop.
 */
#include "sessions/process_table.h"

#include "text/utf8.h"

namespace {

bool same_executable(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// Whether the parent named by `child` may be its parent.
bool older_or_unknown(const ProcessEntry& child, const ProcessEntry& parent) {
    return !child.created || !parent.created || *parent.created <= *child.created;
}

}  // namespace

uint32_t root_process(const ProcessTable& table, uint32_t pid) {
    uint32_t current = pid;
    if (table.empty()) return current;
    for (int move = 0; move < 32; ++move) {
        const auto entry = table.find(current);
        if (entry == table.end()) break;
        const uint32_t parent = entry->second.parent_pid;
        const auto parent_entry = table.find(parent);
        if (parent_entry == table.end()) break;
        if (!older_or_unknown(entry->second, parent_entry->second)) break;
        // With app.exe 30 under APP.EXE 20 under shell.exe 10, the walk from 30 moves to 20 and
        // stops here, giving 20.
        if (!same_executable(entry->second.exe, parent_entry->second.exe)) break;
        if (parent == current) break;
        current = parent;
    }
    return current;
}

bool is_self_or_descendant(const ProcessTable& table, uint32_t pid, uint32_t ancestor) {
    uint32_t current = pid;
    for (int steps = 0; steps < 64; ++steps) {
        if (current == ancestor) return true;
        if (table.empty()) return false;
        const auto entry = table.find(current);
        if (entry == table.end()) return false;
        const uint32_t parent = entry->second.parent_pid;
        if (parent == current || parent == 0) return false;
        // A parent missing from the table does not end the walk here: its id may still be the
        // ancestor's, which the next turn compares before its own lookup fails.
        if (const auto parent_entry = table.find(parent);
            parent_entry != table.end() && !older_or_unknown(entry->second, parent_entry->second)) {
            return false;
        }
        current = parent;
    }
    return false;
}

bool is_process_or_descendant(const ProcessTable& table, uint32_t pid, uint32_t ancestor,
                              std::optional<uint64_t> ancestor_created) {
    if (!ancestor_created) return false;
    uint32_t current = pid;
    for (int steps = 0; steps < 64; ++steps) {
        const auto entry = table.find(current);
        if (entry == table.end() || !entry->second.created) return false;
        // A matching id settles the answer either way through the creation time, so pid must be
        // listed with a known time even when it equals ancestor.
        if (current == ancestor) return *entry->second.created == *ancestor_created;
        const uint32_t parent = entry->second.parent_pid;
        if (parent == current || parent == 0) return false;
        const auto parent_entry = table.find(parent);
        if (parent_entry == table.end() || !parent_entry->second.created ||
            *parent_entry->second.created > *entry->second.created) {
            return false;
        }
        current = parent;
    }
    return false;
}
