/*
 * Starts and ends the check's child processes and asks Windows directly for what the check
 * compares with the library. A child is created suspended, put in the job, resumed and recorded in
 * children_ under its process id; running, output_of, kill and start_below_child all work from
 * that record. The temporary folder is made on first need and holds the children's output files
 * and the second copy of the program, so the destructor ends the processes before it deletes the
 * folder. The audio probes share endpoint() to reach a device, and most report a failure as an
 * absent value.
 */
#include "check/check_host_win.h"

#include <audioclient.h>
#include <audiopolicy.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <propsys.h>

#include <algorithm>
#include <cwchar>
#include <filesystem>
#include <functional>

#include "command_line.h"
#include "text/utf8.h"
#include "windows/win_owners.h"
#include "errors/windows_error_win.h"

namespace {

// Failed calls are described with the library's own Windows error text, so a
// row reads the same whether the library or the check's probe met the refusal.
std::string last_error(const char* call) { return windows_error(call, last_error_hresult()); }

// Reads the whole file in pieces of 4096 bytes until a read fails or gives nothing. All three
// sharing modes are allowed because a child may still hold the file open for writing; the result
// is then what it has written so far. A file that cannot be opened gives an empty text.
std::string read_text(const std::wstring& path) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return {};
    std::string text;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    return text;
}

// An export of ntdll by name, as the function type it has.
template <class Function>
Function ntdll_export(const char* name) {
    // ntdll is loaded in every Windows process, so its handle is looked up without loading it or
    // taking a reference that would have to be released.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return nullptr;
    // A missing export comes back as a null pointer, which the callers test before they call. The
    // step through void* avoids the compiler's warning about casting between unrelated function
    // types.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}

// Finds an audio device by its id. The failure carries the text of the call that refused;
// session_list_refusal passes that text on, while the other probes drop it and report no value.
Result<ComPtr<IMMDevice>> endpoint(const std::string& id) {
    // The library's rule for its calling threads: MTA, result ignored, never uninitialised.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&enumerator));
    if (FAILED(hr)) return failure(windows_error("CoCreateInstance(MMDeviceEnumerator)", hr));
    ComPtr<IMMDevice> device;
    hr = enumerator->GetDevice(as_wide(utf8_to_utf16(id)), &device);
    if (FAILED(hr)) return failure(windows_error("IMMDeviceEnumerator::GetDevice", hr));
    return device;
}

}  // namespace

// The launcher's rules, which CommandLineToArgvW reads back unchanged
// (wchar_t is UTF-16 on Windows).
std::wstring command_line(const std::wstring& program, const std::vector<std::string>& args) {
    std::vector<std::u16string> arguments;
    for (const auto& arg : args) arguments.push_back(utf8_to_utf16(arg));
    // On Windows both character types hold 16-bit units, so copying unit by unit, here and back
    // again below, changes nothing in the text.
    const std::u16string line =
        kelo::launcher::build_command_line(std::u16string(program.begin(), program.end()), arguments);
    return std::wstring(line.begin(), line.end());
}

// The intermediate's half of start_child with own_tree: starts the real child and returns its
// process id, which start_child reads as the intermediate's exit code. Zero therefore means
// failure, as no started child has that id.
int start_detached(const std::wstring& own_path, const std::vector<std::string>& args) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // The child gets the intermediate's own standard handles. Those are the output file that
    // start_child opened, so what the child writes lands where output_of reads it.
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring line = command_line(own_path, args);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(own_path.c_str(), line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                        &info)) {
        // This text goes to the same output file, from which start_child adds it to its own
        // failure message.
        const std::string text = "kelo-audio: " + last_error("CreateProcessW") + "\n";
        DWORD done = 0;
        WriteFile(startup.hStdError, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
        return 0;
    }
    // Closing these handles does not end the child; it runs on after the intermediate has exited.
    UniqueHandle thread(info.hThread), process(info.hProcess);
    return static_cast<int>(info.dwProcessId);
}

