// The engine operations every stream shares, on fake MMDevice and audio client objects.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "windows/com_thread_win.h"
#include "devices/core_audio_win.h"
#include "fakes/fake_audio_client.h"
#include "fakes/fake_devices.h"
#include "fixtures/windows_error_checks.h"
#include "text/utf8.h"
#include "errors/windows_error_win.h"

namespace {

// Runs the device lookup, client activation, stream set-up and error-text functions against fake
// COM objects, with no audio hardware. A test builds its fakes, scripts the calls that should
// fail, runs one operation, then checks the result or the exact error text. The stream tests
// follow the order the engine needs: a client is initialised, then given its event, then started.
// COM is initialised before each test body because the fakes reject calls from a thread without
// it. The ledger lives in the fixture, so it exists before a test's fakes and outlasts them.
class CoreAudio : public ::testing::Test {
protected:
    void SetUp() override { ensure_com_initialized(); }
    // Runs after the test body's locals are destroyed, so references held by a ComPtr or a Result
    // there are already released when the ledger is read. An empty string means it has nothing to
    // report.
    void TearDown() override { EXPECT_EQ(ledger.check(), ""); }

    FakeLedger ledger;
};

// One row of the failure table. The script changes the working fakes just before the lookup;
// context is the expected prefix of the error text and hr the code it must report.
struct LookupCase {
    const char* what;
    const char* id;
    std::function<void(FakeDeviceEnumerator&, ScopedFakeEnumerator&, FakeDevice&)> script;
    const char* context;
    HRESULT hr;
};

TEST_F(CoreAudio, FindDeviceFailuresCarryTheirContext) {
    // An hr of S_OK marks calls that succeed but hand back no object: the lookup must still fail,
    // and the text then carries the success code. The word "default" is looked up like any other
    // id; only the empty string selects the default endpoint, which is why those rows expect a
    // different context.
    const LookupCase cases[] = {
        {"enumerator creation fails", "out", [](auto&, auto& scope, auto&) { scope.creation.fail(REGDB_E_CLASSNOTREG); },
         "enumerar dispositivos", REGDB_E_CLASSNOTREG},
        {"enumerator created without object", "", [](auto&, auto& scope, auto&) { scope.creation.succeed_without_object(); },
         "enumerar dispositivos", S_OK},
        {"unknown id", "nobody", [](auto&, auto&, auto&) {}, "dispositivo não encontrado", kFakeNotFound},
        {"the word default", "default", [](auto&, auto&, auto&) {}, "dispositivo não encontrado", kFakeNotFound},
        {"GetDevice fails", "out", [](auto& e, auto&, auto&) { e.get_device.fail(E_OUTOFMEMORY); },
         "dispositivo não encontrado", E_OUTOFMEMORY},
        {"GetDevice without object", "out", [](auto& e, auto&, auto&) { e.get_device.succeed_without_object(); },
         "dispositivo não encontrado", S_OK},
        {"no IMMEndpoint", "out", [](auto&, auto&, auto& d) { d.fail_query_interface(__uuidof(IMMEndpoint), E_NOINTERFACE); },
         "dispositivo não encontrado", E_NOINTERFACE},
        {"IMMEndpoint without object", "out", [](auto&, auto&, auto& d) { d.fail_query_interface(__uuidof(IMMEndpoint), S_OK); },
         "dispositivo não encontrado", S_OK},
        {"GetDataFlow fails", "out", [](auto&, auto&, auto& d) { d.get_data_flow.fail(AUDCLNT_E_DEVICE_INVALIDATED); },
         "dispositivo não encontrado", AUDCLNT_E_DEVICE_INVALIDATED},
        {"default fails", "", [](auto& e, auto&, auto&) { e.get_default_audio_endpoint.fail(E_FAIL); },
         "dispositivo padrão", E_FAIL},
        {"default without object", "", [](auto& e, auto&, auto&) { e.get_default_audio_endpoint.succeed_without_object(); },
         "dispositivo padrão", S_OK},
        {"no default", "", [](auto& e, auto&, auto&) { e.set_default(eRender, nullptr); }, "dispositivo padrão",
         kFakeNotFound},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The fakes are rebuilt for each row, so a failure scripted in one row cannot reach the
        // next. Before its script runs, a row has an output that can be found both by its id and
        // as the default.
        FakeDevice output(u"out", eRender, u"Speakers");
        FakeDeviceCollection outputs("outputs", {&output});
        FakeDeviceEnumerator enumerator;
        enumerator.outputs = &outputs;
        enumerator.set_default(eRender, &output);
        ScopedFakeEnumerator scope(&enumerator);
        // Must come after the scope is built, since some scripts change scope.creation, and before
        // find_device, which is the call under test.
        c.script(enumerator, scope, output);
        Result<Endpoint> found = find_device(c.id, eRender);
        ASSERT_FALSE(found);
        expect_windows_error(found.error(), c.context, c.hr);
        // Checked here as well as in TearDown so that a report appears under the trace of the row
        // that caused it.
        EXPECT_EQ(ledger.check(), "");
    }
}

TEST_F(CoreAudio, FindDeviceRefusesAnIllegalDirection) {
    FakeDevice odd(u"odd", eRender, u"Odd");
    // Overrides the flow given to the constructor. eAll is a valid enum value, 2, but no single
    // endpoint can have it, so the lookup refuses it and ends its message with that number.
    odd.data_flow = eAll;
    FakeDeviceEnumerator enumerator;
    enumerator.add_device(&odd);
    ScopedFakeEnumerator scope(&enumerator);
    Result<Endpoint> found = find_device("odd", eCapture);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "dispositivo não encontrado: Got an illegal device direction: 2");
}

