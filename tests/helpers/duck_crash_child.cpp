// The child of the crash test: ducks fake sessions of which one more appears
// at every pass, so that every pass rewrites the state file, until the test
// kills it. Arguments: the state path, the name of the report page and, for
// children that share one state file, the tag of their sessions' ids.
#include <windows.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ducking/ducking_win.h"
#include "duck_crash_child.h"
#include "fakes/fake_devices.h"
#include "fakes/fake_sessions.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    const char16_t tag = argc == 4 ? static_cast<char16_t>(argv[3][0]) : u'x';
    const std::string path = argv[1];  // ASCII paths only
    HANDLE page = OpenFileMappingA(FILE_MAP_WRITE, FALSE, argv[2]);
    if (page == nullptr) return 3;
    auto* report = static_cast<CrashReport*>(MapViewOfFile(page, FILE_MAP_WRITE, 0, 0, sizeof(CrashReport)));
    if (report == nullptr) return 4;

    std::vector<std::unique_ptr<FakeSession>> sessions;
    std::vector<std::unique_ptr<FakeSessionEnumerator>> enumerators;
    std::vector<std::unique_ptr<FakeSessionManager>> managers;
    std::vector<FakeSession*> listed;
    for (int k = 0; k < kCrashSessions; ++k) {
        sessions.push_back(std::make_unique<FakeSession>("session", kCrashTarget, crash_instance_id(k, tag)));
        sessions.back()->set_volume(crash_volume(k));
        sessions.back()->before_set = [report, k](float) { InterlockedExchange(&report->lowered[k], 1); };
        listed.push_back(sessions.back().get());
        enumerators.push_back(std::make_unique<FakeSessionEnumerator>("sessions", listed));
        managers.push_back(std::make_unique<FakeSessionManager>("manager", enumerators.back().get()));
    }
    FakeDevice device(u"{crash}", eRender, u"Speakers");
    device.set_activation(__uuidof(IAudioSessionManager2), managers[0].get());
    FakeDeviceCollection outputs("outputs", {&device});
    FakeDeviceEnumerator enumerator;
    enumerator.outputs = &outputs;
    ScopedFakeEnumerator scoped_enumerator(&enumerator);
    ScopedFakeProcesses processes({{4, 0, u"System"}, {kCrashTarget, 4, u"player.exe"}, {0x7000, 4, u"pythonw.exe"}},
                                  0x7000);

    // Passes back to back: the wait between them only spaces the writes out.
    DuckHandle* handle = start_ducking(kCrashTarget, kCrashLevel, path, DuckTiming{std::chrono::milliseconds(0), 0});
    InterlockedExchange(&report->started, 1);
    for (int k = 1; k < kCrashSessions; ++k) {
        // A pass listing managers[k - 1] has begun, so the one before it,
        // which wrote k - 1 entries, is over. Then show one more session.
        while (managers[k - 1]->get_session_enumerator.calls() == 0) std::this_thread::yield();
        InterlockedExchange(&report->confirmed, k - 1);
        device.set_activation(__uuidof(IAudioSessionManager2), managers[k].get());
    }
    // Not killed in time: end the way the host would.
    Sleep(30000);
    ka_unduck(handle);
    return 0;
}