WindowsCheckHost::WindowsCheckHost(std::wstring own_path) : own_path_(std::move(own_path)) {
    // Every child lands in this job; closing it (also when this process is
    // killed) ends whatever of them still runs.
    job_.reset(CreateJobObjectW(nullptr, nullptr));
    // The job is an addition and not a condition: if it cannot be made or given its limit, job_
    // stays empty, each later use tests for that, and the children are ended through their own
    // handles.
    if (job_.valid()) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(job_.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            job_.reset();  // the recorded handles still end every child
        }
    }
}

// Ends the recorded children, then whatever else is in the job, and deletes the folder last,
// because Windows does not delete the file of a program that still runs.
WindowsCheckHost::~WindowsCheckHost() {
    for (auto& [pid, child] : children_) {
        if (WaitForSingleObject(child.process.get(), 0) == WAIT_TIMEOUT) TerminateProcess(child.process.get(), 1);
        // TerminateProcess only starts the ending, so the process is waited for, at most 5 s each,
        // to let go of its files.
        WaitForSingleObject(child.process.get(), 5000);
    }
    children_.clear();
    if (job_.valid()) {
        // Reaches processes in the job that were not recorded in children_, such as one whose
        // start failed halfway.
        TerminateJobObject(job_.get(), 1);
        job_.reset();
    }
    if (!folder_.empty()) {
        std::error_code ignored;
        // The error code overload reports a failed deletion instead of throwing, and an exception
        // must not leave a destructor.
        std::filesystem::remove_all(std::filesystem::path(folder_), ignored);
    }
}

// Makes the folder on the first call and returns the same one afterwards. folder_ is set only once
// the folder exists, so a failed call leaves it empty and the next call tries again.
Result<std::string> WindowsCheckHost::temp_folder() {
    if (folder_.empty()) {
        wchar_t temp[MAX_PATH + 2];
        const DWORD n = GetTempPathW(MAX_PATH + 2, temp);
        // GetTempPathW returns 0 on failure and the size it needs when the buffer is too small, so
        // a result above MAX_PATH + 1 means that temp was not filled.
        if (n == 0 || n > MAX_PATH + 1) return failure(last_error("GetTempPathW"));
        // The temporary path ends in a backslash, so the name follows directly: process 4321 gets
        // "kelo-audio-check-4321". The process id keeps two checks that run at the same time
        // apart.
        const std::wstring folder = std::wstring(temp, n) + L"kelo-audio-check-" + std::to_wstring(GetCurrentProcessId());
        // An existing folder is accepted, since an earlier process with the same id may have left
        // one behind.
        if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return failure(last_error("CreateDirectoryW"));
        folder_ = folder;
    }
    return utf16_to_utf8_lossy(as_u16(folder_.c_str()));
}

Result<std::wstring> WindowsCheckHost::output_file(uint32_t serial) {
    auto folder = temp_folder();
    // The call is made for folder_, which it fills. The path is built from that wide string and
    // not from the UTF-8 result, whose conversion may have replaced characters.
    if (!folder) return failure(folder.error());
    return folder_ + L"\\child-" + std::to_wstring(serial) + L".txt";
}

