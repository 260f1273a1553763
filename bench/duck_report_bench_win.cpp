// How soon ka_duck lowers a session that the target opens while ducked, on
// the tests' fake session objects (Wine reports no new sessions): the time
// from the session's creation, which the fake manager reports on a thread of
// its own, to the start of its SetMasterVolume at the level. The peer is the
// same with the registration refused, where the timed passes (about every
// 500 ms) find the session. Prints key=value lines for bench/make_results.py.
//
//   duck_report_bench.exe [reported rounds] [polled rounds]
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "duck_world.h"
#include "fakes/fake_session_notifications.h"
#include "exports/kelo_audio.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr float kLevel = 0.2f;

struct Rig {
    FakeSession target{"target", kTarget, u"{0.0.0.00000000}.{a}|app.exe%b{0}"};
    FakeSession host{"host", kHost, u"host"};
    FakeDevice device{u"{a}", eRender, u"Speakers"};
    FakeChangingSessions sessions{"sessions", {&target, &host}};
    FakeNotifyingSessionManager manager{"manager", &sessions};
    FakeChangingCollection outputs{"outputs", {&device}};
    FakeDeviceEnumerator enumerator;
    ScopedFakeEnumerator scope{&enumerator};
    ScopedFakeProcesses processes{duck_processes(), kHost};
    Rig() {
        device.set_activation(__uuidof(IAudioSessionManager2), static_cast<IAudioSessionManager2*>(&manager));
        enumerator.outputs = &outputs;
    }
};

// Milliseconds from each new session's creation to its lowering.
std::vector<double> measure(int rounds, bool reported, const std::string& path) {
    Rig rig;
    if (!reported) rig.manager.register_notification.fail(E_NOTIMPL);
    std::vector<std::unique_ptr<FakeSession>> opened;
    std::vector<double> latencies;
    DuckHandle* handle = ka_duck(kTarget, kLevel, path.c_str());
    if (!eventually([&] { return rig.target.volume() == kLevel; })) return {};
    for (int round = 0; round < rounds; ++round) {
        auto session = std::make_unique<FakeSession>(
            "stream " + std::to_string(round), kTargetChild,
            u"{0.0.0.00000000}.{a}|app.exe%b{" + std::u16string(1, char16_t(u'a' + round % 26)) + u"}" +
                std::u16string(round / 26 + 1, u'#'));
        session->set_volume(0.7f);
        std::atomic<int64_t> lowered{0};
        session->before_set = [&lowered](float level) {
            if (level == kLevel && lowered.load() == 0) lowered = Clock::now().time_since_epoch().count();
        };
        // Starts at a random point of the timed passes' cycle.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 500));
        const auto created = Clock::now();
        rig.sessions.set_sessions({&rig.target, &rig.host, session.get()});
        rig.manager.report_session_created(session.get());
        if (!eventually([&] { return lowered.load() != 0; })) break;
        const Clock::time_point at{Clock::duration(lowered.load())};
        latencies.push_back(std::chrono::duration<double, std::milli>(at - created).count());
        rig.manager.finish_reports();
        opened.push_back(std::move(session));
    }
    ka_unduck(handle);
    return latencies;
}

void report(const char* side, std::vector<double> latencies) {
    std::printf("%s_rounds=%zu\n", side, latencies.size());
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double share) {
        const size_t rank = static_cast<size_t>(std::ceil(share * latencies.size()));
        return latencies[std::clamp<size_t>(rank, 1, latencies.size()) - 1];
    };
    std::printf("%s_p50_ms=%.4g\n%s_p99_ms=%.4g\n%s_max_ms=%.4g\n", side, at(0.5), side, at(0.99), side,
                latencies.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int reported = argc > 1 ? std::atoi(argv[1]) : 200;
    const int polled = argc > 2 ? std::atoi(argv[2]) : 40;
    std::srand(28);
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::string path = narrow_path(temp) + "kelo-duck-report-bench.json";
    report("duck_reported", measure(reported, true, path));
    report("duck_polled", measure(polled, false, path));
    std::fflush(stdout);
    return 0;
}
