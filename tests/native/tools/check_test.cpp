// "kelo-audio check" on a fake Windows PC where every capability works: the
// library's exports over one scripted machine (capture by the clock, loopback
// hearing what was written, process loopback hearing only the child, one
// session with a volume, ducking and a state file) and a fake host for the
// children. The road Wine cannot show: every row passes, and everything made
// is ended, also when Ctrl+C comes in the middle or the console is closed; and
// the refusals of a real PC read as they should.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "check/check.h"
#include "console_stop.h"
#include "fake_tool_clock.h"
#include "fake_tool_system.h"
#include "fixtures/test_folder.h"
#include "json_input.h"
#include "wav_file.h"
#include "ducking/state_file.h"

namespace {

struct Machine {
    struct Capture {
        enum Kind { Loopback, Microphone, App } kind;
        double opened;
        size_t delivered = 0;
        std::vector<float> tape;  // what loopback hears, by capture index
    };
    std::string last_error;
    std::map<StreamHandle*, Capture> captures;
    std::set<StreamHandle*> renders;
    uintptr_t next = 0x1000;
    int texts_out = 0;
    uint32_t child = 0;           // the playing child, while it runs
    float volume = 0.8f, saved = -1;
    std::string duck_path;
    std::set<DuckHandle*> ducks;
    bool ducker_running = false;  // a ducking child lowers again whatever is put back
    std::atomic<bool>* stop = nullptr;
    bool stop_on_duck = false;
    bool stop_on_ducker = false;  // Ctrl+C at the first look while the ducking child runs, before its first pass
    std::vector<uint32_t> killed;
    std::string outputs = R"([{"id":"out","name":"Speakers","default":true},{"id":"out2","name":"Headset","default":false}])";
    std::string inputs = R"([{"id":"mic","name":"Microphone","default":true}])";
    // Error texts the open calls fail with: "loopback", "microphone", "app".
    std::map<std::string, std::string> refused;
    SystemFacts system{10, 0, 22631, ""};
    bool no_default_input = false;
    std::optional<double> master_volume = 1.0;
    float loopback_gain = 1;  // some USB and HDMI outputs: loopback hears the output after its volume
    // The output "out" is not listed (and cannot be opened) in [gone_from, gone_until).
    double gone_from = INFINITY, gone_until = -INFINITY;
    double gone_after_microphone = 0;  // seconds it goes for when the microphone opens
    int gone_after_loopback_closes = 0;  // gone for good once this many loopback captures closed
    int loopback_closes = 0;
    // The console is closed while ducking: the handler's run, and what it left when it returned.
    ConsoleStop* console = nullptr;
    bool close_on_duck = false;
    std::thread closer;
    double handler_seconds = -1;
    struct Left {
        float volume;
        size_t ducks;
        uint32_t child;
        bool ducker_running;
        bool folder_empty;
    } left_at_return{};
    std::filesystem::path folder;
    bool session_settable = true;  // the check's own SetMasterVolume on the child's session
    float original_volume = 0.8f;  // what the child's session must be back at in the end
    std::vector<float> volumes_set;
    // Two builds apart, so that the tool's and the DLL's can never be taken for each other.
    BinaryVersions versions{"1.0.0-beta+1a2b3c4", "1.0.0-beta+5d6e7f8.dirty", "1a2b3c4", "5d6e7f8.dirty"};
    // The keys the person presses at the questions by ear, in turn; none left: the input has ended.
    std::string keys;
    // Keys pressed at step 9's prompt (none left: the person only switches),
    // and at the prompt to speak (Enter starts the speaking).
    std::string keys_at_switch, keys_at_speech;
    // Keys already typed before a question (while a step ran); typed_at_switch is typed while step 9 waits.
    std::string typed_ahead, typed_at_switch;
    int discards = 0;
    const std::string* err_text = nullptr;  // what the check has written to the console's error stream
    // The person makes another output the default this long after step 9's prompt (never by default);
    // the default-output stream then fails this long after the switch.
    double switch_after = INFINITY, default_fails_after = 0.011;
    std::optional<double> prompt_seen_at, switched_at;
    StreamHandle* default_render = nullptr;
    // What the microphone hears: the person speaks (from the Enter at the prompt on) at this
    // peak amplitude, over steady noise of this amplitude.
    std::optional<double> speaking_from;
    float speech_amplitude = 0.3f, mic_noise = 0;
    std::function<void()> on_duck;  // something else happens on the PC while step 7 ducks
    size_t written = 0;              // samples written to all render streams
    bool ctrl_c_at_question = false;
    int keys_asked = 0;
    bool own_sessions_only = false;  // ka_apps lists no session of another process (Wine since 9.15)
    // What the check's own calls read of each endpoint: built-in speakers and microphone.
    std::map<std::string, EndpointFacts> facts = {
        {"out", {.form_factor = 1, .enumerator = "HDAUDIO", .mix = MixFormat{48000, 2, 32, true}, .enhancements_off = false,
                 .volume = 1.0, .muted = false}},
        {"mic", {.form_factor = 4, .enumerator = "HDAUDIO", .mix = MixFormat{48000, 2, 32, true}, .enhancements_off = true,
                 .volume = 0.5, .muted = false}},
    };
    // The second child that step 7 starts below the playing child while it is
    // ducked: a new session of the child's application.
    struct Second {
        uint32_t pid = 0;         // while it runs
        double opened = 0;        // when its stream opened, as it prints
        float volume = 1.0f;      // a new session starts at full volume
        std::optional<float> volume_at_end;  // what its session was at when it was ended
    } second;
    double second_shows_after = 0;      // its session is listed this long after its stream opened
    double second_lowered_after = 0.45; // the library lowers it this long after its stream opened (its next pass)
    std::string second_refused;         // the start of the second child fails with this
    bool second_ends_at_once = false;   // it fails to open its stream and ends
    FakeClock clock;  // moves only when the check waits
};
// The machine of the test that runs now (the exports are plain C functions).
Machine* m = nullptr;

bool output_gone();

const std::string kSession = "{0.0.0.00000000}.{out}|kelo-audio.exe%b{00000000-0000-0000-0000-000000000000}|1%b4242";

double now() { return m->clock.now(); }
size_t due(const Machine::Capture& c) { return static_cast<size_t>((now() - c.opened) * 48000); }

char* hand_out(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    ++m->texts_out;
    return copy;
}
template <class H>
H* new_handle() {
    m->next += 16;
    return reinterpret_cast<H*>(m->next);
}

void write_state(const std::string& path) {
    std::ofstream(path) << "{\"" << kSession << "\":" << m->saved << "}";
}

StreamHandle* open_capture(const char* id, int32_t loopback) noexcept {
    const std::string which = id ? id : "";
    Machine::Capture::Kind kind;
    if (which == "out" || (which.empty() && loopback)) kind = Machine::Capture::Loopback;
    else if (which == "mic" || which.empty()) kind = Machine::Capture::Microphone;
    else {
        m->last_error = "dispositivo não encontrado: Windows returned an error: Element not found. (0x80070490)";
        return nullptr;
    }
    const char* refusal = kind == Machine::Capture::Loopback ? "loopback" : "microphone";
    if (m->refused.count(refusal)) {
        m->last_error = m->refused[refusal];
        return nullptr;
    }
    if (which == "out" && output_gone()) {
        m->last_error = "dispositivo removido: Windows returned an error: Element not found. (0x80070490)";
        return nullptr;
    }
    if (kind == Machine::Capture::Microphone && m->gone_after_microphone > 0) {
        // Models a Bluetooth headset: opening its microphone switches it to the
        // hands-free profile, and its stereo output is gone for a few seconds.
        m->gone_from = now();
        m->gone_until = now() + m->gone_after_microphone;
    }
    StreamHandle* h = new_handle<StreamHandle>();
    m->captures[h] = Machine::Capture{kind, now(), 0, {}};
    return h;
}
StreamHandle* open_render(const char* id) noexcept {
    if (id && std::string(id) == "out" && output_gone()) {
        m->last_error = "dispositivo removido: Windows returned an error: Element not found. (0x80070490)";
        return nullptr;
    }
    if (id && std::string(id) != "out" && std::string(id) != "out2") {
        m->last_error = "dispositivo não encontrado: Windows returned an error: Element not found. (0x80070490)";
        return nullptr;
    }
    StreamHandle* h = new_handle<StreamHandle>();
    m->renders.insert(h);
    if (!id) m->default_render = h;
    return h;
}

// The last prompt the check wrote on the console's error stream.
std::string last_prompt() {
    if (!m->err_text) return "";
    const size_t at = m->err_text->rfind("check: ");
    return at == std::string::npos ? "" : m->err_text->substr(at);
}
bool at_switch_prompt() { return last_prompt().starts_with("check: make another output the default"); }

// What the microphone hears at sample index i of a capture opened at `opened`:
// syllables of speech (150 ms of 300 Hz, 100 ms pause) once the person speaks, over noise.
float microphone_sample(double opened, size_t i) {
    const double t = opened + i / 48000.0;
    float sample = m->mic_noise * float(((i * 1103515245u + 12345u) >> 8) % 2001) / 1000.0f - m->mic_noise;
    if (m->speaking_from && t >= *m->speaking_from && std::fmod(t - *m->speaking_from, 0.25) < 0.15)
        sample += float(m->speech_amplitude * std::sin(2 * std::numbers::pi * 300 * t));
    return sample;
}
StreamHandle* open_app(uint32_t pid) noexcept {
    if (m->refused.count("app")) {
        m->last_error = m->refused["app"];
        return nullptr;
    }
    if (pid != m->child) {
        m->last_error = "captura por aplicativo indisponível: Windows returned an error: Invalid parameter. (0x80070057)";
        return nullptr;
    }
    StreamHandle* h = new_handle<StreamHandle>();
    m->captures[h] = Machine::Capture{Machine::Capture::App, now(), 0, {}};
    return h;
}
intptr_t read(StreamHandle* h, float* dst, size_t max) noexcept {
    auto& c = m->captures.at(h);
    const size_t n = std::min(max, due(c) - std::min(due(c), c.delivered));
    for (size_t i = 0; i < n; ++i, ++c.delivered) {
        if (c.kind == Machine::Capture::App)  // the child's tone only: the checker's own is another tree
            dst[i] = m->child ? float(0.25 * std::sin(2 * std::numbers::pi * 660 * c.delivered / 48000)) : 0.0f;
        else if (c.kind == Machine::Capture::Microphone)
            dst[i] = microphone_sample(c.opened, c.delivered);
        else
            dst[i] = c.delivered < c.tape.size() ? c.tape[c.delivered] : 0.0f;
    }
    return static_cast<intptr_t>(n);
}
int32_t write(StreamHandle* h, const float* src, size_t count) noexcept {
    EXPECT_TRUE(m->renders.count(h));
    m->written += count;
    if (h == m->default_render && m->switched_at && now() >= *m->switched_at + m->default_fails_after) {
        m->last_error = "dispositivo padrão trocado";
        return -1;
    }
    // Loopback hears it 40 ms after the write, on its own count.
    for (auto& [handle, c] : m->captures) {
        if (c.kind != Machine::Capture::Loopback) continue;
        const size_t at = due(c) + 1920;
        if (c.tape.size() < at + count) c.tape.resize(at + count, 0.0f);
        for (size_t i = 0; i < count; ++i) c.tape[at + i] += m->loopback_gain * src[i];
    }
    return 0;
}
size_t queued(StreamHandle* h) noexcept {
    auto found = m->captures.find(h);
    if (found == m->captures.end()) return 0;
    return due(found->second) - std::min(due(found->second), found->second.delivered);
}
void clear(StreamHandle*) noexcept {}
void close(StreamHandle* h) noexcept {
    if (auto c = m->captures.find(h); c != m->captures.end() && c->second.kind == Machine::Capture::Loopback &&
                                     ++m->loopback_closes == m->gone_after_loopback_closes)
        m->gone_from = now(), m->gone_until = INFINITY;
    EXPECT_TRUE(m->captures.erase(h) + m->renders.erase(h) == 1) << "closed twice or never opened";
    if (h == m->default_render) m->default_render = nullptr;
}
char* error() noexcept { return hand_out(m->last_error); }
void free_text(char* text) noexcept {
    if (!text) return;
    --m->texts_out;
    std::free(text);
}
bool output_gone() { return now() >= m->gone_from && now() < m->gone_until; }

char* devices(int32_t outputs) noexcept {
    if (outputs && output_gone()) return hand_out(R"([{"id":"out2","name":"Headset","default":true}])");
    // Step 9 looks at the default while the person switches it (and may type meanwhile).
    if (outputs && at_switch_prompt()) {
        if (!m->prompt_seen_at) m->prompt_seen_at = now();
        m->typed_ahead += m->typed_at_switch;
        m->typed_at_switch.clear();
        if (!m->switched_at && now() >= *m->prompt_seen_at + m->switch_after) m->switched_at = now();
    }
    if (outputs && m->switched_at)
        return hand_out(R"([{"id":"out","name":"Speakers","default":false},{"id":"out2","name":"Headset","default":true}])");
    if (!outputs && m->no_default_input) return hand_out(R"([{"id":"mic","name":"Microphone","default":false}])");
    return hand_out(outputs ? m->outputs : m->inputs);
}

// The console window closed: Windows calls the handler on a thread of its own
// and ends the process once the handler returns.
void close_console() {
    m->closer = std::thread([] {
        // Windows' limit runs on the real clock.
        const double started = monotonic_seconds();
        m->console->handle(kCtrlCloseEvent);
        m->handler_seconds = monotonic_seconds() - started;
        const bool empty = !std::filesystem::exists(m->folder) || std::filesystem::is_empty(m->folder);
        m->left_at_return = {m->volume, m->ducks.size(), m->child, m->ducker_running, empty};
    });
    // The event comes while ka_duck runs: it returns once the handler has asked the check to stop.
    for (const double until = monotonic_seconds() + 1; !m->console->flag().load() && monotonic_seconds() < until;)
        std::this_thread::yield();
}
char* apps() noexcept {
    if (m->ducker_running && m->stop_on_ducker) {
        *m->stop = true;
        m->stop_on_ducker = false;
    } else if (m->ducker_running) {
        if (m->volume > 0.255f) m->volume = 0.25f;  // never raises
    }
    if (!m->child || m->own_sessions_only) return hand_out("[]");
    char volume[32];
    std::snprintf(volume, sizeof volume, "%.6g", m->volume);
    return hand_out("[{\"root_pid\":4242,\"exe\":\"kelo-audio.exe\",\"name\":\"kelo-audio\",\"sessions\":[{\"session_id\":\"" +
                    kSession + "\",\"pid\":4242,\"display_name\":\"\",\"active\":true,\"volume\":" + volume +
                    ",\"muted\":false}]}]");
}
DuckHandle* duck(uint32_t pid, float level, const char* path) noexcept {
    DuckHandle* h = new_handle<DuckHandle>();
    m->ducks.insert(h);
    m->duck_path = path;
    if (pid == m->child) {
        m->saved = m->volume;
        if (m->volume > level + 0.005f) m->volume = level;  // never raises, as the library
        write_state(path);
    }
    if (m->stop_on_duck) *m->stop = true;
    if (m->close_on_duck) close_console();
    if (m->on_duck) m->on_duck();
    return h;
}
// The library's passes while it ducks: the second session comes down once its time is up.
void lower_second_session() {
    if (m->second.pid && !m->ducks.empty() && now() >= m->second.opened + m->second_lowered_after &&
        m->second.volume > 0.255f)
        m->second.volume = 0.25f;
}
void unduck(DuckHandle* h) noexcept {
    lower_second_session();
    EXPECT_EQ(m->ducks.erase(h), 1u);
    if (m->second.pid) m->second.volume = 1.0f;  // given back as every session it lowered
    if (m->saved >= 0) m->volume = m->saved;
    std::filesystem::remove(m->duck_path);
}
void recover(const char* path) noexcept {
    std::ifstream file(path);
    if (!file) return;
    std::string text((std::istreambuf_iterator<char>(file)), {});
    file.close();
    const auto entries = parse_state_file(text);
    if (entries && entries->count(kSession)) m->volume = entries->at(kSession);
    if (m->ducker_running && m->volume > 0.255f) m->volume = 0.25f;  // its next pass lowers the session again
    std::filesystem::remove(path);
}

KaApi machine_api() {
    return KaApi{open_capture, open_render, open_app, read, write, queued, clear, close, error, free_text,
                 devices,      apps,        duck,     unduck, recover};
}

class FakeHost : public CheckHost {
public:
    explicit FakeHost(std::filesystem::path folder) : folder_(std::move(folder)) {}
    Result<uint32_t> start_child(const std::vector<std::string>& args, bool own_tree) override {
        if (args.at(0) == "tone" && output_gone()) {
            // It fails to open the output and ends at once.
            said_[4444] = "kelo-audio: dispositivo removido: Windows returned an error: Element not found. (0x80070490)\n";
            gone_children_.insert(4444);
            return 4444u;
        }
        if (args.at(0) == "tone") {
            EXPECT_TRUE(own_tree) << "the playing child must not be below the checker";
            m->child = 4242;
            said_[4242] = "playing 120.00 s of a 660.0 Hz tone\n";
            return 4242u;
        }
        EXPECT_EQ(args.at(0), "duck");
        EXPECT_EQ(args.at(1), "4242");
        const auto state = std::find(args.begin(), args.end(), "--state");
        EXPECT_NE(state, args.end());
        m->saved = m->volume;
        if (!m->stop_on_ducker && m->volume > 0.255f) m->volume = 0.25f;
        m->ducker_running = true;
        write_state(*(state + 1));
        said_[4343] = "ducking process 4242 to 0.25\n";
        return 4343u;
    }
    Result<uint32_t> start_below_child(uint32_t parent_pid, const std::vector<std::string>& args) override {
        EXPECT_EQ(parent_pid, 4242u) << "the second child runs below the playing one";
        EXPECT_EQ(args.at(0), "tone");
        EXPECT_FALSE(m->ducks.empty()) << "the second stream opens while the child is ducked";
        if (!m->second_refused.empty()) return failure(m->second_refused);
        if (m->second_ends_at_once) {
            said_[4545] = "kelo-audio: ka_open_render: dispositivo removido\n";
            gone_children_.insert(4545);
            return 4545u;
        }
        m->second = {4545, now() + 0.03, 1.0f, std::nullopt};
        char line[96];
        std::snprintf(line, sizeof line, "playing 120.00 s of a 660.0 Hz tone on endpoint out (stream open at %.3f s)\n",
                      m->second.opened);
        said_[4545] = line;
        return 4545u;
    }
    std::optional<double> session_volume(const std::string& id, uint32_t pid) override {
        EXPECT_EQ(id, "out");
        if (pid == m->child && m->child) return m->volume;
        if (pid != m->second.pid || !m->second.pid || now() < m->second.opened + m->second_shows_after) return std::nullopt;
        lower_second_session();
        return m->second.volume;
    }
    bool running(uint32_t pid) override { return said_.count(pid) && !ended(pid) && !gone_children_.count(pid); }
    std::string output_of(uint32_t pid) override { return said_[pid]; }
    bool kill(uint32_t pid) override {
        if (ended(pid) || gone_children_.count(pid)) return true;
        m->killed.push_back(pid);
        if (pid == 4242) m->child = 0;
        if (pid == 4343) m->ducker_running = false;  // as a crash: it restores nothing
        if (pid == 4545) {
            m->second.volume_at_end = m->second.volume;
            m->second.pid = 0;
        }
        return true;
    }
    Result<std::string> temp_folder() override {
        std::filesystem::create_directories(folder_);
        return folder_.string();
    }
    std::optional<std::string> session_list_refusal(const std::string&) override { return std::nullopt; }
    bool set_session_volume(const std::string& id, uint32_t pid, float volume) override {
        EXPECT_EQ(id, "out");
        if (pid != m->child || !m->session_settable) return false;
        m->volume = volume;
        m->volumes_set.push_back(volume);
        return true;
    }
    SystemFacts system() override { return m->system; }
    EndpointFacts endpoint_facts(const std::string& id) override { return m->facts[id]; }
    BinaryVersions versions() override { return m->versions; }
    std::optional<char> key(double) override {
        ++m->keys_asked;
        if (m->ctrl_c_at_question) {
            *m->stop = true;
            return std::nullopt;
        }
        // What was typed before comes first, as from a console's input buffer.
        if (!m->typed_ahead.empty()) {
            const char typed = m->typed_ahead.front();
            m->typed_ahead.erase(0, 1);
            return typed;
        }
        const std::string prompt = last_prompt();
        const bool switching = at_switch_prompt();
        const bool speaking = prompt.find("speak into the microphone") != std::string::npos;
        std::string& keys = switching ? m->keys_at_switch : speaking ? m->keys_at_speech : m->keys;
        if (keys.empty()) return switching ? std::nullopt : std::optional<char>('\0');
        const char pressed = keys.front();
        keys.erase(0, 1);
        if (speaking && pressed == '\r') m->speaking_from = now();
        return pressed;
    }
    void discard_typed_keys() override {
        ++m->discards;
        m->typed_ahead.clear();
    }
    std::optional<double> master_volume(const std::string& id) override {
        EXPECT_EQ(id, "out");
        return m->master_volume;
    }

private:
    bool ended(uint32_t pid) const { return std::find(m->killed.begin(), m->killed.end(), pid) != m->killed.end(); }
    std::filesystem::path folder_;
    std::map<uint32_t, std::string> said_;
    std::set<uint32_t> gone_children_;
};

class Out : public ConsoleOut {
public:
    void write(std::string_view text) override { text_ += text; }
    bool is_terminal() const override { return false; }
    std::string text_;
};

class CheckOnAWorkingPc : public ::testing::Test {
protected:
    void SetUp() override {
        machine_ = std::make_unique<Machine>();
        m = machine_.get();
        m->stop = &stop_;
        dir_ = test_folder("kelo_check_");
        m->folder = dir_;
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override {
        EXPECT_TRUE(m->captures.empty() && m->renders.empty()) << "a stream was left open";
        EXPECT_TRUE(m->ducks.empty()) << "a ducking handle was left";
        EXPECT_EQ(m->texts_out, 0) << "a text was not given back with ka_free";
        EXPECT_EQ(m->child, 0u) << "the playing child was left running";
        EXPECT_FALSE(m->ducker_running) << "the ducking child was left running";
        EXPECT_EQ(m->second.pid, 0u) << "the second child was left running";
        EXPECT_FLOAT_EQ(m->volume, m->original_volume) << "the child's volume was left changed";
        EXPECT_TRUE(!std::filesystem::exists(dir_) || std::filesystem::is_empty(dir_)) << "a state file was left";
        std::filesystem::remove_all(dir_);
    }
    int run(const std::vector<std::string>& args, const std::atomic<bool>* stop = nullptr) {
        auto command = parse_arguments(args);
        EXPECT_TRUE(command.has_value());
        FakeHost host(dir_);
        m->err_text = &err_.text_;
        ToolContext context{.api = machine_api(), .out = out_, .err = err_, .stop = stop ? *stop : stop_, .clock = m->clock};
        context.check_host = &host;
        context.system = &system_;
        return run_command(*command, context);
    }
    // The rows of a --json run by step.
    std::map<int, nlohmann::json> rows_by_step() {
        std::map<int, nlohmann::json> rows;
        auto json = parse_json(out_.text_);
        EXPECT_TRUE(json && json->is_array()) << out_.text_;
        if (json && json->is_array())
            for (const auto& row : *json)
                if (const auto step = json_number(row.value("step", nlohmann::json()))) rows[int(*step)] = row;
        return rows;
    }
    std::unique_ptr<Machine> machine_;
    FakeSystem system_{{4242}};
    Out out_, err_;
    std::atomic<bool> stop_{false};
    std::filesystem::path dir_;
};

// A number among a row's values; NaN when it has none of that name.
double value_of(const nlohmann::json& values, const char* name) {
    const nlohmann::json* value = json_member(values, name);
    return value ? json_number(*value).value_or(NAN) : NAN;
}

// A text of a row; "(none)" when it has none of that name.
std::string text_of(const nlohmann::json& row, const char* name) {
    const nlohmann::json* value = json_member(row, name);
    return value && value->is_string() ? value->get<std::string>() : "(none)";
}

std::string trace(const nlohmann::json& row) {
    return text_of(row, "name") + ": " + text_of(row, "figures") + " / " + text_of(row, "error") + text_of(row, "reason");
}

TEST_F(CheckOnAWorkingPc, EveryRowPasses) {
    EXPECT_EQ(run({"check", "--json", "--strict"}), 0) << out_.text_ << err_.text_;
    EXPECT_EQ(err_.text_, "");
    auto parsed = parse_json(out_.text_);
    ASSERT_TRUE(parsed && parsed->is_array()) << out_.text_;
    const auto& rows = *parsed;
    ASSERT_EQ(rows.size(), 13u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row["name"].get<std::string>() + ": " + row["figures"].get<std::string>() + " / " +
                     row["error"].get<std::string>() + row["reason"].get<std::string>());
        // Without --interactive the rows a person is needed for: the default change and the three by ear.
        const bool needs_person = row["step"] == 9 || row["step"] >= 10;
        EXPECT_EQ(row["status"], needs_person ? "SKIPPED" : "PASS");
        if (needs_person) {
            EXPECT_TRUE(row["reason"].get<std::string>().starts_with("needs --interactive: "));
            EXPECT_EQ(row["error"], "") << "nothing went wrong in a row that was not tried";
        }
    }
    const auto& round_trip = rows[1]["values"];
    EXPECT_NEAR(round_trip["delay_ms"].get<double>(), 40, 10);
    EXPECT_NEAR(round_trip["frequency_error_hz"].get<double>(), 0, 0.5);
    EXPECT_EQ(rows[1]["figures"].get<std::string>().rfind("loopback of Speakers; ", 0), 0u);
    EXPECT_GT(rows[4]["values"]["isolation_db"].get<double>(), 100);
    EXPECT_NEAR(rows[5]["values"]["volume"].get<double>(), 0.8, 1e-6);
    EXPECT_NEAR(rows[6]["values"]["volume_lowered"].get<double>(), 0.25, 1e-6);
    EXPECT_NEAR(rows[6]["values"]["second_session_above_level_ms"].get<double>(), 450, 6);
    EXPECT_NEAR(rows[7]["values"]["volume_after"].get<double>(), 0.8, 1e-6);
    EXPECT_EQ(m->killed, (std::vector<uint32_t>{4545, 4343, 4242}))
        << "the second child is ended in step 7, the ducking child killed in step 8, the player ended at the end";
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(value_of(rows[i], "step"), i + 1) << "in step order";
    // What it ran on, and the output's volume as a figure.
    const auto& endpoints = rows[0]["values"];
    EXPECT_EQ(value_of(endpoints, "windows_build"), 22631);
    EXPECT_EQ(endpoints["wine"], false);
    EXPECT_EQ(text_of(rows[0], "figures").rfind("Windows 10.0.22631; outputs: ", 0), 0u);
    EXPECT_EQ(value_of(round_trip, "master_volume"), 1.0);
    const nlohmann::json* over_noise = json_member(round_trip, "over_noise_db");
    ASSERT_TRUE(over_noise);
    EXPECT_GT(over_noise->is_null() ? INFINITY : json_number(*over_noise).value_or(NAN), 20);
}

// Step 7 sets the child's session to 0.8 through the check's own calls, so the
// row shows a lowering even where the child started quieter than the level,
// and gives the child its own volume back afterwards.
TEST_F(CheckOnAWorkingPc, DuckingStartsFromAKnownVolumeAndShowsTheLowering) {
    m->volume = m->original_volume = 0.2f;
    EXPECT_EQ(run({"check", "--json", "--strict"}), 0) << out_.text_;
    auto rows = rows_by_step();
    const nlohmann::json& ducking = rows[7];
    EXPECT_EQ(text_of(ducking, "status"), "PASS") << trace(ducking);
    const nlohmann::json values = ducking.value("values", nlohmann::json::object());
    EXPECT_NEAR(value_of(values, "volume_before"), 0.8, 1e-6);
    EXPECT_NEAR(value_of(values, "volume_lowered"), 0.25, 1e-6);
    EXPECT_NEAR(value_of(values, "volume_after"), 0.8, 1e-6);
    EXPECT_EQ(m->volumes_set, (std::vector<float>{0.8f, 0.2f}));
    EXPECT_EQ(text_of(rows[8], "status"), "PASS") << trace(rows[8]);
}

// Where the check cannot set the session first, a session quieter than the
// level is judged by the rule that ducking never raises.
TEST_F(CheckOnAWorkingPc, ASessionQuieterThanTheLevelIsLeftAlone) {
    m->session_settable = false;
    m->volume = m->original_volume = 0.1f;
    EXPECT_EQ(run({"check", "--json", "--strict"}), 0) << out_.text_;
    auto rows = rows_by_step();
    const nlohmann::json& ducking = rows[7];
    EXPECT_EQ(text_of(ducking, "status"), "PASS") << trace(ducking);
    const std::string figures = text_of(ducking, "figures");
    EXPECT_NE(figures.find("could not set the child's session to 0.80 first"), std::string::npos) << figures;
    EXPECT_NE(figures.find("volume 0.10 -> 0.10"), std::string::npos) << figures;
    EXPECT_NE(figures.find("quieter than the level 0.25: left alone"), std::string::npos) << figures;
    // A session that the library would lower all the same fails the row.
    CheckRow raised;
    judge_duck(raised, {.before = 0.1, .lowered = 0.25, .saved = {0.1, ""}, .after = 0.1, .file_removed = true}, "ka_unduck");
    EXPECT_EQ(raised.status, RowStatus::Fail);
    EXPECT_NE(raised.error.find("a session quieter than the level was changed"), std::string::npos) << raised.error;
}

// Step 7 also starts a second child below the ducked one, whose new session
// the library must lower too: how long it stayed above the level is the
// row's figure, counted from when that child's stream opened; one never
// lowered within 2 s fails the row, with the time watched shown.
TEST_F(CheckOnAWorkingPc, ASecondSessionOpenedWhileDuckedIsTimed) {
    struct Case {
        const char* what;
        double shows_after, lowered_after;
        std::string refused;
        bool ends_at_once;
        const char* status;
        double ms_low, ms_high;  // second_session_above_level_ms; NaN: none
        const char* text;        // in the figures of a PASS, the error of a FAIL
    } cases[] = {
        {"lowered as Windows reports it", 0, 0.004, "", false, "PASS", 4, 10,
         "a second session opened while ducked stayed above the level "},
        {"lowered on the next pass", 0, 0.45, "", false, "PASS", 450, 456,
         "a second session opened while ducked stayed above the level 45"},
        {"listed late: counted from its stream's start", 0.04, 0.1, "", false, "PASS", 100, 106,
         "a second session opened while ducked stayed above the level 10"},
        {"lowered just within the limit", 0, 1.99, "", false, "PASS", 1990, 1996, "stayed above the level 199"},
        {"never lowered", 0, INFINITY, "", false, "FAIL", 2000, 2006,
         "a second session of the ducked application was not lowered to 0.25 within 2000 ms"},
        {"lowered after the limit", 0, 2.5, "", false, "FAIL", 2000, 2006,
         "a second session of the ducked application was not lowered to 0.25 within 2000 ms"},
        {"its start refused", 0, 0.1, "CreateProcessW: Windows returned an error: Access is denied. (0x80070005)", false,
         "FAIL", NAN, NAN,
         "second session: the second child did not start: CreateProcessW: Windows returned an error: Access is denied. "
         "(0x80070005)"},
        {"it ends at once", 0, 0.1, "", true, "FAIL", NAN, NAN,
         "second session: the second child ended early; it printed: kelo-audio: ka_open_render: dispositivo removido"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        m->second_shows_after = c.shows_after;
        m->second_lowered_after = c.lowered_after;
        m->second_refused = c.refused;
        m->second_ends_at_once = c.ends_at_once;
        out_.text_.clear();
        const bool passes = c.status == std::string("PASS");
        EXPECT_EQ(run({"check", "--json"}), passes ? 0 : 1) << out_.text_;
        auto rows = rows_by_step();
        const nlohmann::json& ducking = rows[7];
        EXPECT_EQ(text_of(ducking, "status"), c.status) << trace(ducking);
        EXPECT_NE(text_of(ducking, passes ? "figures" : "error").find(c.text), std::string::npos) << trace(ducking);
        const nlohmann::json values = ducking.value("values", nlohmann::json::object());
        // The child's own ducking is judged as before.
        EXPECT_NEAR(value_of(values, "volume_lowered"), 0.25, 1e-6);
        EXPECT_NEAR(value_of(values, "volume_after"), 0.8, 1e-6);
        const double ms = value_of(values, "second_session_above_level_ms");
        if (std::isnan(c.ms_low)) {
            EXPECT_TRUE(std::isnan(ms)) << ms;
        } else {
            EXPECT_GE(ms, c.ms_low);
            EXPECT_LE(ms, c.ms_high);
            EXPECT_EQ(values.value("second_session_lowered", nlohmann::json()), passes) << "a flag, as a JSON boolean";
            ASSERT_TRUE(m->second.volume_at_end.has_value()) << "the second child was not ended";
            EXPECT_FLOAT_EQ(*m->second.volume_at_end, 1.0f) << "ended before ka_unduck gave its session back";
        }
        // The next step finds nothing of it.
        EXPECT_EQ(text_of(rows[8], "status"), "PASS") << trace(rows[8]);
        TearDown();
    }
}

TEST_F(CheckOnAWorkingPc, LoopbackThatFollowsALowMasterVolumePassesWithANote) {
    m->master_volume = 0.2;
    m->loopback_gain = 0.01f;  // -40 dB
    EXPECT_EQ(run({"check", "--json", "--strict"}), 0) << out_.text_;
    auto rows = rows_by_step();
    const nlohmann::json& round_trip = rows[2];
    EXPECT_EQ(text_of(round_trip, "status"), "PASS") << trace(round_trip);
    const std::string figures = text_of(round_trip, "figures");
    EXPECT_NE(figures.find("level -52.0 dBFS (played -12.0)"), std::string::npos) << figures;
    EXPECT_NE(figures.find("master volume 20 %"), std::string::npos) << figures;
    EXPECT_NE(figures.find("; note: 40 dB below what was played"), std::string::npos) << figures;
    if (const nlohmann::json* values = json_member(round_trip, "values")) EXPECT_EQ(value_of(*values, "master_volume"), 0.2);
    else ADD_FAILURE() << "no values";
}

TEST_F(CheckOnAWorkingPc, FirstLineNamesTheSystemAndTheMicrophoneRunsLast) {
    m->system = {6, 1, 7601, "8.0"};
    EXPECT_EQ(run({"check"}), 0) << out_.text_;
    EXPECT_EQ(out_.text_.substr(0, out_.text_.find('\n')),
              "kelo-audio check: every capability of kelo_audio.dll on this machine (Wine 8.0, reporting Windows 6.1.7601; "
              "kelo-audio 1.0.0-beta+1a2b3c4, kelo_audio.dll 1.0.0-beta+5d6e7f8.dirty)");
    std::vector<int> order;
    for (size_t at = 0; (at = out_.text_.find('\n', at)) != std::string::npos; ++at)
        if (at + 2 < out_.text_.size() && out_.text_[at + 1] == ' ' && std::isdigit(static_cast<unsigned char>(out_.text_[at + 2])))
            order.push_back(out_.text_[at + 2] - '0');
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 5, 6, 7, 8, 9, 4})) << out_.text_;
    // The questions by ear come where the ear can tell: after the tone, after the ducking, at the end.
    std::vector<int> all;
    std::istringstream lines(out_.text_);
    for (std::string line; std::getline(lines, line);) {
        int number = 0;
        if (line.find(" passed, ") == std::string::npos && std::sscanf(line.c_str(), "%d", &number) == 1)
            all.push_back(number);
    }
    EXPECT_EQ(all, (std::vector<int>{1, 2, 10, 3, 5, 6, 7, 8, 11, 9, 4, 13, 12})) << out_.text_;
}

