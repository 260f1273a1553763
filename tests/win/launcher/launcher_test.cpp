// KELO-Zizuzevaz.exe as a real process: copies of it are installed into
// temporary folders beside a stand-in pythonw.exe that records what it got.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "command_line.h"
#include "fixtures/eventually.h"
#include "fixtures/shown_text.h"

namespace {

namespace fs = std::filesystem;
using kelo::launcher::build_command_line;
using kelo::launcher::split_command_line;
using Arguments = std::vector<std::wstring>;

// Limit for the launcher itself; run_launcher terminates one that is still running after this, so
// a hang fails one test instead of blocking the whole run.
constexpr DWORD kLauncherTimeoutMs = 30000;
constexpr DWORD kRecordTimeoutMs = 30000;
// How long a child that was not supposed to start is given to show up anyway.
constexpr DWORD kNoChildGraceMs = 3000;
// Mixes a space, Portuguese and Japanese letters: a detour of the environment through a narrow
// code page such as 1252 would lose some of them.
const wchar_t kProbe[] = L"sonda ção 日本";

// wchar_t is 16 bits wide on Windows, so u16 and wide copy unit by unit without converting.
// Unpaired surrogates, which one of the cases below uses, come through unchanged.
std::u16string u16(const std::wstring& text) { return {text.begin(), text.end()}; }
std::wstring wide(const std::u16string& text) { return {text.begin(), text.end()}; }

// The folder of the running test program, where install expects the launcher and fake_pythonw.exe.
// GetModuleFileNameW returns the length without the terminator, so the resize cuts the buffer down
// to the path alone.
fs::path bin_folder() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return fs::path(path).parent_path();
}

