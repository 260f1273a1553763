// Under Wine: the memory of one kelo-audio.exe run over a long command.
// Starts "kelo-audio.exe ARGS..." (its output to NUL), and every INTERVAL
// seconds prints the child's private bytes, pagefile usage and working set
// as GetProcessMemoryInfo reports them, one "t=... private=... pagefile=...
// working_set=..." line each (Wine 8 reports no private bytes of another
// process, 0, but its working set: the resident memory), then its exit code; scripts/bench.sh turns the lines into a
// growth rate.
//
//   tool_memory.exe INTERVAL kelo-audio.exe ARGS...
#include <windows.h>
#include <psapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "command_line.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: tool_memory INTERVAL PROGRAM ARGS...\n");
        return 2;
    }
    const double interval = std::wcstod(argv[1], nullptr);
    std::vector<std::u16string> arguments;
    for (int i = 3; i < argc; ++i) arguments.emplace_back(argv[i], argv[i] + std::wcslen(argv[i]));
    const std::u16string line =
        kelo::launcher::build_command_line(std::u16string(argv[2], argv[2] + std::wcslen(argv[2])), arguments);
    std::wstring command_line(line.begin(), line.end());

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = nul;
    startup.hStdError = nul;
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
        std::fprintf(stderr, "tool_memory: cannot start the program (Windows error %lu)\n", GetLastError());
        return 1;
    }
    CloseHandle(child.hThread);
    const auto start = std::chrono::steady_clock::now();
    const DWORD wait_ms = static_cast<DWORD>(interval * 1000);
    while (true) {
        const DWORD waited = WaitForSingleObject(child.hProcess, wait_ms);
        if (waited != WAIT_TIMEOUT) break;
        PROCESS_MEMORY_COUNTERS_EX counters{};
        counters.cb = sizeof counters;
        if (!GetProcessMemoryInfo(child.hProcess, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters))
            continue;
        const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("t=%.1f private=%llu pagefile=%llu working_set=%llu\n", t,
                    static_cast<unsigned long long>(counters.PrivateUsage),
                    static_cast<unsigned long long>(counters.PagefileUsage),
                    static_cast<unsigned long long>(counters.WorkingSetSize));
        std::fflush(stdout);
    }
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    std::printf("exit=%lu\n", code);
    CloseHandle(child.hProcess);
    CloseHandle(nul);
    return 0;
}