// A Bluetooth headset: opening its microphone takes its stereo output away for 3 s.
TEST_F(CheckOnAWorkingPc, OutputGoneForSecondsAfterTheMicrophoneOpensBreaksNoStep) {
    m->gone_after_microphone = 3;
    EXPECT_EQ(run({"check", "--json", "--strict"}), 0) << out_.text_;
    for (const auto& [step, row] : rows_by_step()) {
        SCOPED_TRACE(trace(row));
        EXPECT_EQ(text_of(row, "status"), step == 9 || step >= 10 ? "SKIPPED" : "PASS");
    }
    EXPECT_LT(m->gone_from, INFINITY) << "the microphone was opened";
}

TEST_F(CheckOnAWorkingPc, AStepWhoseOutputIsGoneSaysSo) {
    m->gone_after_loopback_closes = 2;  // gone after step 3, for good
    EXPECT_EQ(run({"check", "--json"}), 0) << out_.text_;
    auto rows = rows_by_step();
    EXPECT_EQ(text_of(rows[3], "status"), "PASS") << trace(rows[3]);
    EXPECT_EQ(text_of(rows[5], "status"), "SKIPPED") << trace(rows[5]);
    EXPECT_EQ(text_of(rows[5], "reason"),
              "the output disappeared: Bluetooth headsets switch profile when their microphone opens");
    for (const int step : {6, 7, 8}) EXPECT_EQ(text_of(rows[step], "status"), "SKIPPED") << trace(rows[step]);
    EXPECT_EQ(text_of(rows[4], "status"), "PASS") << trace(rows[4]);
}

