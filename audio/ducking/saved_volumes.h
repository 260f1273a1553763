#pragma once
// The volumes a ducking worker has to give back.
#include <cstdint>
#include <string>
#include <unordered_map>

// Identifier -> master volume before ducking. The worker keys it by session
// instance identifier (byte for byte as listed, may be empty); the state file
// holds session identifiers beside those.
using SavedVolumes = std::unordered_map<std::string, float>;

// What one ducking worker has saved in its run.
struct SavedSessions {
    // The first volume saved under a session identifier, and the pass that saved it.
    struct FirstSaved {
        float volume;
        uint64_t pass;
    };
    // Session instance identifier -> volume before ducking.
    SavedVolumes by_instance;
    // Non-empty session identifier -> the first volume saved under it.
    std::unordered_map<std::string, FirstSaved> by_session;
    // The pass now running, counted from 1.
    uint64_t pass = 0;
};
