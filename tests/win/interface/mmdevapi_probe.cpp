// Counts the references kelo_audio.dll holds on mmdevapi.dll after n calls of
// ka_open_app on each of t threads started together (arguments: n t). It calls FreeLibrary until the module is gone,
// which no API lets a process count otherwise, so it runs in a process of its
// own; the exit code is the count (200 and up: the probe itself failed).
#include <windows.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "fixtures/library_loader.h"

int main(int argc, char** argv) {
    if (argc != 3) return 200;
    const KeloAudio audio = load_kelo_audio();
    if (audio.module == nullptr || audio.open_app == nullptr) return 201;
    if (GetModuleHandleW(L"mmdevapi.dll") != nullptr) return 202;  // someone else loaded it first
    const int calls = std::atoi(argv[1]);
    std::vector<std::thread> threads;
    for (int t = std::atoi(argv[2]); t > 0; --t) {
        threads.emplace_back([&] {
            for (int i = 0; i < calls; ++i) {
                // Wine has no process loopback: each call fails after it activated.
                StreamHandle* handle = audio.open_app(GetCurrentProcessId());
                if (handle) audio.close(handle);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    int references = 0;
    for (HMODULE module; (module = GetModuleHandleW(L"mmdevapi.dll")) != nullptr && references < 150; ++references) {
        FreeLibrary(module);
    }
    return references;
}
