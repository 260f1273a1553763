#pragma once
// The volumes a ducking worker has to give back: session instance identifier
// (byte for byte as listed, may be empty) -> master volume before ducking.
#include <string>
#include <unordered_map>

using SavedVolumes = std::unordered_map<std::string, float>;
