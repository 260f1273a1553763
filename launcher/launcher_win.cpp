// KELO-Zizuzevaz.exe: starts the host through the private runtime's
// windowless interpreter and ends; shows one dialog if that fails.
#include <windows.h>

#include <optional>
#include <string>

#include "command_line.h"

namespace {

using namespace kelo::launcher;

static_assert(sizeof(wchar_t) == sizeof(char16_t));

wchar_t* as_wide(std::u16string& text) { return reinterpret_cast<wchar_t*>(text.data()); }

// The full path of this executable; the buffer grows until the path fits,
// since a truncated path would name the wrong folder.
std::optional<std::u16string> own_executable_path() {
    return read_growing([](char16_t* buffer, std::uint32_t capacity) -> std::uint32_t {
        return GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer), capacity);
    });
}

void show_error_dialog() {
    std::optional<std::u16string> text = utf16_from_utf8(kErrorText);
    std::optional<std::u16string> caption = utf16_from_utf8(kErrorCaption);
    if (!text || !caption) return;
    MessageBoxW(nullptr, as_wide(*text), as_wide(*caption), MB_ICONERROR);
}

void launch() {
    std::optional<std::u16string> path = own_executable_path();
    if (!path) return;
    const wchar_t* own_command_line = GetCommandLineW();
    std::u16string command_line = own_command_line ? std::u16string(reinterpret_cast<const char16_t*>(own_command_line))
                                                   : std::u16string();
    std::optional<StartRequest> request = make_start_request(*path, command_line);
    if (!request) return;

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line, so it gets its own buffer.
    if (!CreateProcessW(as_wide(request->program), as_wide(request->command_line), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW, nullptr, as_wide(request->working_folder), &startup, &process)) {
        show_error_dialog();
        return;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    try {
        launch();
    } catch (...) {
        // Out of memory: nothing sensible is left to do, and the status stays 0.
    }
    return 0;
}
