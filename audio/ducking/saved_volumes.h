#pragma once
// The volumes a ducking worker has to give back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

// Identifier -> master volume before ducking. The worker keys it by session
// instance identifier (byte for byte as listed, never empty); the state file
// holds session identifiers beside those.
using SavedVolumes = std::unordered_map<std::string, float>;

// What is owed: the volumes we lowered and have not yet put back, of this
// worker's run and of earlier runs whose state file it started from.
struct SavedSessions {
    // The first volume saved under a session identifier, the pass that saved
    // it (0: an earlier run, read from the state file), and the level its
    // sessions were left at. Windows keeps that level for the identifier and
    // starts the application's next session at it.
    struct FirstSaved {
        float volume;
        uint64_t pass;
        float left;
    };
    // Session instance identifier -> volume before ducking.
    SavedVolumes by_instance;
    // Non-empty session identifier -> the first volume saved under it.
    std::unordered_map<std::string, FirstSaved> by_session;
    // The pass now running, counted from 1.
    uint64_t pass = 0;

    // Entries owed, counting a session identifier once.
    size_t size() const { return by_instance.size() + by_session.size(); }
    bool empty() const { return size() == 0; }
};
