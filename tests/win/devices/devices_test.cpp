// ka_devices on fake endpoints: the JSON, the default mark, skipped endpoints
// and every failure of the enumeration itself.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <functional>
#include <atomic>
#include <string>
#include <thread>

#include "fakes/fake_devices.h"
#include "fakes/fake_endpoints.h"
#include "fixtures/windows_error_checks.h"
#include <audioclient.h>
#include <oleauto.h>
#include "exports/kelo_audio.h"
#include "errors/last_error.h"
#include "errors/windows_error_win.h"

namespace {

std::string take(char* text) {
    std::string copy = text ? text : "<null>";
    ka_free(text);
    return copy;
}

class Devices : public ::testing::Test {
protected:
    void SetUp() override { set_last_error("before"); }
    void TearDown() override { EXPECT_EQ(ledger.check(), ""); }
    FakeLedger ledger;
};

// Two outputs and two inputs; the second of each is the default.
struct World {
    FakeEndpoints endpoints{{{u"{0.0.0.00000000}.{s}", eRender, u"Alto-falantes \"Sala\" \u00e9"},
                             {u"{0.0.0.00000000}.{h}", eRender, u"Headset"},
                             {u"{0.0.1.00000000}.{m}", eCapture, u"Microfone"},
                             {u"{0.0.1.00000000}.{l}", eCapture, u"Line\tIn"}}};
    FakeDevice& speakers = endpoints.device(u"{0.0.0.00000000}.{s}");
    FakeDevice& headset = endpoints.device(u"{0.0.0.00000000}.{h}");
    FakeDevice& microphone = endpoints.device(u"{0.0.1.00000000}.{m}");
    FakeDevice& line_in = endpoints.device(u"{0.0.1.00000000}.{l}");
    FakeDeviceCollection& outputs = endpoints.outputs;
    FakeDeviceCollection& inputs = endpoints.inputs;
    FakeDeviceEnumerator& enumerator = endpoints.enumerator;
    ScopedFakeEnumerator& scope = endpoints.scope;
    World() {
        enumerator.set_default(eRender, &headset);
        enumerator.set_default(eCapture, &line_in);
    }
};

const char* const kOutputs =
    "[{\"id\":\"{0.0.0.00000000}.{s}\",\"name\":\"Alto-falantes \\\"Sala\\\" \xC3\xA9\",\"default\":false},"
    "{\"id\":\"{0.0.0.00000000}.{h}\",\"name\":\"Headset\",\"default\":true}]";
const char* const kInputs =
    "[{\"id\":\"{0.0.1.00000000}.{m}\",\"name\":\"Microfone\",\"default\":false},"
    "{\"id\":\"{0.0.1.00000000}.{l}\",\"name\":\"Line\\tIn\",\"default\":true}]";

TEST_F(Devices, ListsActiveEndpointsOfOneDirectionInCollectionOrder) {
    World world;
    for (int32_t outputs : {1, -1, 7, INT32_MIN}) EXPECT_EQ(take(ka_devices(outputs)), kOutputs) << outputs;
    EXPECT_EQ(world.enumerator.last_state_mask, static_cast<DWORD>(DEVICE_STATE_ACTIVE));
    EXPECT_EQ(take(ka_devices(0)), kInputs);
    for (const auto& request : world.enumerator.default_requests()) EXPECT_EQ(request.role, eConsole);
    EXPECT_EQ(world.speakers.opened_store_access, static_cast<DWORD>(STGM_READ));
    EXPECT_EQ(last_error_text(), "before");
}

TEST_F(Devices, NoActiveEndpointGivesAnEmptyArray) {
    World world;
    world.outputs.devices.clear();
    EXPECT_EQ(take(ka_devices(1)), "[]");
}

TEST_F(Devices, WithoutAReadableDefaultNothingIsMarked) {
    const std::function<void(World&)> scripts[] = {
        [](World& w) { w.enumerator.get_default_audio_endpoint.fail(E_FAIL); },
        [](World& w) { w.enumerator.get_default_audio_endpoint.succeed_without_object(); },
        [](World& w) { w.enumerator.set_default(eRender, nullptr); },
    };
    for (size_t i = 0; i < std::size(scripts); ++i) {
        SCOPED_TRACE(i);
        World world;
        scripts[i](world);
        const std::string json = take(ka_devices(1));
        EXPECT_EQ(json.find("\"default\":true"), std::string::npos) << json;
        EXPECT_NE(json.find("{s}"), std::string::npos) << json;
    }
    {
        // The default is its own object; the mark goes by id, and an unreadable id marks nothing.
        World world;
        FakeDevice same(world.headset.id, eRender, u"Headset");
        world.enumerator.set_default(eRender, &same);
        EXPECT_EQ(take(ka_devices(1)), kOutputs);
        same.get_id.fail(E_OUTOFMEMORY);
        EXPECT_EQ(take(ka_devices(1)).find("\"default\":true"), std::string::npos);
    }
    {
        // A default whose id is not well-formed UTF-16 marks nothing either.
        World world;
        FakeDevice odd(std::u16string(u"x") + char16_t(0xDC00), eRender, u"Odd");
        world.enumerator.set_default(eRender, &odd);
        EXPECT_EQ(take(ka_devices(1)).find("\"default\":true"), std::string::npos);
    }
}

TEST_F(Devices, AnEndpointThatCannotBeReadIsLeftOut) {
    struct Case {
        const char* what;
        std::function<void(World&)> script;
    };
    const Case cases[] = {
        {"Item fails", [](World& w) { w.outputs.item_at[0].fail(E_INVALIDARG); }},
        {"Item without device", [](World& w) { w.outputs.item_at[0].succeed_without_object(); }},
        {"GetId fails", [](World& w) { w.speakers.get_id.fail(E_OUTOFMEMORY); }},
        {"GetId without text", [](World& w) { w.speakers.get_id.succeed_without_object(); }},
        {"id with an unpaired surrogate", [](World& w) { w.speakers.id += char16_t(0xD801); }},
        {"property store fails", [](World& w) { w.speakers.open_property_store.fail(E_ACCESSDENIED); }},
        {"property store without object", [](World& w) { w.speakers.open_property_store.succeed_without_object(); }},
        {"name unreadable", [](World& w) { w.speakers.store.get_value.fail(E_FAIL); }},
        {"name with an unpaired surrogate", [](World& w) { w.speakers.store.friendly_name = std::u16string(1, char16_t(0xDFFF)) + u"x"; }},
    };
    const std::string only_headset = "[{\"id\":\"{0.0.0.00000000}.{h}\",\"name\":\"Headset\",\"default\":true}]";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        c.script(world);
        EXPECT_EQ(take(ka_devices(1)), only_headset);
        EXPECT_EQ(ledger.check(), "");
    }
}