// Starts the program with its output going to a file of its own. Without own_tree the new process
// is the child itself; with it, the new process is an intermediate that starts the child, reports
// its id as exit code and ends. In both cases the id returned is that of the process that does the
// work.
Result<uint32_t> WindowsCheckHost::start_child(const std::vector<std::string>& args, bool own_tree) {
    // The file is named by a running number because it must exist before the process does, when no
    // process id is known yet. A failed start uses up its number.
    auto path = output_file(++serial_);
    if (!path) return failure(path.error());
    // TRUE makes the handles opened with it inheritable; without that the child could not use them
    // as its standard handles.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    UniqueHandle out(CreateFileW(path->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) return failure(last_error("CreateFileW"));
    // Reading from NUL gives the end of the input at once, so a child cannot take the keys meant
    // for the check. If NUL cannot be opened, the child starts without an input.
    UniqueHandle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in.valid() ? in.get() : nullptr;
    startup.hStdOutput = out.get();
    startup.hStdError = out.get();
    std::vector<std::string> words;
    // The extra first word makes the new process act as the intermediate; the words after it are
    // the arguments for the real child.
    if (own_tree) words.push_back(kStartDetached);
    words.insert(words.end(), args.begin(), args.end());
    std::wstring line = command_line(own_path_, words);
    PROCESS_INFORMATION info{};
    // No console: the user's Ctrl+C reaches the check alone, which ends its children itself.
    if (!CreateProcessW(own_path_.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | DETACHED_PROCESS, nullptr,
                        nullptr, &startup, &info))
        return failure(last_error("CreateProcessW"));
    UniqueHandle thread(info.hThread), process(info.hProcess);
    // The process is still suspended here, so it is in the job before it runs any code and can
    // start a process of its own.
    if (job_.valid() && !AssignProcessToJobObject(job_.get(), process.get())) {
        // The text is made before TerminateProcess, which may change the last error.
        const std::string text = last_error("AssignProcessToJobObject");
        TerminateProcess(process.get(), 1);
        return failure(text);
    }
    ResumeThread(thread.get());
    thread.reset();
    if (!own_tree) {
        children_[info.dwProcessId] = Child{std::move(process), UniqueHandle(), *path};
        return static_cast<uint32_t>(info.dwProcessId);
    }
    // A process in a tree of its own: the intermediate starts it and exits,
    // so its parent is a process that no longer runs, and the tree walks of
    // the session list, ducking and process loopback do not lead to the check.
    // (PROC_THREAD_ATTRIBUTE_PARENT_PROCESS would need a handle to some other
    // process with create-process access, which neither every Windows session
    // nor Wine offers.) The intermediate's handle stays open until the end,
    // so its id cannot be given to another process meanwhile.
    Child child{UniqueHandle(), std::move(process), *path};
    DWORD code = 0;
    // The intermediate gets 10 s to start the child and exit. A timeout, an unreadable exit code
    // and the code 0 all count as a failed start, and the file is then read for what the
    // intermediate said.
    if (WaitForSingleObject(child.starter.get(), 10000) != WAIT_OBJECT_0 || !GetExitCodeProcess(child.starter.get(), &code) ||
        code == 0) {
        TerminateProcess(child.starter.get(), 1);
        const std::string said = read_text(*path);
        return failure("the intermediate process did not start the child" + (said.empty() ? std::string() : ": " + said));
    }
    // Terminate and set-quota access are what adding a process to a job needs, synchronize allows
    // the waits in running and kill, and limited query serves the image name and the job test.
    child.process.reset(OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                                    FALSE, code));
    if (!child.process.valid()) return failure(last_error("OpenProcess"));
    // The id came from our intermediate; the image confirms it is this program.
    std::wstring image(32768, L'\0');
    DWORD size = static_cast<DWORD>(image.size());
    // The names are compared without regard to case, as Windows treats file names. size is the
    // length that the call wrote back, so the unused rest of the 32768 characters stays out of the
    // comparison.
    if (!QueryFullProcessImageNameW(child.process.get(), 0, image.data(), &size) ||
        CompareStringOrdinal(image.c_str(), static_cast<int>(size), own_path_.c_str(), -1, TRUE) != CSTR_EQUAL) {
        return failure("process " + std::to_string(code) + " is not the child that was started");
    }
    // Windows puts a job's grandchildren in the job; this Wine does not, so the
    // check adds the child itself where it is missing.
    BOOL in_job = TRUE;
    // The child is added only after a successful query that says it is outside the job. The result
    // of adding it is not needed, since the recorded handle ends the child as well.
    if (job_.valid() && IsProcessInJob(child.process.get(), job_.get(), &in_job) && !in_job) {
        AssignProcessToJobObject(job_.get(), child.process.get());
    }
    // Recorded under the child's id, not the intermediate's, so the callers' lookups find the
    // process that plays.
    children_[code] = std::move(child);
    return static_cast<uint32_t>(code);
}

