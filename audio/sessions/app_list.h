#pragma once
// The application list behind ka_apps: sessions grouped by the root process
// of their program, named, sorted and written as compact JSON. Windows-free:
// the shell reads each session and hands the values in.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sessions/process_table.h"

struct SessionInfo {
    std::string session_id;  // may be empty
    uint32_t pid = 0;
    std::string display_name;
    bool active = false;
    float volume = 1.0f;
    bool muted = false;
};

struct AppInfo {
    uint32_t root_pid = 0;
    std::string exe;   // as the snapshot reports it, or "PID n"
    std::string name;
    std::vector<SessionInfo> sessions;  // never empty
};

// The name of an application from its executable: the known-application
// table (any ASCII case), else exe without its ".exe" / ".EXE" endings.
std::string application_name(std::string_view exe);

// Groups keyed by root process id while the list is built.
class AppGroups {
public:
    explicit AppGroups(const ProcessTable& table) : table_(table) {}

    // Adds a session of process session.pid to the group of its root; a new
    // group takes its exe and name from the root process.
    void add(SessionInfo session);

    // Every group, applications with an active session first, then by the
    // lower-cased name as UTF-8 bytes.
    std::vector<AppInfo> take_sorted();

private:
    const ProcessTable& table_;
    std::unordered_map<uint32_t, AppInfo> groups_;
};

// Stable sort: active applications first, then unicode_lower(name) by bytes.
void sort_apps(std::vector<AppInfo>& apps);

// The compact JSON array of ka_apps.
std::string apps_json(const std::vector<AppInfo>& apps);
