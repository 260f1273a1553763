// ka_apps' core: grouping by root process, naming, sorting and the JSON of
// n sessions, each in a process of its own below a browser-like tree.
#include <benchmark/benchmark.h>

#include <string>

#include "sessions/app_list.h"

namespace {

const char* const kExes[] = {"chrome.exe", "Spotify.exe", "Discord.exe", "Ferramenta Própria.exe", "vlc.exe",
                             "zoom.exe",   "jogo.EXE",    "Teams.exe"};

// n sessions in n processes: every fourth one a root, the others its
// children running the same program, so roots group 4 sessions each.
struct Scene {
    ProcessTable table;
    std::vector<SessionInfo> sessions;
};

Scene make_scene(size_t n) {
    Scene scene;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t pid = 1000 + static_cast<uint32_t>(i) * 4;
        const uint32_t root = 1000 + static_cast<uint32_t>(i / 4 * 4) * 4;
        const std::string exe = std::string(kExes[(i / 4) % std::size(kExes)]);
        scene.table[pid] = {exe, pid == root ? 4u : root};
        SessionInfo session;
        session.session_id = "{0.0.0.00000000}.{" + std::to_string(i) + "}|\\Device\\HarddiskVolume3\\" + exe;
        session.pid = pid;
        session.display_name = i % 3 ? "" : "Sessão " + std::to_string(i);
        session.active = i % 5 == 0;
        session.volume = 0.25f + static_cast<float>(i % 7) / 10;
        scene.sessions.push_back(std::move(session));
    }
    return scene;
}

void BM_AppList(benchmark::State& state) {
    const Scene scene = make_scene(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        AppGroups groups(scene.table);
        for (const SessionInfo& session : scene.sessions) groups.add(session);
        const std::string json = apps_json(groups.take_sorted());
        benchmark::DoNotOptimize(json.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AppList)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

namespace {

// The two halves apart, to see which one grows faster than the count.
void BM_AppGroupsAndSort(benchmark::State& state) {
    const Scene scene = make_scene(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        AppGroups groups(scene.table);
        for (const SessionInfo& session : scene.sessions) groups.add(session);
        std::vector<AppInfo> apps = groups.take_sorted();
        benchmark::DoNotOptimize(apps.data());
    }
}
BENCHMARK(BM_AppGroupsAndSort)->Arg(10)->Arg(100)->Arg(1000);

void BM_AppsJson(benchmark::State& state) {
    const Scene scene = make_scene(static_cast<size_t>(state.range(0)));
    AppGroups groups(scene.table);
    for (const SessionInfo& session : scene.sessions) groups.add(session);
    const std::vector<AppInfo> apps = groups.take_sorted();
    for (auto _ : state) {
        const std::string json = apps_json(apps);
        benchmark::DoNotOptimize(json.data());
    }
    state.counters["json_bytes"] = static_cast<double>(apps_json(apps).size());
}
BENCHMARK(BM_AppsJson)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
