// ka_apps and the process snapshot on this Wine, with its real endpoints
// (the private PulseAudio server) and real processes.
#include <gtest/gtest.h>

#include <windows.h>
#include <mmdeviceapi.h>
#include <audiopolicy.h>
#include <wrl/client.h>

#include <cmath>
#include <string>
#include <vector>

#include "sessions/audio_sessions_win.h"
#include "fixtures/library_loader.h"
#include "fixtures/wine_version.h"
#include "sessions/process_table.h"

namespace {

std::wstring own_path() {
    std::wstring path(MAX_PATH * 4, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

std::string own_exe_name() {
    const std::wstring path = own_path();
    const std::wstring name = path.substr(path.find_last_of(L"\\/") + 1);
    return std::string(name.begin(), name.end());  // ASCII: the test program's name
}

// A copy of this program started in the given mode; ended by the destructor.
struct Child {
    explicit Child(const std::wstring& mode) {
        std::wstring line = L"\"" + own_path() + L"\" " + mode;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info) !=
                  FALSE;
    }
    ~Child() {
        if (!started) return;
        if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info.hProcess, 99);
        WaitForSingleObject(info.hProcess, 10000);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    bool started = false;
    PROCESS_INFORMATION info{};
};

class RealApps : public ::testing::Test {
protected:
    void SetUp() override {
        audio = load_kelo_audio();
        ASSERT_NE(audio.module, nullptr);
        ASSERT_NE(audio.apps, nullptr) << "ka_apps is not exported";
    }
    void TearDown() override {
        if (audio.module) FreeLibrary(audio.module);
    }
    // A failing call leaves a known text in LastError.
    std::string provoke_error() {
        StreamHandle* none = audio.open_render("no such endpoint");
        EXPECT_EQ(none, nullptr);
        if (none) audio.close(none);
        return audio.error_text();
    }
    KeloAudio audio;
};

// Wine lists no session of another process (RealWine below), so the list is
// empty and every endpoint is dropped or passed without a trace.
TEST_F(RealApps, EmptyListAndLastErrorUntouched) {
    const std::string before = provoke_error();
    ASSERT_FALSE(before.empty());
    for (int i = 0; i < 3; ++i) {
        char* json = audio.apps();
        ASSERT_NE(json, nullptr) << audio.error_text();
        EXPECT_EQ(audio.take(json), "[]");
    }
    EXPECT_EQ(audio.error_text(), before);
}

// The measurement the empty list rests on: every active output of this Wine
// refuses to enumerate its sessions (before 9.15), or lists this process's
// own sessions only (a render stream of its own is open meanwhile).
TEST(RealWine, SessionEnumeratorListsNoOtherProcess) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    const bool lists = wine_lists_own_sessions();
    KeloAudio audio = load_kelo_audio();
    ASSERT_NE(audio.module, nullptr);
    StreamHandle* render = audio.open_render("");
    ASSERT_NE(render, nullptr) << audio.error_text();
    std::vector<float> tone(4800, 0.1f);
    ASSERT_EQ(audio.write(render, tone.data(), tone.size()), 0);
    Sleep(100);
    size_t own_sessions = 0;
    Microsoft::WRL::ComPtr<IMMDeviceEnumerator> enumerator;
    ASSERT_HRESULT_SUCCEEDED(
        CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&enumerator)));
    Microsoft::WRL::ComPtr<IMMDeviceCollection> outputs;
    ASSERT_HRESULT_SUCCEEDED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &outputs));
    UINT count = 0;
    ASSERT_HRESULT_SUCCEEDED(outputs->GetCount(&count));
    ASSERT_GE(count, 3u);  // the virtual default and the two null sinks
    for (UINT i = 0; i < count; ++i) {
        Microsoft::WRL::ComPtr<IMMDevice> device;
        ASSERT_HRESULT_SUCCEEDED(outputs->Item(i, &device));
        Microsoft::WRL::ComPtr<IAudioSessionManager2> manager;
        ASSERT_HRESULT_SUCCEEDED(device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr,
                                                  reinterpret_cast<void**>(manager.GetAddressOf())));
        Microsoft::WRL::ComPtr<IAudioSessionEnumerator> sessions;
        const HRESULT hr = manager->GetSessionEnumerator(&sessions);
        if (!lists) {
            EXPECT_EQ(hr, E_NOTIMPL) << "endpoint " << i;
            continue;
        }
        ASSERT_HRESULT_SUCCEEDED(hr) << "endpoint " << i;
        int listed = 0;
        ASSERT_HRESULT_SUCCEEDED(sessions->GetCount(&listed));
        for (int s = 0; s < listed; ++s) {
            Microsoft::WRL::ComPtr<IAudioSessionControl> control;
            ASSERT_HRESULT_SUCCEEDED(sessions->GetSession(s, &control));
            Microsoft::WRL::ComPtr<IAudioSessionControl2> control2;
            ASSERT_HRESULT_SUCCEEDED(control.As(&control2));
            DWORD pid = 0;
            ASSERT_HRESULT_SUCCEEDED(control2->GetProcessId(&pid));
            EXPECT_EQ(pid, GetCurrentProcessId()) << "endpoint " << i << " lists another process's session";
            ++own_sessions;
        }
    }
    // The stream's own session is among them.
    if (lists) {
        EXPECT_GE(own_sessions, 1u);
    }
    audio.close(render);
}

