#pragma once
// One snapshot of the running processes, and the parent walks over it.
// Windows-free: the shell fills the table from the process snapshot.
#include <cstdint>
#include <string>
#include <unordered_map>

struct ProcessEntry {
    std::string exe;  // file name without folder, UTF-8
    uint32_t parent_pid = 0;
};

using ProcessTable = std::unordered_map<uint32_t, ProcessEntry>;

// The topmost ancestor reached through parents running the same executable
// (ASCII case folded), after at most 32 moves.
uint32_t root_process(const ProcessTable& table, uint32_t pid);

// Whether pid is ancestor or lies below it, comparing at most 64 ids.
bool is_self_or_descendant(const ProcessTable& table, uint32_t pid, uint32_t ancestor);
