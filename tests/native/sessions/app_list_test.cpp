/*
 * Checks how audio sessions become the application list. AppGroups finds each session's root
 * process in a ProcessTable and collects sessions with the same root in one AppInfo, whose name
 * matches what application_name gives for the executable. take_sorted hands the groups over in
 * list order, the order that sort_apps is tested for on its own, and apps_json writes such a list
 * as text. Small builders for sessions, process tables and applications supply the input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sessions/app_list.h"

namespace {

struct NameCase {
    const char* exe;
    const char* name;
};

// The table is there so that the applications a user translates from are
// listed by the names people know them by, whatever case Windows reports
// the executable in. A few of those names, not a copy of the table.
TEST(ApplicationName, KnownApplicationsGetTheNamesUsersKnowInAnyAsciiCase) {
    const NameCase cases[] = {
        {"chrome.exe", "Google Chrome"},
        {"ms-teams.exe", "Microsoft Teams"},  // the new Teams and the classic one
        {"teams.exe", "Microsoft Teams"},
        {"whatsapp.root.exe", "WhatsApp"},  // an inner dot
        {"ciscocollabhost.exe", "Webex"},  // nothing like its executable
        {"msedgewebview2.exe", "Aplicativo com WebView (WhatsApp, Teams)"},
    };
    for (const NameCase& c : cases) {
        std::string upper = c.exe;
        for (char& ch : upper) {
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        }
        std::string mixed = c.exe;
        // This works only for names that start with a lower-case ASCII letter, as all rows above
        // do: 'c' becomes 'C'. A row starting with a digit would get a wrong first byte.
        mixed[0] = static_cast<char>(mixed[0] - 'a' + 'A');
        for (const std::string& exe : {std::string(c.exe), upper, mixed}) EXPECT_EQ(application_name(exe), c.name) << exe;
    }
}

// Only the whole executable name is looked up: near names are no match.
TEST(ApplicationName, NearNamesOfKnownApplicationsAreNotLookedUp) {
    // The lookup happens before any ending is removed and is not repeated afterwards:
    // "chrome.exe.exe" shrinks to "chrome", not to "Google Chrome".
    const NameCase cases[] = {
        {"chrome", "chrome"},
        {"xchrome.exe", "xchrome"},
        {"chrome.exe.exe", "chrome"},
        {"chrome .exe", "chrome "},
        {"teams2.exe", "teams2"},
    };
    for (const NameCase& c : cases) EXPECT_EQ(application_name(c.exe), c.name) << c.exe;
}

TEST(ApplicationName, OtherExecutablesLoseTheirExeEndings) {
    // Without a table match, all trailing ".exe" endings go first and then all ".EXE" ones, with
    // no way back: "x.EXE.exe" becomes "x.EXE" and then "x", while "x.exe.EXE" stops at "x.exe".
    // Mixed case such as "Foo.Exe" is no ending, and a trailing space hides one.
    const NameCase cases[] = {
        {"CHROME.EXE", "Google Chrome"},
        {"Spotify.Exe", "Spotify"},  // the table compares ASCII-lower-cased
        {"NOTEPAD.EXE", "NOTEPAD"},
        {"notepad.exe", "notepad"},
        {"Foo.Exe", "Foo.Exe"},
        {"setup.exe.exe", "setup"},
        {"x.EXE.exe", "x"},  // ".exe" first, then ".EXE"
        {"x.exe.EXE", "x.exe"},
        {".exe", ""},
        {".EXE.EXE", ""},
        {"", ""},
        {"PID 42", "PID 42"},
        {"chrome", "chrome"},
        {"chrome.exe ", "chrome.exe "},
        {"Ünïcode.exe", "Ünïcode"},
    };
    for (const NameCase& c : cases) EXPECT_EQ(application_name(c.exe), c.name) << c.exe;
}

SessionInfo session(uint32_t pid, std::string id = {}, bool active = false) {
    SessionInfo info;
    info.pid = pid;
    info.session_id = std::move(id);
    info.active = active;
    return info;
}

// Each entry is an executable and its parent's id. Process 12 leads through 11 to 10, all
// chrome.exe, and stops there because 4 is explorer.exe.
ProcessTable machine() {
    ProcessTable table;
    table[4] = {"explorer.exe", 1};
    table[10] = {"chrome.exe", 4};
    table[11] = {"chrome.exe", 10};
    table[12] = {"chrome.exe", 11};
    table[70] = {"chrome.exe", 4};  // a second, separate browser tree
    table[20] = {"ms-teams.exe", 4};
    table[21] = {"msedgewebview2.exe", 20};
    table[30] = {"Spotify.exe", 4};
    return table;
}

TEST(AppGroups, GroupsSessionsByRootProcess) {
    const ProcessTable table = machine();
    AppGroups groups(table);
    groups.add(session(12, "a", true));
    groups.add(session(11, "b", true));
    groups.add(session(70, "c", true));
    groups.add(session(21, "d", true));
    groups.add(session(20, "e", true));
    groups.add(session(12, "f", true));  // same process, second endpoint
    groups.add(session(555, "g", true));  // started after the snapshot
    std::vector<AppInfo> apps = groups.take_sorted();
    // The seven sessions fall under roots 10, 70, 20, 21 and 555. The two Chrome trees stay apart
    // although they share executable and name, since the root id is the key.
    ASSERT_EQ(apps.size(), 5u);

    // The map points into apps, so apps must not grow, shrink or be reordered while by_root is in
    // use.
    std::map<uint32_t, const AppInfo*> by_root;
    for (const AppInfo& app : apps) by_root[app.root_pid] = &app;
    // Equal root ids would overwrite each other in the map, so a size of 5 proves the roots
    // distinct.
    ASSERT_EQ(by_root.size(), 5u);

    const AppInfo& chrome = *by_root.at(10);
    EXPECT_EQ(chrome.exe, "chrome.exe");
    EXPECT_EQ(chrome.name, "Google Chrome");
    // Sessions keep the order in which they were added, even with other applications' sessions in
    // between, and a second session of process 12 is kept rather than merged.
    ASSERT_EQ(chrome.sessions.size(), 3u);
    EXPECT_EQ(chrome.sessions[0].session_id, "a");
    EXPECT_EQ(chrome.sessions[1].session_id, "b");
    EXPECT_EQ(chrome.sessions[2].session_id, "f");
    EXPECT_EQ(chrome.sessions[2].pid, 12u);

    EXPECT_EQ(by_root.at(70)->name, "Google Chrome");
    EXPECT_EQ(by_root.at(20)->name, "Microsoft Teams");
    // The WebView is a child of Teams but runs another executable, so it is an application of its
    // own.
    EXPECT_EQ(by_root.at(21)->name, "Aplicativo com WebView (WhatsApp, Teams)");
    EXPECT_EQ(by_root.at(21)->exe, "msedgewebview2.exe");
    EXPECT_EQ(by_root.at(555)->exe, "PID 555");
    EXPECT_EQ(by_root.at(555)->name, "PID 555");
}

// With no parents to follow, 11 and 12 stay separate, and only the repeated 12 is joined. All are
// inactive, so the names decide and "PID 11" comes first although 12 was added first.
TEST(AppGroups, NoSnapshotMeansOneApplicationPerProcess) {
    const ProcessTable empty;
    AppGroups groups(empty);
    groups.add(session(12));
    groups.add(session(11));
    groups.add(session(12));
    const std::vector<AppInfo> apps = groups.take_sorted();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].exe, "PID 11");
    EXPECT_EQ(apps[0].name, "PID 11");
    EXPECT_EQ(apps[1].root_pid, 12u);
    EXPECT_EQ(apps[1].sessions.size(), 2u);
}

// The inactive session always comes first, so an application counts as active through any of its
// sessions; looking only at the first would fail the sort cases.
AppInfo app(std::string name, bool active, uint32_t root = 1) {
    AppInfo info;
    info.root_pid = root;
    info.name = std::move(name);
    info.sessions.push_back(session(root, {}, false));
    if (active) info.sessions.push_back(session(root, {}, true));
    return info;
}

// Adding the root id tells apart applications whose names compare equal, which makes the stable
// order visible.
std::vector<std::string> names(const std::vector<AppInfo>& apps) {
    std::vector<std::string> out;
    for (const AppInfo& a : apps) out.push_back(a.name + "#" + std::to_string(a.root_pid));
    return out;
}

TEST(SortApps, ActiveFirstThenLowerCasedName) {
    struct SortCase {
        std::vector<AppInfo> input;
        std::vector<std::string> sorted;
    };
    // Names are compared by their full Unicode lower case but shown unchanged. "İ" lowers to "i"
    // plus a combining dot, so plain "i" is its prefix and comes first, and both precede "j".
    // "ΟΔΟΣ" lowers to a final sigma (CF 82) while "οδοσ" keeps its own (CF 83), so the two are
    // not equal.
    const SortCase cases[] = {
        // inactive after active even when its name sorts first
        {{app("Audacity", false), app("Zoom", true)}, {"Zoom#1", "Audacity#1"}},
        {{app("b", true), app("A", true), app("C", false), app("a", false)}, {"A#1", "b#1", "a#1", "C#1"}},
        // equal keys keep their order (stable)
        {{app("Spotify", true, 1), app("spotify", true, 2)}, {"Spotify#1", "spotify#2"}},
        {{app("spotify", true, 2), app("Spotify", true, 1)}, {"spotify#2", "Spotify#1"}},
        // a prefix first; bytes compare unsigned, so non-ASCII after ASCII
        {{app("Chromes", true), app("chrome", true)}, {"chrome#1", "Chromes#1"}},
        {{app("Émile", true), app("Zed", true), app("émile", true, 2)}, {"Zed#1", "Émile#1", "émile#2"}},
        {{app("Ärger", true), app("ärger2", true)}, {"Ärger#1", "ärger2#1"}},
        // final sigma: "ας" (CF 82) sorts before "ασα" (CF 83)
        {{app("ΑΣΑ", true), app("ΑΣ", true)}, {"ΑΣ#1", "ΑΣΑ#1"}},
        {{app("ΟΔΟΣ", true), app("οδοσ", true)}, {"ΟΔΟΣ#1", "οδοσ#1"}},
        {{app("İ", true), app("i", true), app("j", true)}, {"i#1", "İ#1", "j#1"}},
        {{}, {}},
    };
    for (const SortCase& c : cases) {
        std::vector<AppInfo> apps = c.input;
        sort_apps(apps);
        EXPECT_EQ(names(apps), c.sorted);
    }
}

TEST(AppsJson, WritesTheCompactForm) {
    EXPECT_EQ(apps_json({}), "[]");

    AppInfo player;
    // The largest 32-bit value must come out unsigned, not as -1.
    player.root_pid = 4294967295u;
    player.exe = "VLC.EXE";
    player.name = "VLC";
    SessionInfo first;
    first.session_id = "{0.0.0.00000000}.{a}|#1";
    first.pid = 4294967295u;
    first.display_name = "Say \"hi\"\nback\\ / \x01\x1f\x7f ñ\t\b\f\r";
    first.active = true;
    first.volume = 0.25f;
    first.muted = false;
    SessionInfo second;
    second.pid = 7;
    // JSON has no NaN, so the volume must be written as null to keep the text parseable.
    second.volume = std::numeric_limits<float>::quiet_NaN();
    second.muted = true;
    player.sessions = {first, second};

    AppInfo other;
    other.root_pid = 0;
    other.exe = "PID 0";
    other.name = "PID 0";
    SessionInfo third;
    third.pid = 1;
    third.volume = 1.0f;
    other.sessions = {third};
    SessionInfo fourth = third;
    // The number is written in the shortest form that fits a float. Widened to double first, it
    // would show digits such as 1.00000001e-7. A whole volume keeps its fraction, as 1.0.
    fourth.volume = 1e-7f;
    other.sessions.push_back(fourth);

    EXPECT_EQ(apps_json({player, other}),
              "[{\"root_pid\":4294967295,\"exe\":\"VLC.EXE\",\"name\":\"VLC\",\"sessions\":["
              "{\"session_id\":\"{0.0.0.00000000}.{a}|#1\",\"pid\":4294967295,"
              "\"display_name\":\"Say \\\"hi\\\"\\nback\\\\ / \\u0001\\u001f\x7f ñ\\t\\b\\f\\r\","
              "\"active\":true,\"volume\":0.25,\"muted\":false},"
              "{\"session_id\":\"\",\"pid\":7,\"display_name\":\"\",\"active\":false,\"volume\":null,\"muted\":true}]},"
              "{\"root_pid\":0,\"exe\":\"PID 0\",\"name\":\"PID 0\",\"sessions\":["
              "{\"session_id\":\"\",\"pid\":1,\"display_name\":\"\",\"active\":false,\"volume\":1.0,\"muted\":false},"
              "{\"session_id\":\"\",\"pid\":1,\"display_name\":\"\",\"active\":false,\"volume\":1e-7,\"muted\":false}]}]");
}

}  // namespace