TEST_F(CoreAudio, FindDeviceByIdKeepsTheEndpointsOwnFlow) {
    FakeDevice output(u"{out}\u00e9", eRender, u"Speakers");
    FakeDevice input(u"{in}", eCapture, u"Microphone");
    FakeDeviceEnumerator enumerator;
    enumerator.add_device(&output);
    enumerator.add_device(&input);
    ScopedFakeEnumerator scope(&enumerator);
    {
        // The requested flow is deliberately the wrong one: with an explicit id, the endpoint's
        // own flow is returned and the argument does not filter. The bytes C3 A9 are the UTF-8
        // form of U+00E9, so this also covers the conversion to the UTF-16 id.
        Result<Endpoint> found = find_device("{out}\xC3\xA9", eCapture);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->device.Get(), static_cast<IMMDevice*>(&output));
        EXPECT_EQ(found->flow, eRender);
        Result<Endpoint> other = find_device("{in}", eRender);
        ASSERT_TRUE(other) << other.error();
        EXPECT_EQ(other->device.Get(), static_cast<IMMDevice*>(&input));
        EXPECT_EQ(other->flow, eCapture);
    }
    // The exact list shows one GetDevice call per lookup, in order and with the converted id. The
    // default endpoint was not asked for, so an id lookup does not go through it.
    EXPECT_EQ(enumerator.get_device_requests(), (std::vector<std::u16string>{u"{out}\u00e9", u"{in}"}));
    EXPECT_TRUE(enumerator.default_requests().empty());
}

TEST_F(CoreAudio, FindDeviceWithoutIdTakesTheConsoleDefaultOfTheRequestedFlow) {
    FakeDevice output(u"out", eRender, u"Speakers");
    FakeDevice input(u"in", eCapture, u"Microphone");
    FakeDeviceEnumerator enumerator;
    enumerator.set_default(eRender, &output);
    enumerator.set_default(eCapture, &input);
    ScopedFakeEnumerator scope(&enumerator);
    // Here the argument does decide: without an id there is no endpoint to take the flow from, so
    // each pass must reach the default registered for its own flow.
    for (EDataFlow flow : {eRender, eCapture}) {
        Result<Endpoint> found = find_device("", flow);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->flow, flow);
        EXPECT_EQ(found->device.Get(), static_cast<IMMDevice*>(flow == eRender ? &output : &input));
    }
    const auto requests = enumerator.default_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].flow, eRender);
    EXPECT_EQ(requests[1].flow, eCapture);
    EXPECT_EQ(requests[0].role, eConsole);
    EXPECT_EQ(requests[1].role, eConsole);
    EXPECT_TRUE(enumerator.get_device_requests().empty());
}