// Copies the program under its second name, with the library beside it, on the first call and
// returns the same path later. second_copy_ is set after both copies have succeeded, so a
// half-made pair is not reused.
Result<std::wstring> WindowsCheckHost::second_copy() {
    if (!second_copy_.empty()) return second_copy_;
    auto folder = temp_folder();
    if (!folder) return failure(folder.error());
    const size_t slash = own_path_.find_last_of(L"\\/");
    // A path without a separator gives an empty folder, and the library is then looked for
    // relative to the current directory.
    const std::wstring own_folder = slash == std::wstring::npos ? std::wstring() : own_path_.substr(0, slash + 1);
    const std::wstring copy = folder_ + L"\\kelo-audio-second-session.exe";
    // The copy loads the library from its own folder, as this program does.
    if (!CopyFileW(own_path_.c_str(), copy.c_str(), FALSE)) return failure(last_error("CopyFileW"));
    if (!CopyFileW((own_folder + L"kelo_audio.dll").c_str(), (folder_ + L"\\kelo_audio.dll").c_str(), FALSE))
        return failure(last_error("CopyFileW"));
    second_copy_ = copy;
    return second_copy_;
}

// Starts the second copy with parent_pid as its parent through the parent-process attribute. The
// child's output handle has to exist in that parent, so it is duplicated into it, inherited from
// there by the new process and closed there again on return.
Result<uint32_t> WindowsCheckHost::start_below_child(uint32_t parent_pid, const std::vector<std::string>& args) {
    if (!children_.count(parent_pid)) return failure("process " + std::to_string(parent_pid) + " is not a child of the check");
    // Windows keeps a session's volume by its identifier, which names the
    // program's file: under the child's own name a new session could start at
    // the level the ducked child's session is at, and show nothing of ducking.
    auto program = second_copy();
    if (!program) return failure(program.error());
    auto path = output_file(++serial_);
    if (!path) return failure(path.error());
    // Create-process access is needed to name the process as parent, and duplicate-handle access
    // to place the output handle in it and to close it there.
    UniqueHandle parent(OpenProcess(PROCESS_CREATE_PROCESS | PROCESS_DUP_HANDLE, FALSE, parent_pid));
    if (!parent.valid()) return failure(last_error("OpenProcess"));
    UniqueHandle out(CreateFileW(path->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out.valid()) return failure(last_error("CreateFileW"));
    // A process started with another parent inherits that parent's handles, not
    // ours: the output file is handed to the parent first, and taken back from
    // it once the process has started.
    HANDLE remote_out = nullptr;
    // TRUE makes the duplicate inheritable. The value in remote_out has a meaning in the parent's
    // handle table, not in this process, so it must not be closed here with CloseHandle.
    if (!DuplicateHandle(GetCurrentProcess(), out.get(), parent.get(), &remote_out, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return failure(last_error("DuplicateHandle"));
    // Closes the parent's duplicate on every return from here on, failed or not; the started
    // process keeps the handle it inherited. It is declared after parent and so destroyed before
    // it, while the process handle it needs is still open.
    struct TakenBack {
        HANDLE process, handle;
        ~TakenBack() { DuplicateHandle(process, handle, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE); }
    } taken_back{parent.get(), remote_out};
    SIZE_T size = 0;
    // The first call has no list to fill and fails as expected; it is made for the size it writes,
    // which the storage below is given.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return failure(last_error("InitializeProcThreadAttributeList"));
    // Declared after storage, so the list is deleted before the memory that holds it is freed.
    struct Deleted {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~Deleted() { DeleteProcThreadAttributeList(list); }
    } deleted{attributes};
    // The attribute list keeps a pointer to this variable and not a copy of the handle, so it has
    // to live until the process has been created.
    HANDLE parent_handle = parent.get();
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent_handle, sizeof parent_handle,
                                   nullptr, nullptr))
        return failure(last_error("UpdateProcThreadAttribute"));
    STARTUPINFOEXW startup{};
    // The size is that of the extended structure. Together with EXTENDED_STARTUPINFO_PRESENT it
    // makes CreateProcessW read the attribute list behind the plain part.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    // The standard handles are given as the parent's values, because the new process inherits from
    // the parent's table. No input is set, so hStdInput stays null.
    startup.StartupInfo.hStdOutput = remote_out;
    startup.StartupInfo.hStdError = remote_out;
    startup.lpAttributeList = attributes;
    std::wstring line = command_line(*program, args);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &info))
        return failure(last_error("CreateProcessW"));
    UniqueHandle thread(info.hThread), process(info.hProcess);
    // Its parent's job holds it already; where it does not, it is added like any child.
    BOOL in_job = FALSE;
    // in_job starts as FALSE, so a query that fails leads to an attempt to add the process. If
    // that fails too, the process is ended while still suspended and has run none of its code.
    if (job_.valid() && !(IsProcessInJob(process.get(), job_.get(), &in_job) && in_job) &&
        !AssignProcessToJobObject(job_.get(), process.get())) {
        const std::string text = last_error("AssignProcessToJobObject");
        TerminateProcess(process.get(), 1);
        return failure(text);
    }
    ResumeThread(thread.get());
    children_[info.dwProcessId] = Child{std::move(process), UniqueHandle(), *path};
    return static_cast<uint32_t>(info.dwProcessId);
}