// Failures ka_devices passes over (the default's id, a skipped endpoint)
// leave no COM error information: neither the enumeration's own failure
// text nor the caller's thread may inherit their description.
TEST_F(Devices, PassedOverFailuresLeaveNoErrorInformation) {
    {
        World world;
        FakeDevice unreadable(u"{0.0.0.00000000}.{u}", eRender, u"Unreadable");
        unreadable.get_id.fail(E_OUTOFMEMORY);
        unreadable.get_id.leave_error_info_on_failure(L"stale description");
        world.enumerator.set_default(eRender, &unreadable);
        world.enumerator.enum_audio_endpoints.fail(AUDCLNT_E_DEVICE_INVALIDATED);
        EXPECT_EQ(ka_devices(1), nullptr);
        const std::string text = last_error_text();
        EXPECT_EQ(text.rfind("listar dispositivos: Windows returned an error: ", 0), 0u) << text;
        EXPECT_EQ(text.find("stale"), std::string::npos) << text;
    }
    {
        World world;
        world.speakers.get_id.fail(E_OUTOFMEMORY);
        world.speakers.get_id.leave_error_info_on_failure(L"stale description");
        EXPECT_NE(take(ka_devices(1)).find("{h}"), std::string::npos);
        IErrorInfo* left = nullptr;
        EXPECT_EQ(GetErrorInfo(0, &left), S_FALSE);
        if (left) left->Release();
    }
    EXPECT_EQ(ledger.check(), "");
}

// The thread's own COM state after set_up (the thread's own COM start, if
// any) and the call, on a thread of its own; the thread's own start is then
// undone. ThreadCom::none is what lets the thread still become an STA (that
// CoInitializeEx itself is checked on the real DLL: under Wine it starts the
// desktop process). The fakes fail the test if the call reaches them without
// COM.
ThreadCom apartment_after(HRESULT (*set_up)(), const std::function<void()>& call) {
    ThreadCom after = ThreadCom::sta;
    std::thread([&] {
        const HRESULT own = set_up();
        call();
        after = thread_com();
        if (SUCCEEDED(own)) CoUninitialize();
    }).join();
    return after;
}

HRESULT no_com() { return E_FAIL; }
HRESULT own_mta() { return CoInitializeEx(nullptr, COINIT_MULTITHREADED); }

