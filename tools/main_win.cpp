// kelo-audio.exe: loads kelo_audio.dll from its own folder, resolves the
// exports by name and runs one command.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <string>
#include <vector>

#include "check/check_host_win.h"
#include "commands.h"
#include "console_stop.h"
#include "text/utf8.h"
#include "windows/win_owners.h"
#include "errors/windows_error_win.h"

namespace {

// Never destroyed: a handler thread may still be returning from its wait while the process exits.
ConsoleStop& g_console = *new ConsoleStop;
static_assert(kCtrlCEvent == CTRL_C_EVENT && kCtrlBreakEvent == CTRL_BREAK_EVENT && kCtrlCloseEvent == CTRL_CLOSE_EVENT &&
              kCtrlLogoffEvent == CTRL_LOGOFF_EVENT && kCtrlShutdownEvent == CTRL_SHUTDOWN_EVENT);

// The command clears and closes its streams, puts back what it lowered and
// ends its children itself; for the events after which Windows ends the
// process, this thread waits until it has.
BOOL WINAPI on_console_event(DWORD event) { return g_console.handle(static_cast<uint32_t>(event)) ? TRUE : FALSE; }

// A console gets UTF-16 through WriteConsoleW, whatever its code page; a pipe
// or file gets the UTF-8 bytes unchanged.
class HandleOut : public ConsoleOut {
public:
    explicit HandleOut(DWORD which) : handle_(GetStdHandle(which)) {
        DWORD mode = 0;
        console_ = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE && GetConsoleMode(handle_, &mode);
    }
    void write(std::string_view text) override {
        if (handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE || text.empty()) return;
        DWORD done = 0;
        if (console_) {
            const std::u16string wide = utf8_to_utf16(text);
            WriteConsoleW(handle_, as_wide(wide), static_cast<DWORD>(wide.size()), &done, nullptr);
        } else {
            WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
        }
    }
    bool is_terminal() const override { return console_; }

private:
    HANDLE handle_;
    bool console_ = false;
};

// Whether a process runs and why a file cannot be opened, as Windows says.
class WindowsToolSystem : public ToolSystem {
public:
    bool process_running(uint32_t pid) override {
        UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        // A process we may not open runs all the same (a service, another user's).
        if (!process.valid()) return GetLastError() == ERROR_ACCESS_DENIED;
        DWORD code = 0;
        return GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
    }
    std::optional<std::string> write_refusal(const std::string& path) override {
        const std::u16string wide = utf8_to_utf16(path);
        UniqueHandle file(CreateFileW(as_wide(wide), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) return windows_error("CreateFileW", last_error_hresult());
        const bool made = GetLastError() != ERROR_ALREADY_EXISTS;
        file.reset();
        if (made) DeleteFileW(as_wide(wide));
        return std::nullopt;
    }
    std::optional<std::string> read_refusal(const std::string& path) override {
        UniqueHandle file(CreateFileW(as_wide(utf8_to_utf16(path)), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) return windows_error("CreateFileW", last_error_hresult());
        return std::nullopt;
    }
};

std::wstring own_path() {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path;
}

std::wstring own_folder() {
    const std::wstring path = own_path();
    if (path.empty()) return {};
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

}  // namespace

int main() {
    HandleOut out(STD_OUTPUT_HANDLE), err(STD_ERROR_HANDLE);

    std::vector<std::string> args;
    int argc = 0;
    if (wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
        for (int i = 1; i < argc; ++i) args.push_back(utf16_to_utf8_lossy(as_u16(argv[i])));
        LocalFree(argv);
    }
    if (!args.empty() && args[0] == kStartDetached)
        return start_detached(own_path(), std::vector<std::string>(args.begin() + 1, args.end()));
    auto command = parse_arguments(args);
    if (!command) {
        err.write("kelo-audio: " + command.error() + "\n" + usage_text());
        return kExitUsage;
    }
    if (command->kind == CommandKind::Help) {
        out.write(usage_text(command->help_topic));
        return kExitOk;
    }

    const std::wstring dll = own_folder() + L"kelo_audio.dll";
    HMODULE module = LoadLibraryW(dll.c_str());
    if (module == nullptr) {
        const DWORD code = GetLastError();
        const std::string reason = code == ERROR_MOD_NOT_FOUND
                                       ? "copy kelo_audio.dll into the folder of kelo-audio.exe, beside it"
                                       : windows_error_text(HRESULT_FROM_WIN32(code));
        err.write("kelo-audio: cannot load " + utf16_to_utf8_lossy(as_u16(dll.c_str())) + " (Windows error " +
                  std::to_string(code) + "): " + reason + "\n");
        return kExitFailed;
    }
    WindowsToolSystem system;
    ToolContext context{.api = {}, .out = out, .err = err, .stop = g_console.flag()};
    context.system = &system;
    resolve_exports(context.api, [module](const char* name) {
        return reinterpret_cast<void*>(GetProcAddress(module, name));
    });

    SetConsoleCtrlHandler(on_console_event, TRUE);
    int code = 0;
    if (command->kind == CommandKind::Check) {
        WindowsCheckHost host(own_path());
        context.check_host = &host;
        code = run_command(*command, context);
    } else {
        code = run_command(*command, context);
    }
    g_console.finished();
    // The library is left loaded: its streams are closed, and unloading a DLL
    // whose threads may still be winding down gains nothing at exit.
    return code;
}
