// Run by unload_test: loads kelo_audio_seam.dll, opens a render stream whose
// worker is held inside IAudioClient::Initialize until the opener has given
// up (with the argument "close": a stream that opens, and whose
// IAudioClient::Stop holds the worker until ka_close has given up), unloads
// the DLL as a host may, then lets the worker go on. The process must
// survive the worker's return into the library's code and see the worker
// give back every reference. Exit code 0 when it did; a crash ends it with
// the fault's code.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "fakes/fake_audio_client.h"
#include "fakes/fake_devices.h"

namespace {

// Initialize (or, with hold_stop, Stop) waits until `released` is set, as a
// client does whose audio server has stopped answering; `entered` says the
// worker got there.
class HeldClient : public FakeAudioClient {
public:
    explicit HeldClient(bool hold_stop) : FakeAudioClient("held client"), hold_stop_(hold_stop) {}
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE released = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE share_mode, DWORD flags, REFERENCE_TIME buffer_duration,
                                         REFERENCE_TIME periodicity, const WAVEFORMATEX* format,
                                         LPCGUID session) override {
        if (!hold_stop_) hold();
        return FakeAudioClient::Initialize(share_mode, flags, buffer_duration, periodicity, format, session);
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        if (hold_stop_) hold();
        return FakeAudioClient::Stop();
    }

private:
    void hold() {
        SetEvent(entered);
        WaitForSingleObject(released, INFINITE);
    }
    const bool hold_stop_;
};

FakeDeviceEnumerator* the_enumerator = nullptr;

HRESULT create_enumerator(IMMDeviceEnumerator** enumerator) {
    return the_enumerator->QueryInterface(__uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(enumerator));
}

int fail(const char* what) {
    std::fprintf(stderr, "unload_child: %s\n", what);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const bool close_mode = argc > 1 && std::strcmp(argv[1], "close") == 0;
    HeldClient client(close_mode);
    FakeDevice output{u"{out}", eRender, u"Out"};
    output.set_activation(__uuidof(IAudioClient), static_cast<IAudioClient*>(&client));
    FakeDeviceEnumerator enumerator;
    enumerator.add_device(&output);
    the_enumerator = &enumerator;

    HMODULE library = LoadLibraryW(L"kelo_audio_seam.dll");
    if (library == nullptr) return fail("kelo_audio_seam.dll did not load");
    using Use = void (*)(HRESULT (*)(IMMDeviceEnumerator**));
    using Open = void* (*)(const char*);
    using Close = void (*)(void*);
    using Error = char* (*)();
    using Free = void (*)(void*);
    auto use = reinterpret_cast<Use>(reinterpret_cast<void*>(GetProcAddress(library, "kelo_seam_use_enumerator")));
    auto open = reinterpret_cast<Open>(reinterpret_cast<void*>(GetProcAddress(library, "ka_open_render")));
    auto close = reinterpret_cast<Close>(reinterpret_cast<void*>(GetProcAddress(library, "ka_close")));
    auto error = reinterpret_cast<Error>(reinterpret_cast<void*>(GetProcAddress(library, "ka_error")));
    auto free_text = reinterpret_cast<Free>(reinterpret_cast<void*>(GetProcAddress(library, "ka_free")));
    if (!use || !open || !close || !error || !free_text) return fail("an export is missing");
    use(create_enumerator);

    if (close_mode) {
        // The worker sits in Stop; the close gives up after its 2 s.
        client.run_engine(std::chrono::milliseconds(10));
        void* handle = open("{out}");
        if (handle == nullptr) return fail("the stream did not open");
        const ULONGLONG start = GetTickCount64();
        close(handle);
        const ULONGLONG waited = GetTickCount64() - start;
        if (WaitForSingleObject(client.entered, 0) != WAIT_OBJECT_0) return fail("the worker never reached Stop");
        if (waited > 6000) return fail("the close waited for the worker");
        std::printf("ka_close returned after %llu ms\n", waited);
    } else {
        // The worker sits in Initialize; the opener gives up after its 8 s.
        if (open("{out}") != nullptr) return fail("the open did not time out");
        if (WaitForSingleObject(client.entered, 0) != WAIT_OBJECT_0) return fail("the worker never reached Initialize");
        char* text = error();
        const std::string reason = text ? text : "";
        free_text(text);
        if (reason != "o dispositivo de áudio não respondeu") return fail("unexpected error text");
    }

    FreeLibrary(library);
    const bool still_loaded = GetModuleHandleW(L"kelo_audio_seam.dll") != nullptr;
    std::printf("after FreeLibrary the DLL is %s\n", still_loaded ? "still loaded" : "unloaded");

    SetEvent(client.released);  // the worker returns into the library
    for (int i = 0; i < 1000 && (client.references() != 0 || output.references() != 0); ++i) Sleep(10);
    if (client.references() != 0 || output.references() != 0) return fail("the worker kept its references");
    Sleep(200);  // the worker's last steps after its releases
    std::printf("the worker ended; the process is alive\n");
    return 0;
}