// A wait of zero only asks for the state: a timeout means the process has not ended. An id that is
// not recorded counts as not running. The open handle keeps Windows from giving the id to another
// process.
bool WindowsCheckHost::running(uint32_t pid) {
    auto found = children_.find(pid);
    return found != children_.end() && WaitForSingleObject(found->second.process.get(), 0) == WAIT_TIMEOUT;
}

std::string WindowsCheckHost::output_of(uint32_t pid) {
    auto found = children_.find(pid);
    return found == children_.end() ? std::string() : read_text(found->second.output);
}

// Returns true for an id that is not recorded, as there is nothing to end, and for a child that
// has already ended. Otherwise it waits up to 5 s for the end. The record stays, so output_of
// still works afterwards.
bool WindowsCheckHost::kill(uint32_t pid) {
    auto found = children_.find(pid);
    if (found == children_.end()) return true;
    if (WaitForSingleObject(found->second.process.get(), 0) == WAIT_TIMEOUT) TerminateProcess(found->second.process.get(), 1);
    return WaitForSingleObject(found->second.process.get(), 5000) == WAIT_OBJECT_0;
}

// Goes through the same calls as a listing and returns the text of the first that fails, including
// a failure to reach the output itself. An output with no sessions is not a refusal and gives
// none.
std::optional<std::string> WindowsCheckHost::session_list_refusal(const std::string& output_id) {
    auto device = endpoint(output_id);
    if (!device) return device.error();
    ComPtr<IAudioSessionManager2> manager;
    HRESULT hr = (*device)->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                                     reinterpret_cast<void**>(manager.GetAddressOf()));
    if (FAILED(hr)) return windows_error("IMMDevice::Activate(IAudioSessionManager2)", hr);
    ComPtr<IAudioSessionEnumerator> sessions;
    hr = manager->GetSessionEnumerator(&sessions);
    if (FAILED(hr)) return windows_error("IAudioSessionManager2::GetSessionEnumerator", hr);
    int count = 0;
    // The number itself is not used; the call is made because the refusal may come as late as
    // this.
    hr = sessions->GetCount(&count);
    if (FAILED(hr)) return windows_error("IAudioSessionEnumerator::GetCount", hr);
    return std::nullopt;
}

