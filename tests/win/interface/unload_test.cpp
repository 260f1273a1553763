// A host that unloads the library while a worker it gave up on is still
// inside an audio call: the process must survive the worker's return.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace {

// Runs a program of this folder and gives its exit code.
DWORD run_sibling(const wchar_t* program) {
    wchar_t own[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
    std::wstring path(own, length);
    std::wstring command = L"\"" + path.substr(0, path.find_last_of(L"\\/") + 1) + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        ADD_FAILURE() << "could not start the child";
        return 1;
    }
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 3);
        ADD_FAILURE() << "the child did not end";
    }
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

TEST(Unload, WithAParkedWorkerInsideAnAudioCallTheProcessSurvives) {
    const DWORD code = run_sibling(L"unload_child.exe");
    EXPECT_EQ(code, 0u) << "exit code 0x" << std::hex << code;
}

}  // namespace
