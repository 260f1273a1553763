#pragma once
// One snapshot of the running processes, and the parent walks over it.
// Windows-free: the shell fills the table from the process snapshot.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

struct ProcessEntry {
    std::string exe;  // file name without folder, UTF-8
    uint32_t parent_pid = 0;
    // When the process was created (100 ns units), where it could be read.
    std::optional<uint64_t> created = std::nullopt;
};

using ProcessTable = std::unordered_map<uint32_t, ProcessEntry>;

// Both walks follow a parent link only where the parent is not younger than
// the child: process ids are reused, and a parent created after its child is
// a later process that took the id of a parent that has ended. Where either
// creation time is unknown the link counts. Creation times tick coarsely, so
// a parent created in the same tick as its child still counts.

// The topmost ancestor reached through parents running the same executable
// (ASCII case folded), after at most 32 moves.
uint32_t root_process(const ProcessTable& table, uint32_t pid);

// Whether pid is ancestor or lies below it, comparing at most 64 ids.
bool is_self_or_descendant(const ProcessTable& table, uint32_t pid, uint32_t ancestor);

// The stricter walk of ducking, which changes what it finds: whether pid is
// the process `ancestor` that was created at `ancestor_created`, or lies
// below it. A process with that id and another creation time is a later one
// that took the id, and nothing below it counts. A link is followed only
// where both creation times are known and the parent is not younger than
// the child: a process we cannot open may have had a parent that ended and
// whose id the ancestor took. Nothing counts when ancestor_created is
// unknown. Compares at most 64 ids.
bool is_process_or_descendant(const ProcessTable& table, uint32_t pid, uint32_t ancestor,
                              std::optional<uint64_t> ancestor_created);