namespace {

// Calls with_volume on the volume of each of pid's audio sessions on the
// output, through the output's session manager and its enumeration.
void for_each_session_of(const std::string& output_id, uint32_t pid,
                         const std::function<void(ISimpleAudioVolume*)>& with_volume) {
    // A failure to reach the output or its sessions ends the walk without a call to with_volume,
    // so set_session_volume then returns false and session_volume returns none.
    auto device = endpoint(output_id);
    if (!device) return;
    ComPtr<IAudioSessionManager2> manager;
    ComPtr<IAudioSessionEnumerator> sessions;
    int count = 0;
    if (FAILED((*device)->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                                   reinterpret_cast<void**>(manager.GetAddressOf()))) ||
        FAILED(manager->GetSessionEnumerator(&sessions)) || FAILED(sessions->GetCount(&count))) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        ComPtr<IAudioSessionControl> control;
        ComPtr<IAudioSessionControl2> control2;
        ComPtr<ISimpleAudioVolume> simple_volume;
        DWORD session_pid = 0;
        // The process id is available on the second control interface, hence the conversion before
        // it is asked for. A session that fails any of these calls or belongs to another process
        // is passed over, and the walk goes on.
        if (FAILED(sessions->GetSession(i, &control)) || !control || FAILED(control.As(&control2)) ||
            FAILED(control2->GetProcessId(&session_pid)) || session_pid != pid || FAILED(control.As(&simple_volume))) {
            continue;
        }
        with_volume(simple_volume.Get());
    }
}

}  // namespace

bool WindowsCheckHost::set_session_volume(const std::string& output_id, uint32_t pid, float volume) {
    bool set = false;
    for_each_session_of(output_id, pid, [&](ISimpleAudioVolume* simple_volume) {
        // The call stands before "|| set" so that each session is set. The other way round, the
        // first success would skip the call for the sessions after it.
        set = SUCCEEDED(simple_volume->SetMasterVolume(volume, nullptr)) || set;
    });
    return set;
}

std::optional<double> WindowsCheckHost::session_volume(const std::string& output_id, uint32_t pid) {
    std::optional<double> highest;
    for_each_session_of(output_id, pid, [&](ISimpleAudioVolume* simple_volume) {
        float volume = 0;
        // Two sessions at 0.3 and 1.0 give 1.0. A session that cannot be read does not count, and
        // if none can be read the result stays none and not 0.
        if (SUCCEEDED(simple_volume->GetMasterVolume(&volume))) highest = std::max(highest.value_or(0.0), double(volume));
    });
    return highest;
}

SystemFacts WindowsCheckHost::system() {
    SystemFacts facts;
    // RtlGetVersion reports the real version; GetVersionEx reports Windows 8
    // to a program whose manifest does not name a later Windows.
    using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);
    if (const auto rtl_get_version = ntdll_export<RtlGetVersionFunction>("RtlGetVersion")) {
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        // Zero is the status for success; otherwise the version fields keep their initial values.
        if (rtl_get_version(&info) == 0) {
            facts.major = info.dwMajorVersion;
            facts.minor = info.dwMinorVersion;
            facts.build = info.dwBuildNumber;
        }
    }
    using WineGetVersionFunction = const char*(CDECL*)();
    // The export exists in Wine's ntdll and not in that of Windows, so finding it is the test for
    // Wine.
    if (const auto wine_get_version = ntdll_export<WineGetVersionFunction>("wine_get_version")) {
        const char* version = wine_get_version();
        // An empty or missing version still sets a text, so that Wine is reported even when it
        // does not say which version it is.
        facts.wine = version && *version ? version : "(unknown version)";
    }
    return facts;
}

// The scalar level is the 0 to 1 position of the volume control, not decibels.
std::optional<double> WindowsCheckHost::master_volume(const std::string& output_id) {
    auto device = endpoint(output_id);
    if (!device) return std::nullopt;
    ComPtr<IAudioEndpointVolume> volume;
    if (FAILED((*device)->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr,
                                   reinterpret_cast<void**>(volume.GetAddressOf()))))
        return std::nullopt;
    float level = 0;
    if (FAILED(volume->GetMasterVolumeLevelScalar(&level))) return std::nullopt;
    return level;
}