TEST_F(CoreAudio, ReadEndpointIdIsStrict) {
    FakeDevice good(u"{0.0.0}.\u00fc", eRender, u"x");
    FakeDevice unpaired(std::u16string(u"ab") + char16_t(0xD800) + u"c", eRender, u"x");
    FakeDevice failing(u"id", eRender, u"x");
    failing.get_id.fail(E_OUTOFMEMORY);
    FakeDevice empty_handed(u"id", eRender, u"x");
    // GetId reports success but supplies no string, so checking the HRESULT alone would not be
    // enough.
    empty_handed.get_id.succeed_without_object();
    EXPECT_EQ(read_endpoint_id(&good), std::optional<std::string>("{0.0.0}.\xC3\xBC"));
    EXPECT_EQ(read_endpoint_id(&unpaired), std::nullopt);
    EXPECT_EQ(read_endpoint_id(&failing), std::nullopt);
    EXPECT_EQ(read_endpoint_id(&empty_handed), std::nullopt);
}

TEST_F(CoreAudio, ActivateStreamClient) {
    FakeAudioClient client;
    FakeDevice device(u"out", eRender, u"Speakers");
    device.set_activation(__uuidof(IAudioClient), static_cast<IAudioClient*>(&client));
    {
        // The device is an output but capture is requested, and the result keeps the requested
        // flow: activation stores what the caller passes and does not ask the device. The block
        // size stays 0 until the client is initialised.
        Result<StreamClient> activated = activate_stream_client(&device, eCapture, "abrir captura");
        ASSERT_TRUE(activated) << activated.error();
        EXPECT_EQ(activated->client.Get(), static_cast<IAudioClient*>(&client));
        EXPECT_EQ(activated->flow, eCapture);
        EXPECT_EQ(activated->block_align, 0u);
        EXPECT_TRUE(IsEqualIID(device.activated_iid, __uuidof(IAudioClient)));
        EXPECT_EQ(device.activated_context, static_cast<DWORD>(CLSCTX_ALL));
        EXPECT_FALSE(device.activated_with_params);
    }
    // Both ways of getting no client: a failing HRESULT, and S_OK without an object. The second
    // must also be an error, reported with the code S_OK.
    for (HRESULT hr : {AUDCLNT_E_DEVICE_INVALIDATED, S_OK}) {
        if (hr == S_OK) {
            device.activate.succeed_without_object();
        } else {
            device.activate.fail(hr);
        }
        Result<StreamClient> activated = activate_stream_client(&device, eRender, "abrir saída");
        ASSERT_FALSE(activated);
        expect_windows_error(activated.error(), "abrir saída", hr);
    }
}

// flow is the side the endpoint is on and direction is what the stream does with it. Capturing
// from a render endpoint is loopback, the one pairing here that needs an extra flag.
struct InitialiseCase {
    EDataFlow flow;
    StreamDirection direction;
    bool stereo;
    REFERENCE_TIME duration;
    DWORD extra_flags;
};

