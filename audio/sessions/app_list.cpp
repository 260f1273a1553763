/*
 * Groups audio sessions by the root process they descend from, then orders the groups and writes
 * them as JSON. AppGroups::add files a session under its root and, for a new root, takes the exe
 * from the process table and the name from application_name. take_sorted empties the groups into a
 * list and hands it to sort_apps. apps_json keeps the order it is given, so a list built elsewhere
 * has to be sorted first.
 */
#include "sessions/app_list.h"

#include <algorithm>
#include <numeric>

#include "text/json_text.h"
#include "text/utf8.h"
#include "sessions/unicode_lower.h"
#include "text/volume_number.h"

namespace {

struct KnownApplication {
    std::string_view exe;
    std::string_view name;
};

// The exe keys must be lower case: application_name lower-cases only its argument, so a key with a
// capital would never match.
constexpr KnownApplication kKnownApplications[] = {
    {"chrome.exe", "Google Chrome"},
    {"msedge.exe", "Microsoft Edge"},
    {"firefox.exe", "Mozilla Firefox"},
    {"brave.exe", "Brave"},
    {"opera.exe", "Opera"},
    {"vlc.exe", "VLC"},
    {"spotify.exe", "Spotify"},
    {"ms-teams.exe", "Microsoft Teams"},
    {"teams.exe", "Microsoft Teams"},
    {"zoom.exe", "Zoom"},
    {"discord.exe", "Discord"},
    {"whatsapp.exe", "WhatsApp"},
    {"whatsapp.root.exe", "WhatsApp"},
    {"telegram.exe", "Telegram"},
    {"webex.exe", "Webex"},
    {"ciscocollabhost.exe", "Webex"},
    {"msedgewebview2.exe", "Aplicativo com WebView (WhatsApp, Teams)"},
    {"netflix.exe", "Netflix"},
    {"wmplayer.exe", "Windows Media Player"},
    {"microsoft.media.player.exe", "Media Player"},
};

// Removes every repetition at the end, so "tool.exe.exe" becomes "tool". The suffix must not be
// empty, or the loop would never end.
void strip_suffix(std::string_view& text, std::string_view suffix) {
    while (text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
        text.remove_suffix(suffix.size());
    }
}

bool has_active_session(const AppInfo& app) {
    return std::any_of(app.sessions.begin(), app.sessions.end(), [](const SessionInfo& s) { return s.active; });
}

}  // namespace

std::string application_name(std::string_view exe) {
    const std::string lowered = ascii_lower(exe);
    for (const KnownApplication& known : kKnownApplications) {
        if (lowered == known.exe) return std::string(known.name);
    }
    // Unknown programs keep their own spelling. Only these two forms are cut, so "Tool.Exe" stays
    // whole.
    std::string_view name = exe;
    strip_suffix(name, ".exe");
    strip_suffix(name, ".EXE");
    return std::string(name);
}

void AppGroups::add(SessionInfo session) {
    const uint32_t root = root_process(table_, session.pid);
    auto group = groups_.find(root);
    if (group == groups_.end()) {
        AppInfo app;
        app.root_pid = root;
        const auto entry = table_.find(root);
        // A root absent from the table still gets a group: root 1234 is shown as "PID 1234", which
        // application_name returns unchanged.
        app.exe = entry != table_.end() ? entry->second.exe : "PID " + std::to_string(root);
        app.name = application_name(app.exe);
        group = groups_.emplace(root, std::move(app)).first;
    }
    group->second.sessions.push_back(std::move(session));
}

std::vector<AppInfo> AppGroups::take_sorted() {
    std::vector<AppInfo> apps;
    apps.reserve(groups_.size());
    for (auto& [root, app] : groups_) apps.push_back(std::move(app));
    // The apps left here are moved-from; clearing them lets a later add() start fresh groups.
    groups_.clear();
    sort_apps(apps);
    return apps;
}

void sort_apps(std::vector<AppInfo>& apps) {
    // The keys are computed once: lower-casing in the comparison would redo it
    // for every comparison.
    struct Key {
        bool active;
        std::string name;
    };
    std::vector<Key> keys;
    keys.reserve(apps.size());
    for (const AppInfo& app : apps) keys.push_back({has_active_session(app), unicode_lower(app.name)});
    std::vector<size_t> order(apps.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Indices are sorted instead of apps, so that keys[i] keeps describing apps[i]. Active apps
    // come first, then names in lower case; full ties keep their incoming order. For zoom
    // (inactive), VLC (active) and Brave (active), order becomes 2, 1, 0: Brave, VLC, zoom.
    std::stable_sort(order.begin(), order.end(), [&keys](size_t a, size_t b) {
        if (keys[a].active != keys[b].active) return keys[a].active;
        // std::string compares as unsigned bytes (char_traits<char>::compare).
        return keys[a].name < keys[b].name;
    });
    std::vector<AppInfo> sorted;
    sorted.reserve(apps.size());
    // order holds each index exactly once, so no app is moved from twice.
    for (const size_t index : order) sorted.push_back(std::move(apps[index]));
    apps = std::move(sorted);
}

std::string apps_json(const std::vector<AppInfo>& apps) {
    std::string out = "[";
    for (size_t i = 0; i < apps.size(); ++i) {
        const AppInfo& app = apps[i];
        // The comma goes before every element but the first, so an empty list gives "[]".
        if (i > 0) out += ',';
        out += "{\"root_pid\":";
        out += std::to_string(app.root_pid);
        out += ",\"exe\":";
        append_json_string(out, app.exe);
        out += ",\"name\":";
        append_json_string(out, app.name);
        out += ",\"sessions\":[";
        for (size_t k = 0; k < app.sessions.size(); ++k) {
            const SessionInfo& session = app.sessions[k];
            if (k > 0) out += ',';
            out += "{\"session_id\":";
            append_json_string(out, session.session_id);
            out += ",\"pid\":";
            out += std::to_string(session.pid);
            out += ",\"display_name\":";
            append_json_string(out, session.display_name);
            out += ",\"active\":";
            out += session.active ? "true" : "false";
            out += ",\"volume\":";
            append_volume(out, session.volume);
            out += ",\"muted\":";
            out += session.muted ? "true" : "false";
            out += '}';
        }
        out += "]}";
    }
    out += ']';
    return out;
}