// A fresh folder under the temporary folder, with a space and non-ASCII
// letters in its name; removed with everything in it at the end.
class Scratch {
public:
    Scratch() {
        wchar_t temp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, temp);
        // The process id keeps test processes that run side by side out of each other's folders;
        // the tick count tells apart the folders made one after another in the same process.
        root_ = fs::path(temp) / (L"KELO teste ção " + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(GetTickCount64()));
        fs::create_directories(root_);
    }
    ~Scratch() {
        std::error_code ignored;
        // Windows refuses to delete the file of a program that is still running, so this can fail
        // while a child lives. The error_code overload then leaves files behind instead of
        // throwing out of a destructor.
        fs::remove_all(root_, ignored);
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

// The state of the runtime folder that install builds: one that works, and four that each break
// the start in a different way.
enum class Runtime { complete, missing_folder, missing_pythonw, invalid_pythonw, pythonw_is_folder };

struct Install {
    fs::path folder;
    fs::path launcher;
    fs::path program() const { return folder / L"runtime" / L"pythonw.exe"; }
    fs::path record() const { return folder / L"runtime" / L"received.bin"; }
    // Written by the decoy beside the launcher: a search for a bare
    // "pythonw.exe" would find it first, in the launcher's own folder.
    fs::path decoy_record() const { return folder / L"received.bin"; }
};

// Lays out a launcher and its surroundings below folder, which must not hold an earlier install:
// copy_file throws when its target exists. The decoy pythonw.exe goes beside the launcher in every
// case, including missing_folder, which returns before runtime is made.
Install install(const fs::path& folder, const std::wstring& name, Runtime runtime) {
    const fs::path fake = bin_folder() / L"fake_pythonw.exe";
    Install result{folder, folder / name};
    fs::create_directories(folder);
    fs::copy_file(bin_folder() / L"KELO-Zizuzevaz.exe", result.launcher);
    fs::copy_file(fake, folder / L"pythonw.exe");
    if (runtime == Runtime::missing_folder) return result;
    fs::create_directories(folder / L"runtime");
    switch (runtime) {
        case Runtime::complete: fs::copy_file(fake, result.program()); break;
        // A python.exe under its usual name gives a launcher that falls back to it something to
        // start.
        case Runtime::missing_pythonw: fs::copy_file(fake, folder / L"runtime" / L"python.exe"); break;
        // The name is right and the file can be opened, so the failure comes only when Windows
        // tries to start it.
        case Runtime::invalid_pythonw: std::ofstream(result.program()) << "not a program\n"; break;
        // The path exists, so a check for mere existence would pass here.
        case Runtime::pythonw_is_folder: fs::create_directories(result.program()); break;
        // Already returned above; the case is listed so that the switch names every value of the
        // enum.
        case Runtime::missing_folder: break;
    }
    return result;
}

// What the fake pythonw.exe wrote, in the order of its fields in the file: the command line as
// received, the working folder, the value of KELO_PROBE, the outcome of writing to standard output
// and to the inherited handle, then argv.
struct Record {
    std::wstring raw;
    std::wstring working_folder;
    std::wstring probe;
    std::wstring standard_output;
    std::wstring handle;
    Arguments argv;
};

bool wait_for_file(const fs::path& path, DWORD timeout_ms) {
    return eventually([&] { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; },
                      std::chrono::milliseconds(timeout_ms));
}

// Decodes a file of little-endian UTF-16 units in which a zero unit ends each field. The bytes are
// joined by hand, so 0x61 0x00 gives 0x0061, "a". A file that cannot be opened reads as empty,
// yields no fields and ends as nullopt, as does an odd number of bytes.
std::optional<Record> read_record(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::wstring units(bytes.size() / 2, L'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                        static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    }
    std::vector<std::wstring> fields;
    // Splits at each terminator and keeps empty fields, which the cases with empty arguments rely
    // on: the units a 0 0 b 0 give "a", "" and "b". Units after the last terminator are dropped.
    for (size_t start = 0, end; (end = units.find(L'\0', start)) != std::wstring::npos; start = end + 1) {
        fields.push_back(units.substr(start, end - start));
    }
    // Five fixed fields and at least argv[0]; with fewer, the indexing below would run past the
    // end.
    if (fields.size() < 6) return std::nullopt;
    return Record{fields[0], fields[1], fields[2], fields[3], fields[4], Arguments(fields.begin() + 5, fields.end())};
}

// The defaults describe a launcher that could not be started: not ended, and an exit code that
// cannot pass for the expected 0.
struct Launch {
    DWORD exit_code = 0xFFFFFFFF;
    bool ended = false;
};

// Creates or empties the file and returns a handle that child processes may inherit; the caller
// closes it. Sharing for reading and writing lets the test read the file even while a child still
// has it open.
HANDLE inheritable_file(const fs::path& path) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                    CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    return file;
}

// Starts the launcher as Explorer would (its path quoted, then the arguments),
// with standard output going to output_file, KELO_PROBE in its environment and
// one more inheritable handle, onto inherited_file, named in the environment.
Launch run_launcher(const Install& target, const std::wstring& arguments, const fs::path& working_folder,
                    const fs::path& output_file, const fs::path& inherited_file) {
    const HANDLE output = inheritable_file(output_file);
    const HANDLE inherited = inheritable_file(inherited_file);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
    // CreateProcessW may write into its command line, so this has to be a modifiable string of its
    // own. The quotes are needed because the scratch path contains spaces; arguments brings its
    // own leading space.
    std::wstring command_line = L"\"" + target.launcher.wstring() + L"\"" + arguments;
    PROCESS_INFORMATION process{};
    Launch launch;
    // CreateProcessW gets no environment block below, so the launcher receives a copy of this
    // process's environment. The variables must therefore be set before the call, and are removed
    // after it so that later launches do not see them.
    SetEnvironmentVariableW(L"KELO_PROBE", kProbe);
    // An inherited handle has the same numeric value in the child, so the number alone is enough
    // for the fake to find it, provided the launcher passes its handles on as well.
    SetEnvironmentVariableW(L"KELO_FAKE_PYTHONW_HANDLE",
                            std::to_wstring(reinterpret_cast<std::uintptr_t>(inherited)).c_str());
    const BOOL started = CreateProcessW(target.launcher.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, working_folder.c_str(), &startup, &process);
    SetEnvironmentVariableW(L"KELO_PROBE", nullptr);
    SetEnvironmentVariableW(L"KELO_FAKE_PYTHONW_HANDLE", nullptr);
    // The child has its own copies by now; closing these leaves its output untouched.
    CloseHandle(output);
    CloseHandle(inherited);
    EXPECT_TRUE(started) << "could not start the launcher, error " << GetLastError();
    if (!started) return launch;
    // A launcher that overruns the limit is terminated so that it does not linger, but ended stays
    // false. The tests check that before they look at the exit code, which means nothing in that
    // case.
    launch.ended = WaitForSingleObject(process.hProcess, kLauncherTimeoutMs) == WAIT_OBJECT_0;
    if (!launch.ended) TerminateProcess(process.hProcess, 99);
    GetExitCodeProcess(process.hProcess, &launch.exit_code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return launch;
}

std::string file_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// One launch and the arguments the runtime must receive for it. The test puts -I -m kelo in front
// of forwarded itself.
struct StartCase {
    const char* what;
    std::wstring folder;     // below the scratch folder
    std::wstring name;       // the launcher's file name
    std::wstring arguments;  // after the launcher's quoted path
    bool started_elsewhere;  // the launcher's own working folder is another one
    Arguments forwarded;
};

// Checks the child's command line in three ways: as the C runtime split it into argv, as exact
// text against build_command_line, and split again by split_command_line. A quoting error has to
// get past all of them to go unnoticed.
TEST(Launcher, StartsTheRuntimeWithTheForwardedArguments) {
    // Backslashes count as escapes only before a quote. In the third case the two before the
    // closing quote become one and the quote still closes, while the two after fim stay two.
    const StartCase cases[] = {
        {"the example", L"Instalação KELO", L"KELO-Zizuzevaz.exe", LR"( one two "a b" c\"d)", false,
         {L"one", L"two", L"a b", L"c\"d"}},
        {"empty pairs of quotes", L"Instalação KELO", L"KELO-Zizuzevaz.exe", LR"( "" a "")", false,
         {L"", L"a", L""}},
        {"trailing backslashes and non-ASCII", L"Instalação KELO", L"KELO-Zizuzevaz.exe",
         LR"( "C:\pasta com espaço\\" fim\\ ação 日本語 "x \"y\" z")", false,
         {LR"(C:\pasta com espaço\)", LR"(fim\\)", L"ação", L"日本語", L"x \"y\" z"}},
        {"unpaired surrogates", L"Instalação KELO", L"KELO-Zizuzevaz.exe",
         std::wstring(L" a") + wchar_t(0xD800) + L" " + wchar_t(0xDC00) + L"\"b c\"", false,
         {std::wstring(L"a") + wchar_t(0xD800), std::wstring(1, wchar_t(0xDC00)) + L"b c"}},
        {"no arguments", L"Instalação KELO", L"KELO-Zizuzevaz.exe", L"", false, {}},
        {"started from another working folder", L"Instalação KELO", L"KELO-Zizuzevaz.exe", L" --x", true,
         {L"--x"}},
        {"copied elsewhere under another name", L"cópia noutro sítio\\sub pasta", L"Outro Nome ÿ.exe", L" z", true,
         {L"z"}},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        const Install target = install(scratch.root() / c.folder, c.name, Runtime::complete);
        const fs::path elsewhere = scratch.root() / L"outra pasta";
        fs::create_directories(elsewhere);
        const fs::path output = scratch.root() / L"stdout.txt";
        const fs::path inherited = scratch.root() / L"inherited.txt";

        const Launch launch =
            run_launcher(target, c.arguments, c.started_elsewhere ? elsewhere : target.folder, output, inherited);
        ASSERT_TRUE(launch.ended);
        EXPECT_EQ(launch.exit_code, 0u);
        ASSERT_TRUE(wait_for_file(target.record(), kRecordTimeoutMs)) << "pythonw.exe did not run";
        const std::optional<Record> record = read_record(target.record());
        ASSERT_TRUE(record.has_value());

        const std::wstring program = target.program().wstring();
        // expected leaves out the program, as build_command_line takes it separately and
        // split_command_line is expected not to return it; expected_argv puts it in front, as argv
        // does.
        Arguments expected{L"-I", L"-m", L"kelo"};
        expected.insert(expected.end(), c.forwarded.begin(), c.forwarded.end());
        Arguments expected_argv{program};
        expected_argv.insert(expected_argv.end(), expected.begin(), expected.end());
        EXPECT_EQ(record->argv, expected_argv) << "C runtime split " << shown(record->argv);

        std::vector<std::u16string> expected16;
        for (const auto& argument : expected) expected16.push_back(u16(argument));
        EXPECT_EQ(record->raw, wide(build_command_line(u16(program), expected16))) << shown(record->raw);
        // Spells out the fixed start without the help of build_command_line, so a mistake in that
        // function cannot hide here. rfind with position 0 matches only at the very beginning.
        EXPECT_EQ(record->raw.rfind(L"\"" + program + L"\" -I -m kelo", 0), 0u) << shown(record->raw);
        EXPECT_EQ(split_command_line(u16(record->raw)), expected16);

        // The child must run in the launcher's folder even when the launcher was started from
        // elsewhere.
        EXPECT_EQ(record->working_folder, target.folder.wstring()) << shown(record->working_folder);
        EXPECT_EQ(record->probe, kProbe) << "environment not inherited: " << shown(record->probe);
        EXPECT_EQ(record->standard_output, L"stdout ok");
        EXPECT_NE(file_text(output).find("fake pythonw"), std::string::npos) << "standard output not inherited";
        EXPECT_EQ(record->handle, L"handle ok") << "handles not inherited";
        EXPECT_EQ(file_text(inherited), "inherited handle\r\n");
        EXPECT_FALSE(fs::exists(target.decoy_record())) << "the pythonw.exe beside the launcher ran";
    }
}

TEST(Launcher, EndsWithoutWaitingForTheChild) {
    Scratch scratch;
    const Install target = install(scratch.root() / L"Instalação KELO", L"KELO-Zizuzevaz.exe", Runtime::complete);
    const fs::path go = scratch.root() / L"go";
    // Reaches the fake through the launcher's environment and makes it hold back its record until
    // the file exists. It is cleared after the launch, or the children of later tests would wait
    // too.
    SetEnvironmentVariableW(L"KELO_FAKE_PYTHONW_WAIT_FOR", go.c_str());
    const Launch launch = run_launcher(target, L" a", target.folder, scratch.root() / L"stdout.txt",
                                       scratch.root() / L"inherited.txt");
    SetEnvironmentVariableW(L"KELO_FAKE_PYTHONW_WAIT_FOR", nullptr);
    // Still waiting for "go": a launcher that had waited could only have ended after its child.
    const bool child_had_finished = fs::exists(target.record());
    std::ofstream(go) << "go\n";  // lets the child finish whatever happened above
    ASSERT_TRUE(launch.ended) << "the launcher waited for its child";
    EXPECT_FALSE(child_had_finished) << "the launcher ended only after its child";
    EXPECT_EQ(launch.exit_code, 0u);
    // Waiting here also keeps the scratch folder in place until the child has written its record.
    EXPECT_TRUE(wait_for_file(target.record(), kRecordTimeoutMs)) << "the child did not go on after the launcher ended";
}

struct FailureCase {
    const char* what;
    Runtime runtime;
};

TEST(Launcher, StartsNoChildWhenTheRuntimeIsBroken) {
    // No display here: the dialog returns at once; tests/win/launcher/dialog_test.py shows it for real.
    const FailureCase cases[] = {
        {"runtime folder missing", Runtime::missing_folder},
        {"pythonw.exe missing", Runtime::missing_pythonw},
        {"pythonw.exe is not a program", Runtime::invalid_pythonw},
        {"pythonw.exe is a folder", Runtime::pythonw_is_folder},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        const Install target = install(scratch.root() / L"Instalação KELO", L"KELO-Zizuzevaz.exe", c.runtime);
        const Launch launch = run_launcher(target, L" one", target.folder, scratch.root() / L"stdout.txt",
                                           scratch.root() / L"inherited.txt");
        ASSERT_TRUE(launch.ended);
        // The launcher ends with 0 here too, so the exit code does not tell a failed start from a
        // good one; only the records do.
        EXPECT_EQ(launch.exit_code, 0u);
        // A child would run on after the launcher has ended, so its absence means something only
        // after a delay. The four cases spend 12 s here in all.
        Sleep(kNoChildGraceMs);
        EXPECT_FALSE(fs::exists(target.record())) << "a program in runtime\\ ran";
        EXPECT_FALSE(fs::exists(target.decoy_record())) << "the pythonw.exe beside the launcher ran";
    }
}

}  // namespace