namespace {

// The endpoint properties the check reads, by their documented keys (named
// here, since MinGW's libraries lack some of them).
constexpr PROPERTYKEY kFormFactorKey{{0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}}, 0};
constexpr PROPERTYKEY kDisableSysFxKey{{0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}}, 5};
constexpr PROPERTYKEY kEnumeratorNameKey{{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 24};
constexpr GUID kFloatSubtype{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr DWORD kSysFxDisabled = 1;  // ENDPOINT_SYSFX_DISABLED

struct CoTaskMemFormat {
    void operator()(WAVEFORMATEX* format) const { CoTaskMemFree(format); }
};

std::optional<uint32_t> read_uint(IPropertyStore* store, const PROPERTYKEY& key) {
    PropVariant value;
    // GetValue succeeds for a property the device does not have and gives an empty value, so the
    // type test is what tells absence. It also guards the read of ulVal.
    if (FAILED(store->GetValue(key, value.get())) || (*value).vt != VT_UI4) return std::nullopt;
    return static_cast<uint32_t>((*value).ulVal);
}

std::optional<std::string> read_property_text(IPropertyStore* store, const PROPERTYKEY& key) {
    PropVariant value;
    if (FAILED(store->GetValue(key, value.get())) || (*value).vt != VT_LPWSTR || !(*value).pwszVal) return std::nullopt;
    return utf16_to_utf8_lossy(as_u16((*value).pwszVal));
}

}  // namespace

// Reads each group of facts on its own: when one interface is refused, its fields stay unset and
// the next one is still tried. An unknown device leaves all of them unset.
EndpointFacts WindowsCheckHost::endpoint_facts(const std::string& endpoint_id) {
    EndpointFacts facts;
    auto device = endpoint(endpoint_id);
    if (!device) return facts;
    ComPtr<IPropertyStore> store;
    if (SUCCEEDED((*device)->OpenPropertyStore(STGM_READ, &store)) && store) {
        facts.form_factor = read_uint(store.Get(), kFormFactorKey);
        facts.enumerator = read_property_text(store.Get(), kEnumeratorNameKey);
        // Without the property, enhancements_off stays unset, which differs from a value of false.
        if (const auto sysfx = read_uint(store.Get(), kDisableSysFxKey)) facts.enhancements_off = *sysfx == kSysFxDisabled;
    }
    ComPtr<IAudioClient> client;
    if (SUCCEEDED((*device)->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr,
                                      reinterpret_cast<void**>(client.GetAddressOf())))) {
        WAVEFORMATEX* raw = nullptr;
        if (SUCCEEDED(client->GetMixFormat(&raw)) && raw) {
            // GetMixFormat allocates the structure and leaves it to the caller to free, with
            // CoTaskMemFree; the owner does so at the end of this block.
            const std::unique_ptr<WAVEFORMATEX, CoTaskMemFormat> format(raw);
            MixFormat mix{format->nSamplesPerSec, format->nChannels, format->wBitsPerSample,
                          format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT};
            // An extensible format names its sample type in SubFormat, not in the tag. The 22
            // bytes are what the longer structure adds to the 18 of WAVEFORMATEX, so SubFormat is
            // read only when it is there.
            if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->cbSize >= 22) {
                const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format.get());
                mix.is_float = IsEqualGUID(extensible->SubFormat, kFloatSubtype);
            }
            facts.mix = mix;
        }
    }
    ComPtr<IAudioEndpointVolume> volume;
    if (SUCCEEDED((*device)->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr,
                                      reinterpret_cast<void**>(volume.GetAddressOf())))) {
        float level = 0;
        if (SUCCEEDED(volume->GetMasterVolumeLevelScalar(&level))) facts.volume = level;
        BOOL muted = FALSE;
        if (SUCCEEDED(volume->GetMute(&muted))) facts.muted = muted != FALSE;
    }
    return facts;
}