TEST_F(CheckOnAWorkingPc, RefusalsOfARealPc) {
    const SystemFacts windows_10_1809{10, 0, 17763, ""}, windows_11{10, 0, 22631, ""}, wine{6, 1, 7601, "8.0"};
    const auto refused = [](const char* what, const char* code) {
        return std::string(what) + ": Windows returned an error: Some message. (" + code + ")";
    };
    struct Case {
        const char* what;
        const char* call;  // the one refused: "loopback", "microphone", "app"
        std::string text;
        SystemFacts system;
        std::map<int, const char*> statuses;
        int error_step;
        const char* error_part;  // in the error of error_step
        int exit_status;
        bool no_default_input = false;
    } cases[] = {
        {"loopback E_INVALIDARG on Windows 11", "loopback", refused("cliente de captura", "0x80070057"), windows_11,
         {{2, "FAIL"}, {3, "FAIL"}}, 3, "(0x80070057)", 1},
        {"loopback refused outright by Wine", "loopback", refused("cliente de captura", "0x88890003"), wine,
         {{3, "UNAVAILABLE"}, {2, "UNAVAILABLE"}}, 3, "Wine refuses loopback capture: ka_open_capture (loopback): ", 0},
        {"microphone access off", "microphone", refused("abrir entrada", "0x80070005"), windows_11, {{4, "UNAVAILABLE"}}, 4,
         "\"Let desktop apps access your microphone\"", 0},
        {"no input is the default", "none", "", windows_11, {{4, "UNAVAILABLE"}}, 4, "no microphone", 0, true},
        {"process loopback before build 19041", "app", refused("captura por aplicativo", "0x80070002"), windows_10_1809,
         {{5, "UNAVAILABLE"}, {6, "PASS"}}, 5, "needs Windows 10 version 2004 (build 19041) or later: ka_open_app: ", 0},
        {"process loopback missing on Windows 11", "app", refused("captura por aplicativo", "0x80070002"), windows_11,
         {{5, "FAIL"}}, 5, "(0x80070002)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        m->refused[c.call] = c.text;
        m->system = c.system;
        m->no_default_input = c.no_default_input;
        out_.text_.clear();
        EXPECT_EQ(run({"check", "--json"}), c.exit_status);
        auto rows = rows_by_step();
        for (const auto& [step, status] : c.statuses) EXPECT_EQ(text_of(rows[step], "status"), status) << trace(rows[step]);
        const nlohmann::json& first = rows[c.error_step];
        EXPECT_NE(text_of(first, "error").find(c.error_part), std::string::npos) << trace(first);
        EXPECT_TRUE(text_of(first, "error").ends_with(c.text)) << "the library's text, Windows' code last";
        TearDown();
    }
}

// Step 1 says what kind of output and input it checks, from the check's own
// reads; whatever cannot be read is unknown and fails nothing.
TEST_F(CheckOnAWorkingPc, EndpointsSayWhatKindTheyAre) {
    const EndpointFacts unreadable{};
    struct Case {
        const char* what;
        EndpointFacts output, input;
        std::string output_text, input_text;  // in step 1's figures
        std::map<std::string, nlohmann::json> values;
    } cases[] = {
        {"a Bluetooth headset with its hands-free input",
         {.form_factor = 5, .enumerator = "BTHENUM", .mix = MixFormat{48000, 2, 32, true}, .volume = 0.6, .muted = false},
         {.form_factor = 5, .enumerator = "BTHHFENUM", .mix = MixFormat{16000, 1, 32, true}, .volume = 1.0, .muted = true},
         "output Speakers: headset, Bluetooth, 48000 Hz 2 ch 32-bit float, enhancements unknown, volume 60 %, not muted",
         "input Microphone: headset, Bluetooth (hands-free profile), 16000 Hz 1 ch 32-bit float, enhancements unknown, "
         "volume 100 %, muted",
         {{"output_bus", "Bluetooth"}, {"output_hands_free", false}, {"input_hands_free", true}, {"input_sample_rate", 16000},
          {"input_channels", 1}, {"input_muted", true}, {"output_enumerator", "BTHENUM"}, {"output_form_factor", "headset"}}},
        {"an HDMI output with a 6-channel mix",
         {.form_factor = 9, .enumerator = "HDAUDIO", .mix = MixFormat{48000, 6, 16, false}, .enhancements_off = true,
          .volume = 1.0, .muted = false},
         {.form_factor = 4, .enumerator = "USB", .mix = MixFormat{44100, 2, 16, false}, .enhancements_off = false,
          .volume = 0.25, .muted = false},
         "output Speakers: HDMI or DisplayPort, HD Audio, 48000 Hz 6 ch 16-bit integer, enhancements off, volume 100 %, "
         "not muted",
         "input Microphone: microphone, USB, 44100 Hz 2 ch 16-bit integer, enhancements on, volume 25 %, not muted",
         {{"output_channels", 6}, {"output_sample_format", "integer"}, {"output_enhancements_off", true},
          {"input_bus", "USB"}, {"input_enhancements_off", false}, {"output_form_factor", "HDMI or DisplayPort"}}},
        {"properties that cannot be read", unreadable, unreadable,
         "output Speakers: unknown, bus unknown, mix format unknown, enhancements unknown, volume unknown, mute unknown",
         "input Microphone: unknown, bus unknown, mix format unknown, enhancements unknown, volume unknown, mute unknown",
         {{"output_form_factor", nullptr}, {"output_bus", nullptr}, {"output_sample_rate", nullptr},
          {"input_volume", nullptr}, {"input_muted", nullptr}, {"input_hands_free", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        m->facts = {{"out", c.output}, {"mic", c.input}};
        out_.text_.clear();
        EXPECT_EQ(run({"check", "--json", "--strict"}), 0) << out_.text_;
        auto rows = rows_by_step();
        EXPECT_EQ(text_of(rows[1], "status"), "PASS") << trace(rows[1]);
        const std::string figures = text_of(rows[1], "figures");
        EXPECT_NE(figures.find(c.output_text), std::string::npos) << figures;
        EXPECT_NE(figures.find(c.input_text), std::string::npos) << figures;
        const nlohmann::json values = rows[1].value("values", nlohmann::json::object());
        for (const auto& [name, value] : c.values) EXPECT_EQ(values.value(name, nlohmann::json("(absent)")), value) << name;
        TearDown();
    }
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// --report FOLDER: the console's text, the rows with what they ran on, and
// the recordings, in one folder to send back.
TEST_F(CheckOnAWorkingPc, AReportFolderHoldsTheTextTheRowsAndTheRecordings) {
    const auto report = test_folder("kelo_report_") / "report";
    std::filesystem::remove_all(report.parent_path());
    EXPECT_EQ(run({"check", "--report", report.string()}), 0) << out_.text_ << err_.text_;
    EXPECT_EQ(file_text(report / "check.txt"), out_.text_) << "check.txt is what the console showed";
    auto json = parse_json(file_text(report / "check.json"));
    ASSERT_TRUE(json && json->is_object()) << file_text(report / "check.json");
    EXPECT_EQ(json->value("system", ""), "Windows 10.0.22631");
    // Each file's own: the fixture gives the two different builds.
    EXPECT_EQ((*json)["versions"]["kelo-audio.exe"], "1.0.0-beta+1a2b3c4");
    EXPECT_EQ((*json)["versions"]["kelo_audio.dll"], "1.0.0-beta+5d6e7f8.dirty");
    EXPECT_EQ((*json)["builds"]["kelo-audio.exe"], "1a2b3c4");
    EXPECT_EQ((*json)["builds"]["kelo_audio.dll"], "5d6e7f8.dirty");
    EXPECT_EQ((*json)["stopped"], false);
    // The same rows as --json prints.
    const std::string report_rows = (*json)["rows"].dump();
    TearDown();
    SetUp();
    out_.text_.clear();
    EXPECT_EQ(run({"check", "--json"}), 0);
    auto printed = parse_json(out_.text_);
    ASSERT_TRUE(printed);
    EXPECT_EQ(report_rows, printed->dump());
    for (const char* wav : {"round-trip.wav", "silent-loopback.wav", "app-capture.wav", "microphone.wav"})
        EXPECT_TRUE(read_wav_file(report / "wavs" / wav).has_value()) << wav;
    std::filesystem::remove_all(report.parent_path());
}

TEST_F(CheckOnAWorkingPc, AReportFolderThatHoldsFilesIsRefused) {
    const auto report = test_folder("kelo_report_");
    std::filesystem::remove_all(report);
    std::filesystem::create_directories(report);
    std::ofstream(report / "check.txt") << "an earlier report";
    EXPECT_EQ(run({"check", "--report", report.string()}), kExitUsage);
    EXPECT_EQ(out_.text_, "");
    EXPECT_NE(err_.text_.find("is not empty"), std::string::npos) << err_.text_;
    EXPECT_EQ(file_text(report / "check.txt"), "an earlier report");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(report), {}), 1) << "nothing was added";
    EXPECT_TRUE(m->killed.empty() && m->captures.empty()) << "nothing was tried";
    std::filesystem::remove_all(report);
}

// What a person typed while a step ran (a y pressed during the wait for the
// switch) answers no question: each question starts from an empty console
// input. A fake console: the keys wait in its buffer until read or discarded.
TEST_F(CheckOnAWorkingPc, KeysTypedBeforeAQuestionAnswerNothing) {
    struct Case {
        const char* what;
        std::string typed_ahead, typed_at_switch;
    } cases[] = {
        {"an n typed while step 2 played", "n", ""},
        {"a y typed while step 9 waited for the switch", "", "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        m->typed_ahead = c.typed_ahead;
        m->typed_at_switch = c.typed_at_switch;
        m->switch_after = 5;
        m->keys = "yyn";  // at the questions: tone in both ears, child back as loud, nothing plays on
        out_.text_.clear();
        err_.text_.clear();
        EXPECT_EQ(run({"check", "--json", "--interactive"}), 0) << out_.text_ << err_.text_;
        auto rows = rows_by_step();
        for (const int step : {10, 11, 12, 9}) EXPECT_EQ(text_of(rows[step], "status"), "PASS") << trace(rows[step]);
        EXPECT_EQ(err_.text_.find("(y or n, Enter to skip) y\ny\n"), std::string::npos) << "no early key shown as an answer";
        EXPECT_GE(m->discards, 4) << "before each of the three questions and the switch";
        TearDown();
    }
}

// A report or --keep folder that cannot take the files is refused with exit
// status 2 before step 1, so that nobody spends the steps' time on a check
// whose results cannot be kept; nothing already there is overwritten.
TEST_F(CheckOnAWorkingPc, FoldersThatCannotTakeTheFilesAreRefusedBeforeStep1) {
    const auto base = test_folder("kelo_folders_");
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::function<void()> prepare;
        const char* said;  // in the error text
    } cases[] = {
        {"an empty report folder that cannot be written", {"--report", (base / "report").string()},
         [&] {
             std::filesystem::create_directories(base / "report");
             system_.read_only.insert((base / "report").string());
         },
         "Access is denied"},
        {"a missing report folder in one that cannot be written", {"--report", (base / "locked" / "report").string()},
         [&] {
             std::filesystem::create_directories(base / "locked");
             system_.read_only.insert((base / "locked").string());
         },
         "Access is denied"},
        {"a --keep folder that cannot be written", {"--keep", (base / "wavs").string()},
         [&] {
             std::filesystem::create_directories(base / "wavs");
             system_.read_only.insert((base / "wavs").string());
         },
         "Access is denied"},
        {"--keep naming a file", {"--keep", (base / "a-file").string()},
         [&] { std::ofstream(base / "a-file") << "mine"; }, "is a file"},
        {"--keep on a folder that holds a recording", {"--keep", (base / "wavs").string()},
         [&] {
             std::filesystem::create_directories(base / "wavs");
             std::ofstream(base / "wavs" / "microphone.wav") << "an earlier recording";
         },
         "is not empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::filesystem::remove_all(base);
        std::filesystem::create_directories(base);
        system_.read_only.clear();
        c.prepare();
        out_.text_.clear();
        err_.text_.clear();
        std::vector<std::string> args = {"check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(run(args), kExitUsage) << out_.text_;
        EXPECT_EQ(out_.text_, "") << "refused before the first line";
        EXPECT_NE(err_.text_.find(c.said), std::string::npos) << err_.text_;
        EXPECT_TRUE(m->captures.empty() && m->renders.empty() && m->killed.empty() && m->written == 0) << "nothing was tried";
        if (std::filesystem::exists(base / "wavs" / "microphone.wav")) {
            std::ifstream kept(base / "wavs" / "microphone.wav");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "an earlier recording");
        }
        if (std::filesystem::exists(base / "a-file")) {
            std::ifstream kept(base / "a-file");
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "mine");
        }
        TearDown();
    }
    std::filesystem::remove_all(base);
}

// A report that still cannot be written at the end (its folder replaced by a
// file meanwhile) exits 1 with the reason, not 0.
TEST_F(CheckOnAWorkingPc, AReportThatCannotBeWrittenAtTheEndFailsTheCheck) {
    const auto report = test_folder("kelo_report_") / "report";
    std::filesystem::remove_all(report.parent_path());
    m->on_duck = [&] {
        std::filesystem::remove_all(report);
        std::ofstream(report) << "in the way";
    };
    EXPECT_EQ(run({"check", "--report", report.string()}), kExitFailed) << err_.text_;
    EXPECT_NE(out_.text_.find(" passed, 0 failed,"), std::string::npos) << "every row passed: the report is what failed";
    EXPECT_NE(err_.text_.find("kelo-audio: could not write " + (report / "check.json").string() + ": " + report.string() +
                              " is a file, not a folder"),
              std::string::npos)
        << err_.text_;
    std::filesystem::remove_all(report.parent_path());
}

// A silent microphone keeps pace as well as a working one: without
// --interactive its row says that nothing was heard; with --interactive the
// person speaks for 3 s, and a row of its own judges what arrived.
TEST_F(CheckOnAWorkingPc, ASilentMicrophoneIsSaidAndSpeechIsJudged) {
    run({"check", "--json"});
    auto rows = rows_by_step();
    EXPECT_EQ(text_of(rows[4], "status"), "PASS") << trace(rows[4]);
    EXPECT_NE(text_of(rows[4], "figures").find("; note: nothing was heard (peak -inf dBFS): a muted or dead input reads as "
                                               "silence; mute and input level: the headset's or keyboard's mute switch, "
                                               "the input's level and mute in Settings \u203a System \u203a Sound \u203a Input"),
              std::string::npos)
        << trace(rows[4]);
    EXPECT_EQ(text_of(rows[13], "status"), "SKIPPED");
    EXPECT_EQ(text_of(rows[13], "reason"), "needs --interactive: a person speaks into the microphone");
    TearDown();

    struct Case {
        const char* what;
        std::string keys;
        float speech, noise;
        const char* status;
        const char* text;  // in the figures of a PASS, the error of a FAIL, the reason of a SKIPPED
    } cases[] = {
        {"speech over a little noise", "\r", 0.3f, 0.001f, "PASS", "peak -10."},
        {"silence: a muted headset", "\r", 0, 0, "FAIL", "only silence arrived: check the headset's or keyboard's mute switch"},
        {"steady noise: a dead input's hiss", "\r", 0, 0.05f, "FAIL", "no speech stood out"},
        {"speech far too low: the input level near zero", "\r", 0.002f, 0.0002f, "FAIL", "no speech stood out"},
        {"n skips it", "n", 0.3f, 0, "SKIPPED", "speech into the microphone: not answered"},
        {"input that has ended", "", 0.3f, 0, "SKIPPED", "speech into the microphone: not answered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        m->keys_at_speech = c.keys;
        m->speech_amplitude = c.speech;
        m->mic_noise = c.noise;
        m->keys = "yyn";
        m->switch_after = 1;
        out_.text_.clear();
        err_.text_.clear();
        EXPECT_EQ(run({"check", "--json", "--interactive"}), c.status == std::string("FAIL") ? 1 : 0);
        rows = rows_by_step();
        const std::string status = c.status;
        EXPECT_EQ(text_of(rows[13], "status"), status) << trace(rows[13]);
        EXPECT_NE(text_of(rows[13], status == "PASS" ? "figures" : status == "FAIL" ? "error" : "reason").find(c.text),
                  std::string::npos)
            << trace(rows[13]);
        EXPECT_NE(err_.text_.find("check: press Enter, then speak into the microphone for 3 s"), std::string::npos) << err_.text_;
        if (status == "PASS") {
            const nlohmann::json values = rows[13].value("values", nlohmann::json::object());
            EXPECT_GT(value_of(values, "over_noise_db"), 15);
        }
        TearDown();
    }
}

// Step 9: the switch is timed from when the check sees it; Enter skips the
// step; after a PASS the person is reminded to set the default back.
TEST_F(CheckOnAWorkingPc, TheDefaultChangeIsTimedSkippedWithEnterAndUndone) {
    struct Case {
        const char* what;
        double switch_after;
        std::string keys_at_switch;
        const char* status;
        const char* text;  // the figures of a PASS, the reason of a SKIPPED, the error of a FAIL
        bool reminded;
    } cases[] = {
        {"switched after 5 s", 5, "", "PASS",
         "the stream ended 0.02 s after the switch with \"dispositivo padrão trocado\", as it should", true},
        {"Enter instead", INFINITY, "\r", "SKIPPED", "skipped with Enter", false},
        {"other keys first, then Enter", INFINITY, "xy\r", "SKIPPED", "skipped with Enter", false},
        {"no switch within 60 s", INFINITY, "", "FAIL", "the default output did not change within 60 s", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        m->switch_after = c.switch_after;
        m->keys_at_switch = c.keys_at_switch;
        m->keys = "yyn";
        out_.text_.clear();
        err_.text_.clear();
        const std::string status = c.status;
        EXPECT_EQ(run({"check", "--json", "--interactive"}), status == "FAIL" ? 1 : 0) << err_.text_;
        auto rows = rows_by_step();
        EXPECT_EQ(text_of(rows[9], "status"), status) << trace(rows[9]);
        EXPECT_EQ(text_of(rows[9], status == "PASS" ? "figures" : status == "SKIPPED" ? "reason" : "error"), c.text);
        EXPECT_NE(err_.text_.find("(waiting up to 60 s; Enter skips this step)"), std::string::npos) << err_.text_;
        EXPECT_EQ(err_.text_.find("check: set the default output back to Speakers in the system's sound settings\n") !=
                      std::string::npos,
                  c.reminded)
            << err_.text_;
        EXPECT_EQ(text_of(rows[12], "status"), "PASS") << "the switch's keys answer no question: " << trace(rows[12]);
        TearDown();
    }
}

// Where loopback is unavailable the ear is the only judge of the output:
// step 10 plays the tone itself and asks, in words for that case.
TEST_F(CheckOnAWorkingPc, WithoutLoopbackTheEarJudgesTheOutput) {
    m->system = {6, 1, 7601, "8.0"};
    m->refused["loopback"] = "cliente de captura: Windows returned an error: Some message. (0x88890003)";
    m->keys = "yyn";
    m->switch_after = 1;
    EXPECT_EQ(run({"check", "--json", "--interactive"}), 0) << out_.text_ << err_.text_;
    auto rows = rows_by_step();
    EXPECT_EQ(text_of(rows[2], "status"), "UNAVAILABLE") << trace(rows[2]);
    EXPECT_EQ(text_of(rows[10], "status"), "PASS") << trace(rows[10]);
    EXPECT_EQ(text_of(rows[10], "figures"),
              "Loopback is unavailable, so the check cannot hear it: did you hear the 1000 Hz tone just now in both ears "
              "(or both speakers)?: y");
    EXPECT_NE(err_.text_.find("a 1000 Hz tone plays now on Speakers"), std::string::npos) << err_.text_;
    EXPECT_GE(m->written, size_t(1.5 * 48000)) << "the tone was played for the question";
}

// An output id that is not listed is a bad argument: exit status 2, with the
// ids and names of the outputs there are, before anything is tried.
TEST_F(CheckOnAWorkingPc, AnUnknownOutputIdIsABadArgument) {
    EXPECT_EQ(run({"check", "--output", "nope"}), kExitUsage);
    EXPECT_EQ(out_.text_, "");
    EXPECT_EQ(err_.text_, "kelo-audio: no output has the id \"nope\"; the outputs are:\n  out  Speakers (default)\n"
                          "  out2  Headset\n");
    EXPECT_TRUE(m->captures.empty() && m->killed.empty() && m->written == 0) << "nothing was tried";
}

// With --strict the exit status is 1 although no row failed: the summary says why.
TEST_F(CheckOnAWorkingPc, TheStrictSummarySaysWhatFailedTheCheck) {
    m->system = {6, 1, 7601, "8.0"};
    m->refused["loopback"] = "cliente de captura: Windows returned an error: Some message. (0x88890003)";
    EXPECT_EQ(run({"check", "--strict"}), kExitFailed);
    const std::string last = out_.text_.substr(out_.text_.rfind('\n', out_.text_.size() - 2) + 1);
    EXPECT_EQ(last, "6 passed, 0 failed, 2 unavailable, 5 skipped; with --strict the unavailable rows fail the check\n")
        << out_.text_;
    TearDown();
    SetUp();
    m->system = {6, 1, 7601, "8.0"};
    m->refused["loopback"] = "cliente de captura: Windows returned an error: Some message. (0x88890003)";
    out_.text_.clear();
    EXPECT_EQ(run({"check"}), 0);
    EXPECT_TRUE(out_.text_.ends_with("6 passed, 0 failed, 2 unavailable, 5 skipped\n")) << out_.text_;
}

// check.json: the JSON types the values mean, the reason of a skipped row
// apart from errors, when the check ran, with what options, on which
// endpoints (ids beside names), and its exit status.
TEST_F(CheckOnAWorkingPc, TheReportSaysWhenWithWhatAndOnWhatItRan) {
    const auto report = test_folder("kelo_report_") / "report";
    std::filesystem::remove_all(report.parent_path());
    EXPECT_EQ(run({"check", "--strict", "--output", "out", "--report", report.string()}), 0) << err_.text_;
    auto json = parse_json(file_text(report / "check.json"));
    ASSERT_TRUE(json && json->is_object()) << file_text(report / "check.json");
    const std::regex utc(R"(^20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z$)");
    EXPECT_TRUE(std::regex_match((*json)["started"].get<std::string>(), utc)) << (*json)["started"];
    EXPECT_TRUE(std::regex_match((*json)["ended"].get<std::string>(), utc)) << (*json)["ended"];
    EXPECT_LE((*json)["started"].get<std::string>(), (*json)["ended"].get<std::string>());
    EXPECT_EQ((*json)["options"], nlohmann::json::parse(R"({"output":"out","keep":null,"report":")" + report.string() +
                                                         R"(","interactive":false,"strict":true,"json":false})"));
    EXPECT_EQ((*json)["endpoints"], nlohmann::json::parse(R"({"output":{"id":"out","name":"Speakers"},
                                                              "input":{"id":"mic","name":"Microphone"}})"));
    EXPECT_EQ((*json)["exit_status"], 0);
    const auto& rows = (*json)["rows"];
    const auto& endpoints = rows[0]["values"];
    for (const char* count : {"windows_major", "windows_minor", "windows_build", "output_sample_rate", "output_channels",
                              "output_bits", "input_sample_rate"})
        EXPECT_TRUE(endpoints[count].is_number_integer()) << count << ": " << endpoints[count];
    for (const char* flag : {"wine", "output_muted", "output_enhancements_off", "output_hands_free", "input_muted"})
        EXPECT_TRUE(endpoints[flag].is_boolean()) << flag << ": " << endpoints[flag];
    EXPECT_EQ(endpoints["output_id"], "out");
    EXPECT_EQ(endpoints["input_id"], "mic");
    EXPECT_TRUE(rows[6]["values"]["second_session_lowered"].is_boolean());
    for (const auto& row : rows) {
        SCOPED_TRACE(row["name"].get<std::string>());
        if (row["status"] == "SKIPPED") {
            EXPECT_EQ(row["error"], "");
            EXPECT_TRUE(row["reason"].get<std::string>().starts_with("needs --interactive: ")) << row["reason"];
        } else {
            EXPECT_EQ(row["reason"], "");
        }
    }
    std::filesystem::remove_all(report.parent_path());
    // A check that failed says so in its report too.
    TearDown();
    SetUp();
    m->refused["microphone"] = "abrir entrada: Windows returned an error: Some message. (0x80070057)";
    EXPECT_EQ(run({"check", "--report", report.string()}), kExitFailed);
    json = parse_json(file_text(report / "check.json"));
    ASSERT_TRUE(json && json->is_object());
    EXPECT_EQ((*json)["exit_status"], 1);
    std::filesystem::remove_all(report.parent_path());
}

TEST(CheckReport, UtcTimesAreIso8601) {
    const std::pair<int64_t, const char*> cases[] = {{0, "1970-01-01T00:00:00Z"},
                                                      {951782400, "2000-02-29T00:00:00Z"},
                                                      {1799000000, "2027-01-03T18:13:20Z"},
                                                      {4102444799, "2099-12-31T23:59:59Z"},
                                                      {-1, "1969-12-31T23:59:59Z"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(utc_time_text(seconds), text) << seconds;
}

// Ctrl+C leaves the report of the rows done so far, marked as stopped.
TEST_F(CheckOnAWorkingPc, CtrlCLeavesAReportOfTheRowsSoFar) {
    const auto report = test_folder("kelo_report_") / "report";
    std::filesystem::remove_all(report.parent_path());
    m->stop_on_duck = true;
    EXPECT_EQ(run({"check", "--report", report.string()}), kExitInterrupted);
    auto json = parse_json(file_text(report / "check.json"));
    ASSERT_TRUE(json && json->is_object());
    EXPECT_EQ((*json)["stopped"], true);
    std::vector<int> steps;
    for (const auto& row : (*json)["rows"]) steps.push_back(row["step"].get<int>());
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 5, 6, 10})) << "the rows before step 7, which Ctrl+C stopped";
    const std::string text = file_text(report / "check.txt");
    EXPECT_TRUE(text.ends_with("kelo-audio: stopped by Ctrl+C\n")) << text;
    EXPECT_EQ(text.find(" passed, "), std::string::npos) << "no summary of a check that did not finish";
    std::filesystem::remove_all(report.parent_path());
}

// With --interactive the check asks what only an ear can tell, one key each:
// the answer that means trouble fails its row with the question in the text,
// Enter (or input that has ended) skips it, other keys are passed over.
TEST_F(CheckOnAWorkingPc, QuestionsByEarAreRows) {
    const char* const tone = "Did you hear the 1000 Hz tone in both ears (or both speakers)?";
    const char* const loud = "Did the child's tone come back as loud as before?";
    const char* const playing = "Is anything still playing?";
    struct Answer {
        const char* status;
        std::string text;  // the figures of a PASS, the error otherwise
    };
    struct Case {
        const char* what;
        std::string keys;
        Answer tone, loud, playing;
    } cases[] = {
        {"y to each", "yyy", {"PASS", std::string(tone) + ": y"}, {"PASS", std::string(loud) + ": y"},
         {"FAIL", std::string(playing) + ": answered y"}},
        {"n to each", "nnn", {"FAIL", std::string(tone) + ": answered n"}, {"FAIL", std::string(loud) + ": answered n"},
         {"PASS", std::string(playing) + ": n"}},
        {"Enter to each", "\r\r\r", {"SKIPPED", std::string(tone) + ": not answered"},
         {"SKIPPED", std::string(loud) + ": not answered"}, {"SKIPPED", std::string(playing) + ": not answered"}},
        {"other keys first", "xy?n \r", {"PASS", std::string(tone) + ": y"}, {"FAIL", std::string(loud) + ": answered n"},
         {"SKIPPED", std::string(playing) + ": not answered"}},
        {"input that has ended", "", {"SKIPPED", std::string(tone) + ": not answered"},
         {"SKIPPED", std::string(loud) + ": not answered"}, {"SKIPPED", std::string(playing) + ": not answered"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        m->keys = c.keys;
        out_.text_.clear();
        err_.text_.clear();
        run({"check", "--json", "--interactive"});
        auto rows = rows_by_step();
        const std::pair<int, const Answer*> answers[] = {{10, &c.tone}, {11, &c.loud}, {12, &c.playing}};
        for (const auto& [step, answer] : answers) {
            EXPECT_EQ(text_of(rows[step], "status"), answer->status) << trace(rows[step]);
            const std::string status = answer->status;
            EXPECT_EQ(text_of(rows[step], status == "PASS" ? "figures" : status == "SKIPPED" ? "reason" : "error"), answer->text);
        }
        EXPECT_NE(err_.text_.find(std::string("check: ") + tone + " (y or n, Enter to skip) "), std::string::npos) << err_.text_;
        TearDown();
    }
    // Without --interactive nothing is asked, and the rows say why.
    SetUp();
    m->keys = "nnn";
    out_.text_.clear();
    run({"check", "--json"});
    EXPECT_EQ(m->keys_asked, 0);
    for (const int step : {10, 11, 12})
        EXPECT_EQ(text_of(rows_by_step()[step], "reason"), "needs --interactive: a person answers what only an ear can tell");
}

// Ctrl+C while the check waits for a key stops it as anywhere else.
TEST_F(CheckOnAWorkingPc, CtrlCAtAQuestionStopsTheCheck) {
    m->ctrl_c_at_question = true;
    EXPECT_EQ(run({"check", "--interactive"}), kExitInterrupted);
    EXPECT_EQ(m->keys_asked, 1);
    EXPECT_NE(out_.text_.find(" 2 Render and loopback round trip"), std::string::npos) << out_.text_;
    EXPECT_EQ(out_.text_.find("10 By ear"), std::string::npos) << "no row for the question it stopped at";
    EXPECT_EQ(out_.text_.find(" 3 Silent"), std::string::npos) << out_.text_;
    EXPECT_TRUE(err_.text_.ends_with("kelo-audio: stopped by Ctrl+C\n")) << err_.text_;
}

// Wine since 9.15 lists the sessions of the calling process only: a listing
// without the child is what Wine lacks, and the ducking steps follow it; on
// Windows the same listing is a fault.
TEST_F(CheckOnAWorkingPc, ASessionListWithoutTheChild) {
    struct Case {
        const char* what;
        SystemFacts system;
        const char* list_status;
        const char* ducking_status;
        const char* error_start;  // of the list row
        int exit_status;
    } cases[] = {
        {"Wine 10.4", {10, 0, 19045, "10.4"}, "UNAVAILABLE", "UNAVAILABLE",
         "Wine lists only this process's audio sessions: ka_apps does not list the child after 3 s (0 application(s) listed)",
         0},
        {"Windows 11", {10, 0, 22631, ""}, "FAIL", "SKIPPED",
         "ka_apps does not list the child after 3 s (0 application(s) listed)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        m->system = c.system;
        m->own_sessions_only = true;
        out_.text_.clear();
        EXPECT_EQ(run({"check", "--json"}), c.exit_status) << out_.text_;
        auto rows = rows_by_step();
        EXPECT_EQ(text_of(rows[6], "status"), c.list_status) << trace(rows[6]);
        EXPECT_EQ(text_of(rows[6], "error"), c.error_start);
        for (const int step : {7, 8}) {
            EXPECT_EQ(text_of(rows[step], "status"), c.ducking_status) << trace(rows[step]);
            if (c.system.wine.empty()) continue;
            EXPECT_EQ(text_of(rows[step], "error"), c.error_start) << "the ducking steps follow the list";
        }
        TearDown();
    }
}

// Closing the console window: Windows calls the handler on a thread of its
// own and ends the process once it returns (or after 5 s). The handler must
// not return before the check has put back what it lowered.
TEST_F(CheckOnAWorkingPc, ClosingTheConsoleWhileDuckingPutsEverythingBackFirst) {
    ConsoleStop console;
    m->console = &console;
    m->close_on_duck = true;
    const int code = run({"check"}, &console.flag());
    console.finished();  // as the program does once the command has returned
    ASSERT_TRUE(m->closer.joinable()) << "step 7 did not duck";
    m->closer.join();
    EXPECT_EQ(code, kExitInterrupted);
    EXPECT_EQ(out_.text_.find(" 7 Ducking"), std::string::npos) << out_.text_;
    EXPECT_GE(m->handler_seconds, 0);
    EXPECT_LT(m->handler_seconds, ConsoleStop::kEndingLimitSeconds) << "Windows would have ended the process first";
    EXPECT_FLOAT_EQ(m->left_at_return.volume, 0.8f) << "the session was left lowered";
    EXPECT_EQ(m->left_at_return.ducks, 0u);
    EXPECT_EQ(m->left_at_return.child, 0u) << "the playing child was left running";
    EXPECT_FALSE(m->left_at_return.ducker_running);
    EXPECT_TRUE(m->left_at_return.folder_empty) << "a state file was left";
}

TEST(ConsoleStop, EventsThatEndTheProcessWaitForTheCleanUp) {
    struct Case {
        uint32_t event;  // CTRL_*_EVENT
        bool handled, waits;
    } cases[] = {{kCtrlCEvent, true, false},     {kCtrlBreakEvent, true, false}, {kCtrlCloseEvent, true, true},
                 {kCtrlLogoffEvent, true, true}, {kCtrlShutdownEvent, true, true}, {3, false, false},
                 {4, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.event));
        ConsoleStop console;
        if (!c.waits) {
            // Returns at once: nothing calls finished() here, so a wait would last the whole limit.
            const double started = monotonic_seconds();
            EXPECT_EQ(console.handle(c.event), c.handled);
            EXPECT_LT(monotonic_seconds() - started, ConsoleStop::kEndingLimitSeconds / 2);
            EXPECT_EQ(console.flag().load(), c.handled);
            continue;
        }
        std::atomic<bool> returned{false};
        bool handled = false;
        std::thread handler([&] {
            handled = console.handle(c.event);
            returned = true;
        });
        for (const double until = monotonic_seconds() + 1; !console.flag().load() && monotonic_seconds() < until;)
            std::this_thread::yield();
        EXPECT_TRUE(console.flag().load()) << "the command is asked to stop";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(returned.load()) << "returned before the command finished";
        console.finished();
        handler.join();
        EXPECT_TRUE(handled);
    }
}

// A listing that only a lenient reader takes is not well-formed: step 1
// fails, and the check goes no further on it.
TEST_F(CheckOnAWorkingPc, MalformedListingsFailTheEndpointsStep) {
    const std::string good_outputs = m->outputs, good_inputs = m->inputs;
    struct Case {
        const char* what;
        std::string outputs, inputs;
    } cases[] = {
        // Each is read by a lenient reader as a listing that passes (a later duplicate name wins).
        {"a bare 01", good_outputs, R"([{"id":01,"id":"mic","name":"Microphone","default":true}])"},
        {"a run of number characters", R"([{"id":"out","name":"Speakers","default":+1.e-,"default":true}])", good_inputs},
        {"a raw control byte inside a name", "[{\"id\":\"out\",\"name\":\"Spea\x01kers\",\"default\":true}]", good_inputs},
        {"a raw line feed inside an id", good_outputs, "[{\"id\":\"m\nic\",\"name\":\"Microphone\",\"default\":true}]"},
        {"a byte that is not UTF-8", "[{\"id\":\"out\",\"name\":\"Speakers \xE9\",\"default\":true}]", good_inputs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m->outputs = c.outputs;
        m->inputs = c.inputs;
        out_.text_.clear();
        EXPECT_EQ(run({"check", "--json"}), kExitFailed) << out_.text_;
        auto rows = parse_json(out_.text_);
        ASSERT_TRUE(rows && rows->is_array() && !rows->empty()) << out_.text_;
        EXPECT_EQ((*rows)[0]["step"], 1);
        EXPECT_EQ((*rows)[0]["status"], "FAIL") << (*rows)[0]["figures"];
        EXPECT_NE((*rows)[0]["error"].get<std::string>().find("unreadable JSON"), std::string::npos) << (*rows)[0]["error"];
        EXPECT_EQ((*rows)[1]["status"], "SKIPPED") << "no output is checked from a listing that was refused";
    }
}

}  // namespace
