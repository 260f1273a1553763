// The fault-injection sweep. For each path (ka_devices, the three streams,
// ka_apps, a duck pass with its stop sequence, ka_recover) a dry run counts
// the Windows calls the path makes on the fakes; then, for every call index,
// the path runs again with that call failing, once with an error code and
// once as a success that hands out no object. Each run must end (no hang),
// report in the form of its failure table or take its fallback, and leave
// every fake with the references it started with. The totals are printed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "windows/com_thread_win.h"
#include "duck_world.h"
#include "fakes/fake_activation.h"
#include "fakes/fake_audio_client.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_com.h"
#include "fakes/fake_devices.h"
#include "fakes/fake_endpoints.h"
#include "fakes/fake_session_notifications.h"
#include "fakes/fake_sessions.h"
#include "exports/kelo_audio.h"
#include "errors/last_error.h"
#include "streams/startup.h"
#include "text/utf8.h"

namespace {

using namespace std::chrono_literals;

// The code injected as the failure of a call.
constexpr HRESULT kInjected = static_cast<HRESULT>(0x8889000AL);  // AUDCLNT_E_DEVICE_IN_USE
constexpr const char* kUntouched = "sweep: untouched";

// What one run reports: "" when the outcome is one the path allows, else why not.
using Judge = std::function<std::string()>;

// Whether text is "<one of contexts>: Windows returned an error: ..." with a code.
bool is_windows_error(const std::string& text, const std::vector<std::string>& contexts) {
    for (const std::string& context : contexts) {
        const std::string prefix = context + ": Windows returned an error: ";
        if (text.rfind(prefix, 0) == 0 && text.find("0x", prefix.size()) != std::string::npos) return true;
    }
    return false;
}

// One path: builds its fakes (returning an object that owns them), then
// runs and judges. The ledger is checked after the run, before the fakes go.
struct Path {
    std::string name;
    std::function<std::shared_ptr<void>()> build;
    std::function<std::string(void*)> run;  // "" or the problem
    // Failures injected by other means than the call sweep (the process
    // snapshot is no COM object): each scripts a fresh rig before its run.
    std::vector<std::pair<std::string, std::function<void(void*)>>> variants = {};
};

struct Totals {
    int points = 0;
    int leaked = 0;
    int problems = 0;
    int unreached = 0;
};

// Ends the process with a message if one run takes far too long: a hang.
class Watchdog {
public:
    Watchdog() : thread_([this] { watch(); }) {}
    ~Watchdog() {
        quit_ = true;
        thread_.join();
    }
    void arm(std::string what) {
        std::lock_guard guard(lock_);
        what_ = std::move(what);
        deadline_ = std::chrono::steady_clock::now() + 60s;
    }

private:
    void watch() {
        while (!quit_) {
            std::this_thread::sleep_for(100ms);
            std::lock_guard guard(lock_);
            if (!what_.empty() && std::chrono::steady_clock::now() > deadline_) {
                std::fprintf(stderr, "hang: %s\n", what_.c_str());
                std::fflush(stderr);
                std::abort();
            }
        }
    }
    std::atomic<bool> quit_{false};
    std::mutex lock_;
    std::string what_;
    std::chrono::steady_clock::time_point deadline_;
    std::thread thread_;
};

// Workers given up after a start-up time-out still hold fakes; wait for them.
bool late_workers_ended() {
    return eventually([] { return join_ended_and_count_parked_workers() == 0; }, 10s);
}

// With expect_clean false (the harness's own check) findings are only counted.
Totals sweep(const Path& path, Watchdog& watchdog, bool expect_clean = true) {
    Totals totals;
    int calls = 0;
    {
        FakeLedger ledger;
        std::shared_ptr<void> rig = path.build();
        set_last_error(kUntouched);
        CallSweep::count_only();
        watchdog.arm(path.name + " dry run");
        const std::string problem = path.run(rig.get());
        calls = CallSweep::calls();
        CallSweep::disarm();
        EXPECT_EQ(problem, "") << path.name << " without injection";
        EXPECT_TRUE(late_workers_ended());
        EXPECT_EQ(ledger.check(), "") << path.name << " without injection";
    }
    EXPECT_GT(calls, 0) << path.name << " made no call on the fakes";
    for (int k = 0; k < calls; ++k) {
        for (const HRESULT hr : {kInjected, S_OK}) {
            const std::string point = path.name + " call " + std::to_string(k) + (hr == S_OK ? " without object" : " failing");
            FakeLedger ledger;
            std::string leak, problem;
            bool fired = false;
            {
                std::shared_ptr<void> rig = path.build();
                set_last_error(kUntouched);
                CallSweep::arm(k, hr);
                watchdog.arm(point);
                problem = path.run(rig.get());
                fired = CallSweep::fired();
                CallSweep::disarm();
                if (!late_workers_ended()) problem += " a given-up worker never ended;";
                leak = ledger.check();
            }
            ++totals.points;
            if (!fired) ++totals.unreached;
            if (!leak.empty()) {
                ++totals.leaked;
                if (expect_clean) ADD_FAILURE() << point << " leaked: " << leak;
            }
            if (!problem.empty()) {
                ++totals.problems;
                if (expect_clean) ADD_FAILURE() << point << ": " << problem;
            }
        }
    }
    for (const auto& [variant, script] : path.variants) {
        const std::string point = path.name + " " + variant;
        FakeLedger ledger;
        std::string leak, problem;
        {
            std::shared_ptr<void> rig = path.build();
            script(rig.get());
            set_last_error(kUntouched);
            watchdog.arm(point);
            problem = path.run(rig.get());
            leak = ledger.check();
        }
        ++totals.points;
        if (!leak.empty()) {
            ++totals.leaked;
            ADD_FAILURE() << point << " leaked: " << leak;
        }
        if (!problem.empty()) {
            ++totals.problems;
            ADD_FAILURE() << point << ": " << problem;
        }
    }
    watchdog.arm("");
    std::printf("%-28s %4d calls, %4d injection points, %d leaked, %d wrong outcomes, %d not reached\n",
                path.name.c_str(), calls, totals.points, totals.leaked, totals.problems, totals.unreached);
    std::fflush(stdout);
    return totals;
}

// ---- ka_devices ----

struct DeviceRig {
    FakeEndpoints endpoints{{{u"{out-a}", eRender, u"Alto-falantes"},
                             {u"{out-b}", eRender, u"Fones"},
                             {u"{in-a}", eCapture, u"Microfone"}}};
    FakeDevice& out_b = endpoints.device(u"{out-b}");
    FakeDeviceEnumerator& enumerator = endpoints.enumerator;
    DeviceRig() { enumerator.set_default(eRender, &out_b); }
};

// What is wrong with a listing that succeeded (an array, LastError untouched),
// or "" when nothing; the text is given back either way.
std::string listing_problem(char* list) {
    const std::string json = list;
    ka_free(list);
    if (json.empty() || json.front() != '[' || json.back() != ']') return "not a JSON array: " + json;
    if (last_error_text() != kUntouched) return "a success changed LastError";
    return "";
}

std::string run_devices(int32_t outputs) {
    char* list = ka_devices(outputs);
    if (list) return listing_problem(list);
    const std::string error = last_error_text();
    // An endpoint count that cannot be read is reported without a context.
    const bool detail_alone = error.rfind("Windows returned an error: ", 0) == 0 && error.find("0x") != std::string::npos;
    if (!detail_alone && !is_windows_error(error, {"enumerar dispositivos", "listar dispositivos"})) {
        return "error text: " + error;
    }
    return "";
}

// ---- streams ----

const std::vector<std::string> kRenderOpenContexts = {
    "enumerar dispositivos", "dispositivo não encontrado", "dispositivo padrão", "abrir saída",
    "iniciar saída",         "evento de saída",            "cliente de saída",   "iniciar reprodução"};
const std::vector<std::string> kCaptureOpenContexts = {
    "enumerar dispositivos", "dispositivo não encontrado", "dispositivo padrão", "abrir captura",
    "iniciar captura",       "evento de captura",          "cliente de captura"};
const std::vector<std::string> kAppOpenContexts = {"captura por aplicativo indisponível", "iniciar captura",
                                                   "evento de captura", "cliente de captura"};

// A stream's run: open, move samples for a while, close. A failure while it
// runs must show through ka_read/ka_write as "dispositivo removido: ...".
std::string run_stream(const std::function<StreamHandle*()>& open, bool render,
                       const std::vector<std::string>& open_contexts) {
    StreamHandle* handle = open();
    if (!handle) {
        const std::string error = last_error_text();
        if (error == kWorkerNotResponding) return "the open call timed out";
        if (!is_windows_error(error, open_contexts)) return "open error text: " + error;
        return "";
    }
    std::string problem;
    std::vector<float> block(480, 0.25f);
    bool failed = false;
    for (int turn = 0; turn < 6 && problem.empty(); ++turn) {
        const intptr_t result = render ? ka_write(handle, block.data(), block.size())
                                       : ka_read(handle, block.data(), block.size());
        if (result == -1) {
            const std::string error = last_error_text();
            if (!is_windows_error(error, {"dispositivo removido"})) problem = "running stream's error: " + error;
            failed = true;
        } else if (failed) {
            problem = "a failed stream recovered";
        } else if (result < 0) {
            problem = "result " + std::to_string(result);
        }
        std::this_thread::sleep_for(10ms);
    }
    ka_close(handle);
    return problem;
}

// The default endpoints; capture streams get a packet of samples every period.
struct RenderRig {
    FakeEndpoints endpoints{{{u"{out}", eRender, u"Alto-falantes"}, {u"{in}", eCapture, u"Microfone"}}};
    RenderRig() {
        endpoints.run_engines(10ms, [](FakeAudioClient& c, UINT32 frames) {
            if (c.initialization() && c.initialization()->format.Format.nChannels >= 1) {
                c.capture.push_samples(std::vector<float>(frames * c.initialization()->format.Format.nChannels, 0.5f));
            }
        });
    }
    // Scripts Stop of both clients, whichever the stream opens.
    void script_stop(const std::function<void(MethodScript&)>& script) {
        script(endpoints.output_client().stop);
        script(endpoints.input_client().stop);
    }
};

// A following render stream whose default output is switched while it
// plays, on a clock the run moves on by hand.
struct SwitchRig {
    FakeEndpoints endpoints;
    FakeClock clock;
    SwitchRig() { endpoints.output_client().run_engine(10ms); }
};

// Open, play, switch the default and report it to whoever registered: the
// stream must end with the change's text, by the report or, where none got
// through (a refused registration, a failed lookup), by the lookup that
// comes due once more than 2 s have passed on the clock; or as removed,
// when the injected failure hit the running stream first.
std::string run_switched(SwitchRig& rig) {
    StreamHandle* handle = ka_open_render("");
    if (!handle) {
        const std::string error = last_error_text();
        if (error == kWorkerNotResponding) return "the open call timed out";
        if (!is_windows_error(error, kRenderOpenContexts)) return "open error text: " + error;
        return "";
    }
    std::vector<float> block(480, 0.25f);
    ka_write(handle, block.data(), block.size());
    rig.endpoints.switch_default_output(u"{other}");
    bool failed = false;
    for (int round = 0; round < 4 && !failed; ++round) {
        const auto until = std::chrono::steady_clock::now() + 300ms;
        while (!failed && std::chrono::steady_clock::now() < until) {
            failed = ka_write(handle, block.data(), 0) == -1;
            std::this_thread::sleep_for(2ms);
        }
        rig.clock.advance(2001ms);
    }
    std::string problem;
    if (!failed) {
        problem = "the switch went unnoticed";
    } else if (const std::string error = last_error_text();
               error != "dispositivo padrão trocado" && !is_windows_error(error, {"dispositivo removido"})) {
        problem = "running stream's error: " + error;
    }
    ka_close(handle);
    return problem;
}

std::vector<std::pair<std::string, std::function<void(void*)>>> notification_failures() {
    const auto on = [](void* rig) -> SwitchRig& { return *static_cast<SwitchRig*>(rig); };
    return {{"registration refused",
             [on](void* r) { on(r).endpoints.enumerator.register_callback.fail(kInjected); }},
            {"unregistration refused",
             [on](void* r) { on(r).endpoints.enumerator.unregister_callback.fail(kInjected); }}};
}

std::vector<std::pair<std::string, std::function<void(void*)>>> stop_failures();

// A report that comes after the stop was asked for, just before the
// stream's listener is unregistered; and a refused unregistration.
std::vector<std::pair<std::string, std::function<void(void*)>>> following_stop_failures() {
    auto variants = stop_failures();
    variants.push_back({"callback after the stop was asked for", [](void* rig) {
                            auto& enumerator = static_cast<RenderRig*>(rig)->endpoints.enumerator;
                            enumerator.before_unregister = [&enumerator] {
                                enumerator.deliver_default_change(eRender, eConsole, u"{in}");
                            };
                        }});
    variants.push_back({"unregistration refused", [](void* rig) {
                            static_cast<RenderRig*>(rig)->endpoints.enumerator.unregister_callback.fail(kInjected);
                        }});
    return variants;
}

// ka_open_app's activation, completed on a thread of its own.
struct AppRig {
    FakeAudioClient client{"app capture client"};
    FakeActivation activation;
    AppRig() {
        activation.operation.activated = static_cast<IAudioClient*>(&client);
        client.run_engine(10ms, [](FakeAudioClient& c, UINT32 frames) {
            if (c.initialization()) {
                c.capture.push_samples(std::vector<float>(frames * c.initialization()->format.Format.nChannels, 0.5f));
            }
        });
    }
};

// ---- sessions: ka_apps, ducking, recovery ----

struct SessionRig {
    FakeSession target{"target", kTarget, u"{0.0.0.00000000}.{a}|\\Device\\HarddiskVolume3\\app.exe%b{1}"};
    FakeSession child{"child", kTargetChild, u"{0.0.0.00000000}.{b}|app.exe%b{2}"};
    FakeSession host{"host", kHost, u"host"};
    FakeSession other{"other", kOther, u"other"};
    FakeOutput output_a{u"{a}", {&target, &host}};
    FakeOutput output_b{u"{b}", {&child, &other}};
    FakeDeviceCollection outputs{"outputs", {&output_a.device, &output_b.device}};
    FakeDeviceEnumerator enumerator;
    ScopedFakeEnumerator scope{&enumerator};
    ScopedFakeProcesses processes{duck_processes(), kHost};
    std::string folder = scratch_folder("sweep");
    std::string path = folder + "\\state\\volumes.json";
    SessionRig() {
        enumerator.outputs = &outputs;
        target.set_volume(0.8f);
        child.set_volume(0.6f);
        other.set_volume(0.4f);
        target.state = AudioSessionStateActive;
        // As on Windows, every session has a session identifier too.
        target.session_id = u"{0.0.0.00000000}.{a}|\\Device\\HarddiskVolume3\\app.exe%b{00000000-0000-0000-0000-000000000000}";
        child.session_id = u"{0.0.0.00000000}.{b}|app.exe%b{00000000-0000-0000-0000-000000000000}";
        other.session_id = u"{0.0.0.00000000}.{b}|other.exe%b{00000000-0000-0000-0000-000000000000}";
    }
    ~SessionRig() { remove_tree(folder); }
};

const std::vector<std::string> kListingContexts = {"enumerar dispositivos", "listar saídas de áudio", "contar saídas"};

std::string snapshot_problem(SessionRig& rig) {
    return rig.processes.snapshots_closed() ? "" : "a process snapshot handle was left open; ";
}

std::string run_apps(SessionRig& rig) {
    char* list = ka_apps();
    if (const std::string problem = snapshot_problem(rig); !problem.empty()) {
        ka_free(list);
        return problem;
    }
    if (list) return listing_problem(list);
    const std::string error = last_error_text();
    if (!is_windows_error(error, kListingContexts)) return "error text: " + error;
    return "";
}

// Whatever failed, no volume is lost: a session that is not back at the
// volume it is owed is in the state file, under its instance or session
// identifier, with that volume; and a file is left only while something is
// owed or a later ka_recover clears it. A failed first read saves 1.0, the
// fixed fallback, in its place.
std::string owed_problem(SessionRig& rig, const std::vector<std::pair<FakeSession*, float>>& owed) {
    const auto bytes = read_file(rig.path);
    const auto entries = bytes ? parse_state_file(*bytes) : std::nullopt;
    if (bytes && !entries) return "a state file that does not parse; ";
    std::string problem;
    bool any_owed = false;
    for (const auto& [session, volume] : owed) {
        if (session->volume() == volume || session->volume() == 1.0f) continue;
        any_owed = true;
        const auto in_file = [&, volume = volume](const std::u16string& name) {
            if (!entries) return false;
            const auto found = entries->find(utf16_to_utf8_lossy(name));
            return found != entries->end() && (found->second == volume || found->second == 1.0f);
        };
        if (!in_file(session->instance_id) && !in_file(session->session_id)) {
            problem += session->name() + " left at " + std::to_string(session->volume()) + " with no entry; ";
        }
    }
    if (entries && !any_owed) {
        // Left where a listing could not prove an instance ended, or could
        // not read a session identifier: the next recovery changes no volume
        // and keeps at most session identifiers, which wait for the
        // application's next start.
        ka_recover(rig.path.c_str());
        for (const auto& [session, volume] : owed) {
            if (session->volume() != volume && session->volume() != 1.0f) problem += session->name() + " changed by ka_recover; ";
        }
        const auto left = read_file(rig.path);
        const auto kept = left ? parse_state_file(*left) : std::nullopt;
        for (const auto& entry : kept.value_or(SavedVolumes{})) {
            bool session_entry = false;
            for (const auto& [session, volume] : owed) {
                const std::string id = utf16_to_utf8_lossy(session->session_id);
                session_entry = session_entry || (!id.empty() && (entry.first == id || entry.first == left_level_name(id)));
            }
            if (!session_entry) problem += "ka_recover keeps a state file entry that is no session identifier: " + *left + "; ";
        }
    }
    return problem;
}

// One duck pass, then the stop sequence: after ka_unduck every volume is back
// or owed in the state file, and LastError holds only what a pass reports.
std::string run_duck(SessionRig& rig, const std::function<void()>& while_ducked = {}) {
    DuckHandle* handle = ka_duck(kTarget, 0.2f, rig.path.c_str());
    if (!handle) return "ka_duck returned null";
    eventually([&] { return rig.processes.snapshots_taken() >= 1; });
    if (while_ducked) while_ducked();
    std::this_thread::sleep_for(30ms);  // the rest of the first pass
    ka_unduck(handle);
    std::string problem = snapshot_problem(rig);
    problem += owed_problem(rig, {{&rig.target, 0.8f}, {&rig.child, 0.6f}, {&rig.other, 0.4f}, {&rig.host, 1.0f}});
    const std::string error = last_error_text();
    std::vector<std::string> contexts = kListingContexts;
    contexts.push_back("ajustar volume do original");
    // The file is never failed here, but a pass that could not put its
    // entries on record would say so with these.
    contexts.push_back("gravar arquivo de volumes");
    contexts.push_back("ler arquivo de volumes");
    if (error != kUntouched && !is_windows_error(error, contexts)) problem += "error text: " + error;
    return problem;
}

// The same with session managers that take registrations and report new
// sessions, as Windows' do.
struct ReportingSessionRig : SessionRig {
    FakeNotifyingSessionManager manager_a{"reporting manager a", output_a.enumerators.back().get()};
    FakeNotifyingSessionManager manager_b{"reporting manager b", output_b.enumerators.back().get()};
    ReportingSessionRig() {
        output_a.device.set_activation(__uuidof(IAudioSessionManager2), static_cast<IAudioSessionManager2*>(&manager_a));
        output_b.device.set_activation(__uuidof(IAudioSessionManager2), static_cast<IAudioSessionManager2*>(&manager_b));
    }
};

// A pass, a session reported twice on the manager's own thread while
// ducked, then the stop: the same outcome as without reports.
std::string run_reported_duck(ReportingSessionRig& rig) {
    std::string problem = run_duck(rig, [&] {
        rig.manager_a.report_session_created(&rig.target, FakeNotifyingSessionManager::Delivery::twice);
        std::this_thread::sleep_for(20ms);
    });
    rig.manager_a.finish_reports();
    rig.manager_b.finish_reports();
    return problem;
}

std::vector<std::pair<std::string, std::function<void(void*)>>> report_failures() {
    const auto on = [](void* rig) -> ReportingSessionRig& { return *static_cast<ReportingSessionRig*>(rig); };
    return {{"registration refused", [on](void* r) { on(r).manager_a.register_notification.fail(kInjected); }},
            {"unregistration refused", [on](void* r) { on(r).manager_b.unregister_notification.fail(kInjected); }},
            {"callback after the stop was asked for", [on](void* r) {
                 auto& manager = on(r).manager_a;
                 manager.before_unregister = [&manager] {
                     manager.report_session_created(nullptr, FakeNotifyingSessionManager::Delivery::here);
                     manager.report_session_created(nullptr, FakeNotifyingSessionManager::Delivery::late, 20ms);
                 };
             }}};
}

// ka_recover of a file that lists every session lowered: afterwards each is
// back or still owed in the file, and LastError stays as it was, whatever
// failed.
std::string run_recover(SessionRig& rig) {
    CreateDirectoryW(wide_path(rig.folder + "\\state").c_str(), nullptr);
    const std::string text =
        "{\"{0.0.0.00000000}.{a}|\\\\Device\\\\HarddiskVolume3\\\\app.exe%b{1}\":0.8,"
        "\"{0.0.0.00000000}.{b}|app.exe%b{2}\":0.6,\"other\":0.4}";
    if (!write_file(rig.path, text)) return "could not write the state file";
    for (FakeSession* session : {&rig.target, &rig.child, &rig.other}) session->set_volume(0.2f);
    ka_recover(rig.path.c_str());
    std::string problem = snapshot_problem(rig);
    problem += owed_problem(rig, {{&rig.target, 0.8f}, {&rig.child, 0.6f}, {&rig.other, 0.4f}, {&rig.host, 1.0f}});
    if (last_error_text() != kUntouched) problem += "ka_recover changed LastError: " + last_error_text();
    return problem;
}

// The snapshot fails as a whole (both failure values), or its k-th entry call does.
std::vector<std::pair<std::string, std::function<void(void*)>>> snapshot_failures() {
    std::vector<std::pair<std::string, std::function<void(void*)>>> variants = {
        {"snapshot INVALID_HANDLE_VALUE",
         [](void* rig) { static_cast<SessionRig*>(rig)->processes.snapshot_fails = true; }},
        {"snapshot null", [](void* rig) {
             auto& processes = static_cast<SessionRig*>(rig)->processes;
             processes.snapshot_fails = true;
             processes.failed_snapshot = nullptr;
         }}};
    for (int k = 0; k <= static_cast<int>(duck_processes().size()); ++k) {
        variants.push_back({"process entry call " + std::to_string(k) + " failing",
                            [k](void* rig) { static_cast<SessionRig*>(rig)->processes.fail_at_call = k; }});
    }
    return variants;
}

// The stop sequence's Stop call failing, beyond the indices the sweep reached.
std::vector<std::pair<std::string, std::function<void(void*)>>> stop_failures() {
    return {{"Stop failing",
             [](void* rig) { static_cast<RenderRig*>(rig)->script_stop([](MethodScript& s) { s.fail(kInjected); }); }},
            {"Stop without object", [](void* rig) {
                 static_cast<RenderRig*>(rig)->script_stop([](MethodScript& s) { s.succeed_without_object(); });
             }}};
}

// The activation's own steps, which are no scripted COM calls of the sweep.
std::vector<std::pair<std::string, std::function<void(void*)>>> activation_failures() {
    const auto on = [](void* rig) -> AppRig& { return *static_cast<AppRig*>(rig); };
    return {
        {"ActivateAudioInterfaceAsync failing", [on](void* r) { on(r).activation.script.call_result = kInjected; }},
        {"no operation", [on](void* r) { on(r).activation.script.hand_out_operation = false; }},
        {"GetActivateResult failing", [on](void* r) { on(r).activation.operation.get_result_hr = kInjected; }},
        {"activation result failing", [on](void* r) { on(r).activation.operation.activate_result = kInjected; }},
        {"no activated object", [on](void* r) { on(r).activation.operation.activated = nullptr; }},
        {"late completion", [on](void* r) {
             on(r).activation.script.completion = FakeActivation::Completion::after_delay;
             on(r).activation.script.delay = 300ms;
         }},
        {"Stop failing", [on](void* r) { on(r).client.stop.fail(kInjected); }},
    };
}

template <class Rig>
std::function<std::shared_ptr<void>()> make() {
    return [] { return std::make_shared<Rig>(); };
}

TEST(FaultSweep, EveryCallOfEveryPathFailsCleanly) {
    ensure_com_initialized();
    Watchdog watchdog;
    const std::vector<Path> paths = {
        {"ka_devices(outputs)", make<DeviceRig>(), [](void*) { return run_devices(1); }},
        {"ka_devices(inputs)", make<DeviceRig>(), [](void*) { return run_devices(0); }},
        {"ka_open_render(default)", make<RenderRig>(),
         [](void*) { return run_stream([] { return ka_open_render(""); }, true, kRenderOpenContexts); },
         following_stop_failures()},
        {"ka_open_render(switched)", make<SwitchRig>(),
         [](void* rig) { return run_switched(*static_cast<SwitchRig*>(rig)); }, notification_failures()},
        {"ka_open_render(id)", make<RenderRig>(),
         [](void*) { return run_stream([] { return ka_open_render("{out}"); }, true, kRenderOpenContexts); },
         stop_failures()},
        {"ka_open_capture(input)", make<RenderRig>(),
         [](void*) { return run_stream([] { return ka_open_capture("{in}", 0); }, false, kCaptureOpenContexts); },
         stop_failures()},
        {"ka_open_capture(loopback)", make<RenderRig>(),
         [](void*) { return run_stream([] { return ka_open_capture("", 1); }, false, kCaptureOpenContexts); },
         stop_failures()},
        {"ka_open_app", make<AppRig>(),
         [](void*) { return run_stream([] { return ka_open_app(kTarget); }, false, kAppOpenContexts); },
         activation_failures()},
        {"ka_apps", make<SessionRig>(), [](void* rig) { return run_apps(*static_cast<SessionRig*>(rig)); },
         snapshot_failures()},
        {"ka_duck + ka_unduck", make<SessionRig>(), [](void* rig) { return run_duck(*static_cast<SessionRig*>(rig)); },
         snapshot_failures()},
        {"ka_duck + reports", make<ReportingSessionRig>(),
         [](void* rig) { return run_reported_duck(*static_cast<ReportingSessionRig*>(rig)); }, report_failures()},
        {"ka_recover", make<SessionRig>(), [](void* rig) { return run_recover(*static_cast<SessionRig*>(rig)); },
         snapshot_failures()},
    };
    Totals all;
    for (const Path& path : paths) {
        const Totals totals = sweep(path, watchdog);
        all.points += totals.points;
        all.leaked += totals.leaked;
        all.problems += totals.problems;
        all.unreached += totals.unreached;
    }
    std::printf("fault sweep: %d injection points tried, %d leaked, %d wrong outcomes, %d not reached\n", all.points,
                all.leaked, all.problems, all.unreached);
    EXPECT_EQ(all.leaked, 0);
    EXPECT_EQ(all.problems, 0);
}

// The sweep itself: a path that gives a reference back only when its one
// call succeeds must be counted as leaking at both of its injection points.
TEST(FaultSweepHarness, CountsALeakedReference) {
    // The path calls the fakes itself, on this thread.
    ensure_com_initialized();
    Watchdog watchdog;
    const Path leaking = {"self-check", make<DeviceRig>(), [](void* rig) -> std::string {
                              DeviceRig& r = *static_cast<DeviceRig*>(rig);
                              r.out_b.AddRef();
                              IMMDevice* device = nullptr;
                              if (SUCCEEDED(r.enumerator.GetDefaultAudioEndpoint(eRender, eConsole, &device)) && device) {
                                  device->Release();
                                  r.out_b.Release();
                              }
                              return "";
                          }};
    const Totals totals = sweep(leaking, watchdog, false);
    EXPECT_EQ(totals.points, 2);
    EXPECT_EQ(totals.leaked, 2);
    EXPECT_EQ(totals.problems, 0);
}

}  // namespace