namespace {

// A string of a file's version resource ("ProductVersion", "BuildId"), in
// the first language and code page it lists.
std::optional<std::string> version_string(const std::wstring& path, const wchar_t* name) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    std::vector<unsigned char> data(size);
    // The resource is copied into data, and the pointers that VerQueryValueW gives below point
    // into that buffer. The text is therefore converted to a string of its own before the function
    // returns.
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return std::nullopt;
    struct Translation {
        WORD language, code_page;
    };
    Translation* translations = nullptr;
    UINT length = 0;
    // One entry takes 4 bytes, two words; a shorter list would have no first entry to read.
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations), &length) ||
        length < sizeof(Translation))
        return std::nullopt;
    wchar_t query[96];
    // The block is named by language and code page as four hexadecimal digits each: 0x0409 and
    // 0x04b0 with ProductVersion give "\StringFileInfo\040904b0\ProductVersion".
    swprintf(query, 96, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language, translations[0].code_page, name);
    wchar_t* text = nullptr;
    if (!VerQueryValueW(data.data(), query, reinterpret_cast<void**>(&text), &length) || !text || length == 0)
        return std::nullopt;
    return utf16_to_utf8_lossy(as_u16(text));
}

}  // namespace

BinaryVersions WindowsCheckHost::versions() {
    const size_t slash = own_path_.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : own_path_.substr(0, slash + 1);
    const std::wstring library = folder + L"kelo_audio.dll";
    // The values follow the order of the fields in BinaryVersions: both versions first, then both
    // build identifiers. Swapping two would still compile, as all four have the same type.
    return {version_string(own_path_, L"ProductVersion"), version_string(library, L"ProductVersion"),
            version_string(own_path_, L"BuildId"), version_string(library, L"BuildId")};
}

void WindowsCheckHost::discard_typed_keys() {
    // Only a console's keys were typed by a person; a pipe or a file holds the
    // answers a program gave in advance, which stay.
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode succeeds for a console input handle only, which is how a pipe or a file is
    // told apart and left untouched.
    if (in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode)) FlushConsoleInputBuffer(in);
}

// Reads one key from a console, a pipe or a file. None means no usable key this time and the
// caller may ask again, while '\0' means that the input has ended or does not exist.
std::optional<char> WindowsCheckHost::key(double seconds) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return '\0';
    // 0.05 s become 50 ms. A negative time is raised to 0 first, because converting it to the
    // unsigned type would not give a usable wait.
    const auto wait_ms = static_cast<DWORD>(std::max(0.0, seconds) * 1000);
    // Line feed counts as Enter, so an answer from a pipe or file with plain line ends works. 'N'
    // becomes 'n'; a key without a character, such as an arrow, and characters from 128 up give
    // none.
    const auto lower = [](unsigned ch) -> std::optional<char> {
        if (ch == '\r' || ch == '\n') return '\r';
        if (ch >= 'A' && ch <= 'Z') return static_cast<char>(ch - 'A' + 'a');
        if (ch > 0 && ch < 128) return static_cast<char>(ch);
        return std::nullopt;
    };
    DWORD mode = 0;
    if (GetConsoleMode(in, &mode)) {
        // Ctrl+C is no key here: with processed input it reaches the console handler.
        if (WaitForSingleObject(in, wait_ms) != WAIT_OBJECT_0) return std::nullopt;
        INPUT_RECORD record{};
        DWORD read = 0;
        // Takes a single record from the queue. Key releases, mouse and window events are used up
        // here and give none, possibly before the time is over, so callers ask in a loop.
        if (!ReadConsoleInputW(in, &record, 1, &read) || read == 0) return std::nullopt;
        if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) return std::nullopt;
        return lower(record.Event.KeyEvent.uChar.UnicodeChar);
    }
    // Reading an empty pipe would block without a time limit, so the pipe is first asked whether
    // it holds a byte.
    if (GetFileType(in) == FILE_TYPE_PIPE) {
        DWORD available = 0;
        if (!PeekNamedPipe(in, nullptr, 0, nullptr, &available, nullptr)) return '\0';  // the writer has gone
        if (available == 0) {
            // With nothing there, the whole wait is slept through; a byte that arrives meanwhile
            // is found by the next call.
            Sleep(wait_ms);
            return std::nullopt;
        }
    }
    char byte = 0;
    DWORD got = 0;
    // Reached with a byte waiting in a pipe, or for a file, which is read without waiting. A read
    // of zero bytes is the end of the input.
    if (!ReadFile(in, &byte, 1, &got, nullptr) || got == 0) return '\0';
    return lower(static_cast<unsigned char>(byte));
}