TEST_F(CoreAudio, InitialiseStreamClientAsksForSharedEventDrivenConversion) {
    // The two conversion flags let the engine accept 48 kHz float whatever its own mix format is.
    // The event flag is what makes a later SetEventHandle valid.
    const DWORD common = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                         AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    const InitialiseCase cases[] = {
        {eCapture, StreamDirection::capture, false, kCaptureBufferDuration, 0},
        {eRender, StreamDirection::capture, false, kCaptureBufferDuration, AUDCLNT_STREAMFLAGS_LOOPBACK},
        {eRender, StreamDirection::capture, true, kCaptureBufferDuration, AUDCLNT_STREAMFLAGS_LOOPBACK},
        {eRender, StreamDirection::render, false, kRenderBufferDuration, 0},
    };
    // REFERENCE_TIME counts units of 100 ns, so 200000 is 20 ms and 300000 is 30 ms.
    EXPECT_EQ(kCaptureBufferDuration, 200000);
    EXPECT_EQ(kRenderBufferDuration, 300000);
    for (const InitialiseCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "flow " << c.flow << " stereo " << c.stereo);
        FakeAudioClient fake;
        StreamClient client{&fake, c.flow, 0};
        const WAVEFORMATEXTENSIBLE& format = c.stereo ? stereo_float_48k() : mono_float_48k();
        Result<void> done = initialise_stream_client(client, format, c.direction, c.duration, "iniciar");
        ASSERT_TRUE(done) << done.error();
        // Bytes per frame are channels times four for 32-bit float: 4 for mono, 8 for stereo.
        EXPECT_EQ(client.block_align, c.stereo ? 8u : 4u);
        const auto init = fake.initialization();
        ASSERT_TRUE(init);
        EXPECT_EQ(init->share_mode, AUDCLNT_SHAREMODE_SHARED);
        // Compared for equality, so a stray flag fails the test as well as a missing one; loopback
        // in particular must be absent from the plain capture and render rows.
        EXPECT_EQ(init->flags, common | c.extra_flags);
        EXPECT_EQ(init->buffer_duration, c.duration);
        // Shared mode requires a periodicity of 0, because the engine sets the period.
        EXPECT_EQ(init->periodicity, 0);
        EXPECT_FALSE(init->with_session_guid);
        EXPECT_TRUE(is_float_48k(init->format, c.stereo ? 2 : 1));
        client.client.Reset();
    }
}

TEST_F(CoreAudio, InitialiseStreamClientFailures) {
    {
        FakeAudioClient fake;
        StreamClient client{&fake, eCapture, 0};
        Result<void> done = initialise_stream_client(client, mono_float_48k(), StreamDirection::render,
                                                     kRenderBufferDuration, "iniciar saída");
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "iniciar saída: Cant render to a capture device");
        // The mismatch is caught before the client is touched, so Initialize is not called at all.
        EXPECT_EQ(fake.initialize.calls(), 0);
    }
    {
        FakeAudioClient fake;
        fake.initialize.fail(AUDCLNT_E_UNSUPPORTED_FORMAT);
        StreamClient client{&fake, eCapture, 0};
        Result<void> done = initialise_stream_client(client, mono_float_48k(), StreamDirection::capture,
                                                     kCaptureBufferDuration, "iniciar captura");
        ASSERT_FALSE(done);
        expect_windows_error(done.error(), "iniciar captura", AUDCLNT_E_UNSUPPORTED_FORMAT);
        // A failed Initialize leaves the block size at 0, so a non-zero value implies an
        // initialised client.
        EXPECT_EQ(client.block_align, 0u);
    }
}

