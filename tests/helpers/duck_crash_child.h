#pragma once
// What the crash test and its child agree on: the child's sessions, their
// volumes before ducking, and the shared page through which it reports.
#include <windows.h>

#include <string>

inline constexpr int kCrashSessions = 600;
inline constexpr float kCrashLevel = 0.1f;
inline constexpr DWORD kCrashTarget = 500;

// Long identifiers with characters the writer escapes, so that each write of
// the state file takes a while and a kill often lands inside one. Children
// that share a state file give their sessions tags of their own.
inline std::u16string crash_instance_id(int k, char16_t tag = u'x') {
    std::u16string id = u"{0.0.0.00000000}.{c2a4e6f8-1357-9bdf-0246-8ace13579bdf}|\\Device\\HarddiskVolume3\\"
                        u"Program Files\\Caf\u00e9 \"Player\"\\player.exe%b{00000000-0000-0000-0000-";
    const std::string digits = std::to_string(k);
    id.append(digits.begin(), digits.end());
    id += u"}";
    id.append(200, tag);
    return id;
}

inline float crash_volume(int k) {
    return static_cast<float>(k % 89 + 11) / 100.0f;
}

// The child's report, in a page the test creates and names on the command line.
struct CrashReport {
    volatile LONG started;    // the worker is running
    volatile LONG confirmed;  // a write of at least this many entries has completed
    // Set for session k as its SetMasterVolume begins, so that at any kill
    // it covers every session the worker has lowered.
    volatile LONG lowered[kCrashSessions];
};
