// Test stand-in for the runtime's pythonw.exe: records what it was started
// with into "received.bin" beside itself, then ends.
//
// The record is UTF-16LE, each field ended by a NUL: the raw command line, the
// working folder, the value of KELO_PROBE ("<unset>" if missing), "stdout ok"
// or "stdout missing", "handle ok" or "handle missing" (a write to the handle
// number in KELO_FAKE_PYTHONW_HANDLE, which only an inherited handle allows),
// then the arguments as the C runtime split them. If KELO_FAKE_PYTHONW_WAIT_FOR
// names a file, it waits for that file first.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::wstring own_folder() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path.substr(0, path.rfind(L'\\'));
}

std::wstring environment_value(const wchar_t* name, bool& found) {
    std::wstring value(32768, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    found = length > 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
    value.resize(length < value.size() ? length : 0);
    return value;
}

void wait_for_file(const std::wstring& path) {
    for (int i = 0; i < 600 && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    bool found = false;
    const std::wstring wait_for = environment_value(L"KELO_FAKE_PYTHONW_WAIT_FOR", found);
    if (found && !wait_for.empty()) wait_for_file(wait_for);

    std::wstring record;
    auto field = [&record](const std::wstring& text) {
        record += text;
        record.push_back(L'\0');
    };
    field(GetCommandLineW());
    std::wstring folder(32768, L'\0');
    folder.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
    field(folder);
    const std::wstring probe = environment_value(L"KELO_PROBE", found);
    field(found ? probe : L"<unset>");
    // A line on the inherited standard output shows the handle reached us.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    const char line[] = "fake pythonw\r\n";
    DWORD written = 0;
    const bool wrote = out && out != INVALID_HANDLE_VALUE && WriteFile(out, line, sizeof line - 1, &written, nullptr);
    field(wrote ? L"stdout ok" : L"stdout missing");
    const std::wstring handle_number = environment_value(L"KELO_FAKE_PYTHONW_HANDLE", found);
    const HANDLE inherited = found ? reinterpret_cast<HANDLE>(std::wcstoull(handle_number.c_str(), nullptr, 10)) : nullptr;
    const char handle_line[] = "inherited handle\r\n";
    const bool handle_ok = inherited && WriteFile(inherited, handle_line, sizeof handle_line - 1, &written, nullptr);
    field(handle_ok ? L"handle ok" : L"handle missing");
    for (int i = 0; i < argc; ++i) field(argv[i]);

    const std::wstring final_path = own_folder() + L"\\received.bin";
    const std::wstring part_path = final_path + L".part";
    const HANDLE file = CreateFileW(part_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 2;
    const DWORD bytes = static_cast<DWORD>(record.size() * sizeof(wchar_t));
    const bool ok = WriteFile(file, record.data(), bytes, &written, nullptr) && written == bytes;
    CloseHandle(file);
    // Renamed when complete, so the test never reads half a record.
    if (!ok || !MoveFileExW(part_path.c_str(), final_path.c_str(), MOVEFILE_REPLACE_EXISTING)) return 3;
    return 0;
}