TEST_F(CoreAudio, CreateStreamEventRegistersAnAutoResetEvent) {
    FakeAudioClient fake;
    StreamClient client{&fake, eCapture, 0};
    // Has to come first: an event handle can only be set on a client already initialised with the
    // event flag.
    ASSERT_TRUE(initialise_stream_client(client, mono_float_48k(), StreamDirection::capture, kCaptureBufferDuration,
                                         "iniciar captura"));
    {
        Result<UniqueHandle> event = create_stream_event(&fake, "evento de captura");
        ASSERT_TRUE(event) << event.error();
        EXPECT_TRUE(fake.has_event());
        // Auto-reset and unsignalled: one signal wakes exactly one wait.
        EXPECT_EQ(WaitForSingleObject(event->get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
        // 480 frames are 10 ms at 48 kHz. The tick signals the event once, the first wait consumes
        // that signal, and the second wait times out again.
        fake.tick(480);
        EXPECT_EQ(WaitForSingleObject(event->get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
        EXPECT_EQ(WaitForSingleObject(event->get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    fake.set_event_handle.fail(E_HANDLE);
    Result<UniqueHandle> refused = create_stream_event(&fake, "evento de saída");
    ASSERT_FALSE(refused);
    expect_windows_error(refused.error(), "evento de saída", E_HANDLE);
    client.client.Reset();
}

// The fake engine as the render stream sees it: the event paces the writes,
// the padding drains one period per signal, and what was written is recorded.
TEST_F(CoreAudio, FakeEngineDrainsWhatARenderClientWrites) {
    FakeAudioClient fake;
    StreamClient client{&fake, eRender, 0};
    ASSERT_TRUE(initialise_stream_client(client, mono_float_48k(), StreamDirection::render, kRenderBufferDuration,
                                         "iniciar saída"));
    Result<UniqueHandle> event = create_stream_event(&fake, "evento de saída");
    ASSERT_TRUE(event);
    ComPtr<IAudioRenderClient> render;
    ASSERT_EQ(fake.GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(render.GetAddressOf())), S_OK);
    fake.run_engine(std::chrono::milliseconds(10));
    ASSERT_EQ(fake.Start(), S_OK);
    std::vector<float> sent;
    int wakes = 0;
    // 9600 mono frames are 200 ms of sound, several times the 30 ms buffer, so the loop can only
    // finish if the engine keeps draining what was written.
    while (sent.size() < 9600) {
        // The one-second limit turns an engine that stops signalling into a test failure instead
        // of a hang.
        ASSERT_EQ(WaitForSingleObject(event->get(), 1000), static_cast<DWORD>(WAIT_OBJECT_0));
        ++wakes;
        UINT32 size = 0, padding = 0;
        ASSERT_EQ(fake.GetBufferSize(&size), S_OK);
        ASSERT_EQ(fake.GetCurrentPadding(&padding), S_OK);
        // 30 ms at 48 frames per millisecond gives 1440 frames.
        EXPECT_EQ(size, 1440u);
        // Both values are unsigned, so a padding above the size would wrap the subtraction below
        // into a huge frame count.
        ASSERT_LE(padding, size);
        const UINT32 frames = size - padding;
        BYTE* data = nullptr;
        ASSERT_EQ(render->GetBuffer(frames, &data), S_OK);
        auto* samples = reinterpret_cast<float*>(data);
        // Each sample holds its position in the whole stream: if 1440 were already sent, the next
        // block starts at 1440. That makes lost, repeated or reordered frames visible. sent must
        // not grow during this loop, which is why the copy is a second one.
        for (UINT32 i = 0; i < frames; ++i) samples[i] = static_cast<float>(sent.size() + i);
        for (UINT32 i = 0; i < frames; ++i) sent.push_back(samples[i]);
        ASSERT_EQ(render->ReleaseBuffer(frames, 0), S_OK);
    }
    UINT32 too_many = 0;
    fake.GetBufferSize(&too_many);
    BYTE* data = nullptr;
    // One frame more than the whole buffer can never fit, whatever the padding is at that moment.
    EXPECT_EQ(render->GetBuffer(too_many + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    EXPECT_EQ(fake.Stop(), S_OK);
    // The oversized request just above accounts for the single misuse, so none of the writes in
    // the loop counted as one.
    EXPECT_EQ(fake.render.misuse_count(), 1);
    EXPECT_EQ(fake.render.written(), sent);
    // About one wake per 10 ms period, each topping the buffer up by one period.
    EXPECT_GE(wakes, 5);
    render.Reset();
    client.client.Reset();
}

// Leaves description as the thread's COM error information, as a failing COM call does.
void leave_error_info(const wchar_t* description) {
    ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(CreateErrorInfo(&create), S_OK);
    // SetDescription takes a non-const pointer but copies the text, so casting the const away is
    // harmless.
    ASSERT_EQ(create->SetDescription(const_cast<LPOLESTR>(description)), S_OK);
    ComPtr<IErrorInfo> info;
    ASSERT_EQ(create.As(&info), S_OK);
    // The thread's error slot takes its own reference, so the object outlives the two local
    // pointers until somebody reads or replaces it.
    ASSERT_EQ(SetErrorInfo(0, info.Get()), S_OK);
}

// The system's message for code from the given table, trailing white space removed.
std::string message_from(DWORD flags, HMODULE module, DWORD code) {
    LPWSTR buffer = nullptr;
    // With the allocate flag, the function stores a new buffer's address through the text
    // argument, hence the cast of a pointer to a pointer. Ignoring inserts keeps placeholders such
    // as %1 as they are, since no arguments are passed.
    const DWORD length = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                                        code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
    std::string text = length ? utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<char16_t*>(buffer), length))
                              : std::string();
    // The text has been copied by now. If no message was found the pointer is still null, which
    // LocalFree accepts.
    LocalFree(buffer);
    while (!text.empty() && std::string_view(" \t\r\n\v\f").find(text.back()) != std::string_view::npos) {
        text.pop_back();
    }
    return text;
}

// The code stands in brackets after a message, but alone when there is none: "... error: text
// (0x80004005)" against "... error: 0x80004005".
std::string expected_text(const std::string& message, const char* code) {
    return message.empty() ? std::string("Windows returned an error: ") + code
                           : "Windows returned an error: " + message + " (" + code + ")";
}

// A failure the caller passes over leaves nothing that a later error text
// would take for its own description.
TEST_F(CoreAudio, AnUnreadableIdLeavesNoErrorInformationBehind) {
    FakeDevice device(u"id", eRender, u"x");
    device.get_id.fail(E_OUTOFMEMORY);
    device.get_id.leave_error_info_on_failure(L"stale description");
    EXPECT_EQ(read_endpoint_id(&device), std::nullopt);
    // A description left on the thread would be preferred over the system's message, so getting
    // the system's text here proves that read_endpoint_id cleared it.
    EXPECT_EQ(windows_error_text(AUDCLNT_E_DEVICE_INVALIDATED),
              expected_text(message_from(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, AUDCLNT_E_DEVICE_INVALIDATED),
                            "0x88890004"));
}

TEST_F(CoreAudio, WindowsErrorTextPrefersTheThreadsErrorInformationOnce) {
    leave_error_info(L"Descri\u00e7\u00e3o do erro \r\n");
    EXPECT_EQ(windows_error_text(E_FAIL), "Windows returned an error: Descri\xC3\xA7\xC3\xA3o do erro (0x80004005)");
    // Read once: the next failure gets the system's message for its own code.
    EXPECT_EQ(windows_error_text(E_FAIL), expected_text(message_from(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, E_FAIL),
                                                        "0x80004005"));
    // A description of blanks is trimmed to nothing yet still counts as the one found: the result
    // is the code alone, not the system's message.
    leave_error_info(L"   ");
    EXPECT_EQ(windows_error("abrir captura", AUDCLNT_E_DEVICE_INVALIDATED),
              "abrir captura: Windows returned an error: 0x88890004");
}

TEST_F(CoreAudio, WindowsErrorTextTakesSystemOrNtdllMessages) {
    // code is the text expected for hr itself, while looked_up is the number used to find the
    // message. They differ for wrapped NT statuses: 0xD0000022 without the bit 0x10000000 is
    // 0xC0000022, which ntdll knows, but the text still shows 0xD0000022.
    struct Case {
        HRESULT hr;
        const char* code;
        bool from_ntdll;
        DWORD looked_up;
    };
    const Case cases[] = {
        {E_OUTOFMEMORY, "0x8007000E", false, static_cast<DWORD>(E_OUTOFMEMORY)},
        {HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "0x80070490", false, 0x80070490},
        {S_OK, "0x00000000", false, 0},
        {static_cast<HRESULT>(0xD0000022), "0xD0000022", true, 0xC0000022},  // HRESULT_FROM_NT(STATUS_ACCESS_DENIED)
        {static_cast<HRESULT>(0xD0000034), "0xD0000034", true, 0xC0000034},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string message = c.from_ntdll
                                        ? message_from(FORMAT_MESSAGE_FROM_HMODULE, GetModuleHandleW(L"ntdll.dll"),
                                                       c.looked_up)
                                        : message_from(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, c.looked_up);
        // (Wine's ntdll has no message table: there the status gives the code alone.)
        EXPECT_EQ(windows_error_text(c.hr), expected_text(message, c.code));
    }
    // Set directly before the read, because other Windows calls in between could overwrite the
    // thread's last error. ERROR_INVALID_HANDLE is 6, so the result is 0x80070006.
    SetLastError(ERROR_INVALID_HANDLE);
    EXPECT_EQ(last_error_hresult(), HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
}

}  // namespace