// The fakes' own check: a call from a thread that has not initialised COM
// fails the test, also while another thread keeps the process's MTA alive
// (the thread is then only in the implicit MTA); a thread in its own MTA
// passes (an STA is exercised on the real DLL, since under Wine it starts
// the desktop process).
TEST(FakeComCheck, FailsACallFromAThreadWithoutCom) {
    FakeDevice device(u"d", eRender, u"D");
    const auto get_state_on_a_thread = [&](HRESULT (*set_up)()) {
        std::thread([&] {
            const HRESULT own = set_up();
            DWORD state = 0;
            device.GetState(&state);
            if (SUCCEEDED(own)) CoUninitialize();
        }).join();
    };
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(get_state_on_a_thread(no_com), "has not initialised COM");
    std::atomic<bool> holding{false}, release{false};
    std::thread holder([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        holding = true;
        while (!release.load()) Sleep(1);
        CoUninitialize();
    });
    while (!holding.load()) Sleep(1);
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(get_state_on_a_thread(no_com), "has not initialised COM");
    release = true;
    holder.join();
    get_state_on_a_thread(own_mta);
    EXPECT_EQ(device.get_state.calls(), 3);
}

// ka_devices leaves the caller's thread in the apartment it found: none (the
// thread may still become an STA), or the caller's own MTA.
TEST_F(Devices, TheCallingThreadKeepsItsApartment) {
    World world;
    struct Case {
        const char* what;
        HRESULT (*set_up)();
        ThreadCom afterwards;
    };
    const Case cases[] = {
        {"thread without COM", no_com, ThreadCom::none},
        {"thread in its own MTA", own_mta, ThreadCom::mta},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int32_t outputs : {1, 0}) {
            std::string json;
            EXPECT_EQ(apartment_after(c.set_up, [&] { json = take(ka_devices(outputs)); }), c.afterwards);
            EXPECT_EQ(json, outputs ? kOutputs : kInputs);
        }
        EXPECT_EQ(ledger.check(), "");
    }
    // A failing call balances its CoInitializeEx too.
    world.enumerator.enum_audio_endpoints.fail(E_OUTOFMEMORY);
    EXPECT_EQ(apartment_after(no_com, [] { EXPECT_EQ(ka_devices(1), nullptr); }), ThreadCom::none);
}

// The caller's own COM error information (left by the host's COM code before
// it called) never becomes the description in ka_devices' error text: the
// text is the one the code gives on a thread without error information.
TEST_F(Devices, TheCallersErrorInformationIsNotTakenForTheCallsOwn) {
    struct Case {
        const char* what;
        std::function<void(World&)> script;
        std::string context;
        HRESULT hr;
    };
    const Case cases[] = {
        {"enumerator creation fails", [](World& w) { w.scope.creation.fail(REGDB_E_CLASSNOTREG); },
         "enumerar dispositivos", REGDB_E_CLASSNOTREG},
        {"collection fails", [](World& w) { w.enumerator.enum_audio_endpoints.fail(E_OUTOFMEMORY); },
         "listar dispositivos", E_OUTOFMEMORY},
        {"count fails", [](World& w) { w.outputs.get_count.fail(E_UNEXPECTED); }, "", E_UNEXPECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        c.script(world);
        SetErrorInfo(0, nullptr);
        const std::string own_form = c.context.empty() ? windows_error_text(c.hr) : windows_error(c.context, c.hr);
        leave_thread_error_info(L"the host's own description");
        EXPECT_EQ(ka_devices(1), nullptr);
        EXPECT_EQ(last_error_text(), own_form);
        EXPECT_EQ(ledger.check(), "");
    }
}

TEST_F(Devices, FailuresOfTheEnumerationItself) {
    struct Case {
        const char* what;
        std::function<void(World&)> script;
        const char* prefix;
        HRESULT hr;
    };
    const Case cases[] = {
        {"enumerator creation fails", [](World& w) { w.scope.creation.fail(REGDB_E_CLASSNOTREG); },
         "enumerar dispositivos: Windows returned an error: ", REGDB_E_CLASSNOTREG},
        {"enumerator without object", [](World& w) { w.scope.creation.succeed_without_object(); },
         "enumerar dispositivos: Windows returned an error: ", S_OK},
        {"collection fails", [](World& w) { w.enumerator.enum_audio_endpoints.fail(E_OUTOFMEMORY); },
         "listar dispositivos: Windows returned an error: ", E_OUTOFMEMORY},
        {"collection without object", [](World& w) { w.enumerator.enum_audio_endpoints.succeed_without_object(); },
         "listar dispositivos: Windows returned an error: ", S_OK},
        {"count fails", [](World& w) { w.outputs.get_count.fail(E_UNEXPECTED); }, "Windows returned an error: ",
         E_UNEXPECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        c.script(world);
        EXPECT_EQ(ka_devices(1), nullptr);
        const std::string text = last_error_text();
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        EXPECT_NE(text.find(hresult_code(c.hr)), std::string::npos) << text;
        EXPECT_EQ(ledger.check(), "");
    }
}

}  // namespace