TEST_F(RealApps, EmptyWhileARenderStreamPlays) {
    StreamHandle* render = audio.open_render("");
    ASSERT_NE(render, nullptr) << audio.error_text();
    std::vector<float> tone(48000);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * static_cast<float>(std::sin(i * 2 * 3.14159265 * 440 / 48000));
    ASSERT_EQ(audio.write(render, tone.data(), tone.size()), 0);
    Sleep(200);
    const std::string before = provoke_error();
    char* json = audio.apps();
    ASSERT_NE(json, nullptr) << audio.error_text();
    EXPECT_EQ(audio.take(json), "[]");
    EXPECT_EQ(audio.error_text(), before);
    EXPECT_GT(audio.queued(render), 0u);  // the stream was still playing
    audio.close(render);
}

TEST(RealSnapshot, FindsThisProcessAndItsChild) {
    Child child(L"--sleep");
    ASSERT_TRUE(child.started);
    const uint32_t own = GetCurrentProcessId();
    const uint32_t child_pid = child.info.dwProcessId;
    const ProcessTable table = snapshot_processes();
    ASSERT_TRUE(table.contains(own));
    ASSERT_TRUE(table.contains(child_pid));
    EXPECT_EQ(table.at(own).exe, own_exe_name());
    EXPECT_EQ(table.at(child_pid).exe, own_exe_name());
    EXPECT_EQ(table.at(child_pid).parent_pid, own);
    EXPECT_NE(table.at(own).parent_pid, own);
    // The child runs the same program, so this process is its root.
    EXPECT_EQ(root_process(table, child_pid), root_process(table, own));
    EXPECT_TRUE(is_self_or_descendant(table, child_pid, own));
    EXPECT_FALSE(is_self_or_descendant(table, own, child_pid));
    EXPECT_GT(table.size(), 2u);  // Wine's own services are there too
}

// Asked of Windows directly, so that this check stands apart from the library.
UINT active_output_count() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Microsoft::WRL::ComPtr<IMMDeviceEnumerator> enumerator;
    Microsoft::WRL::ComPtr<IMMDeviceCollection> outputs;
    UINT count = 0;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&enumerator))) ||
        FAILED(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &outputs)) ||
        FAILED(outputs->GetCount(&count))) {
        return 0;
    }
    return count;
}

// ka_apps in a process that cannot reach an audio server (run by the test
// sessions.no_server): 0 when the list is "[]" and LastError untouched, 2 when
// output endpoints were still found, 1 otherwise.
int child_apps_without_server() {
    KeloAudio audio = load_kelo_audio();
    if (!audio.module || !audio.apps) return 1;
    if (active_output_count() != 0) return 2;
    const std::string before = audio.error_text();
    char* json = audio.apps();
    if (json == nullptr) return 1;
    const std::string text = audio.take(json);
    return text == "[]" && audio.error_text() == before ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--sleep") {
        Sleep(60000);
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "--apps-without-server") return child_apps_without_server();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
