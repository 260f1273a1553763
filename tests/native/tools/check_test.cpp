// "kelo-audio check" on a fake Windows PC where every capability works: the
// library's exports over one scripted machine (capture by the clock, loopback
// hearing what was written, process loopback hearing only the child, one
// session with a volume, ducking and a state file) and a fake host for the
// children. The road Wine cannot show: every row passes, and everything made
// is ended, also when Ctrl+C comes in the middle.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <set>

#include "check.h"
#include "fixtures/test_folder.h"
#include "json_input.h"
#include "state_file.h"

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
} m;

const std::string kSession = "{0.0.0.00000000}.{out}|kelo-audio.exe%b{00000000-0000-0000-0000-000000000000}|1%b4242";

double now() { return monotonic_seconds(); }
size_t due(const Machine::Capture& c) { return static_cast<size_t>((now() - c.opened) * 48000); }

char* hand_out(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    ++m.texts_out;
    return copy;
}
template <class H>
H* new_handle() {
    m.next += 16;
    return reinterpret_cast<H*>(m.next);
}

void write_state(const std::string& path) {
    std::ofstream(path) << "{\"" << kSession << "\":" << m.saved << "}";
}

StreamHandle* open_capture(const char* id, int32_t loopback) noexcept {
    const std::string which = id ? id : "";
    Machine::Capture::Kind kind;
    if (which == "out" || (which.empty() && loopback)) kind = Machine::Capture::Loopback;
    else if (which == "mic" || which.empty()) kind = Machine::Capture::Microphone;
    else {
        m.last_error = "dispositivo não encontrado: Windows returned an error: Element not found. (0x80070490)";
        return nullptr;
    }
    StreamHandle* h = new_handle<StreamHandle>();
    m.captures[h] = Machine::Capture{kind, now(), 0, {}};
    return h;
}
StreamHandle* open_render(const char*) noexcept {
    StreamHandle* h = new_handle<StreamHandle>();
    m.renders.insert(h);
    return h;
}
StreamHandle* open_app(uint32_t pid) noexcept {
    if (pid != m.child) {
        m.last_error = "captura por aplicativo indisponível: Windows returned an error: Invalid parameter. (0x80070057)";
        return nullptr;
    }
    StreamHandle* h = new_handle<StreamHandle>();
    m.captures[h] = Machine::Capture{Machine::Capture::App, now(), 0, {}};
    return h;
}
intptr_t read(StreamHandle* h, float* dst, size_t max) noexcept {
    auto& c = m.captures.at(h);
    const size_t n = std::min(max, due(c) - std::min(due(c), c.delivered));
    for (size_t i = 0; i < n; ++i, ++c.delivered) {
        if (c.kind == Machine::Capture::App)  // the child's tone only: the checker's own is another tree
            dst[i] = m.child ? float(0.25 * std::sin(2 * std::numbers::pi * 660 * c.delivered / 48000)) : 0.0f;
        else
            dst[i] = c.delivered < c.tape.size() ? c.tape[c.delivered] : 0.0f;
    }
    return static_cast<intptr_t>(n);
}
int32_t write(StreamHandle* h, const float* src, size_t count) noexcept {
    EXPECT_TRUE(m.renders.count(h));
    // Loopback hears it 40 ms after the write, on its own count.
    for (auto& [handle, c] : m.captures) {
        if (c.kind != Machine::Capture::Loopback) continue;
        const size_t at = due(c) + 1920;
        if (c.tape.size() < at + count) c.tape.resize(at + count, 0.0f);
        for (size_t i = 0; i < count; ++i) c.tape[at + i] += src[i];
    }
    return 0;
}
size_t queued(StreamHandle* h) noexcept {
    auto found = m.captures.find(h);
    if (found == m.captures.end()) return 0;
    return due(found->second) - std::min(due(found->second), found->second.delivered);
}
void clear(StreamHandle*) noexcept {}
void close(StreamHandle* h) noexcept {
    EXPECT_TRUE(m.captures.erase(h) + m.renders.erase(h) == 1) << "closed twice or never opened";
}
char* error() noexcept { return hand_out(m.last_error); }
void free_text(char* text) noexcept {
    if (!text) return;
    --m.texts_out;
    std::free(text);
}
char* devices(int32_t outputs) noexcept {
    return hand_out(outputs ? m.outputs : m.inputs);
}
char* apps() noexcept {
    if (m.ducker_running && m.stop_on_ducker) {
        *m.stop = true;
        m.stop_on_ducker = false;
    } else if (m.ducker_running) {
        m.volume = 0.25f;
    }
    if (!m.child) return hand_out("[]");
    char volume[32];
    std::snprintf(volume, sizeof volume, "%.6g", m.volume);
    return hand_out("[{\"root_pid\":4242,\"exe\":\"kelo-audio.exe\",\"name\":\"kelo-audio\",\"sessions\":[{\"session_id\":\"" +
                    kSession + "\",\"pid\":4242,\"display_name\":\"\",\"active\":true,\"volume\":" + volume +
                    ",\"muted\":false}]}]");
}
DuckHandle* duck(uint32_t pid, float level, const char* path) noexcept {
    DuckHandle* h = new_handle<DuckHandle>();
    m.ducks.insert(h);
    m.duck_path = path;
    if (pid == m.child) {
        m.saved = m.volume;
        m.volume = level;
        write_state(path);
    }
    if (m.stop_on_duck) *m.stop = true;
    return h;
}
void unduck(DuckHandle* h) noexcept {
    EXPECT_EQ(m.ducks.erase(h), 1u);
    if (m.saved >= 0) m.volume = m.saved;
    std::filesystem::remove(m.duck_path);
}
void recover(const char* path) noexcept {
    std::ifstream file(path);
    if (!file) return;
    std::string text((std::istreambuf_iterator<char>(file)), {});
    file.close();
    const auto entries = parse_state_file(text);
    if (entries && entries->count(kSession)) m.volume = entries->at(kSession);
    if (m.ducker_running) m.volume = 0.25f;  // its next pass lowers the session again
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
        if (args.at(0) == "tone") {
            EXPECT_TRUE(own_tree) << "the playing child must not be below the checker";
            m.child = 4242;
            said_[4242] = "playing 120.00 s of a 660.0 Hz tone\n";
            return 4242u;
        }
        EXPECT_EQ(args.at(0), "duck");
        EXPECT_EQ(args.at(1), "4242");
        const auto state = std::find(args.begin(), args.end(), "--state");
        EXPECT_NE(state, args.end());
        m.saved = m.volume;
        if (!m.stop_on_ducker) m.volume = 0.25f;
        m.ducker_running = true;
        write_state(*(state + 1));
        said_[4343] = "ducking process 4242 to 0.25\n";
        return 4343u;
    }
    bool running(uint32_t pid) override { return said_.count(pid) && !ended(pid); }
    std::string output_of(uint32_t pid) override { return said_[pid]; }
    bool kill(uint32_t pid) override {
        if (ended(pid)) return true;
        m.killed.push_back(pid);
        if (pid == 4242) m.child = 0;
        if (pid == 4343) m.ducker_running = false;  // as a crash: it restores nothing
        return true;
    }
    Result<std::string> temp_folder() override {
        std::filesystem::create_directories(folder_);
        return folder_.string();
    }
    std::optional<std::string> session_list_refusal(const std::string&) override { return std::nullopt; }

private:
    bool ended(uint32_t pid) const { return std::find(m.killed.begin(), m.killed.end(), pid) != m.killed.end(); }
    std::filesystem::path folder_;
    std::map<uint32_t, std::string> said_;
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
        m.~Machine();
        new (&m) Machine();
        m.stop = &stop_;
        dir_ = test_folder("kelo_check_");
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override {
        EXPECT_TRUE(m.captures.empty() && m.renders.empty()) << "a stream was left open";
        EXPECT_TRUE(m.ducks.empty()) << "a ducking handle was left";
        EXPECT_EQ(m.texts_out, 0) << "a text was not given back with ka_free";
        EXPECT_EQ(m.child, 0u) << "the playing child was left running";
        EXPECT_FALSE(m.ducker_running) << "the ducking child was left running";
        EXPECT_FLOAT_EQ(m.volume, 0.8f) << "the child's volume was left changed";
        EXPECT_TRUE(!std::filesystem::exists(dir_) || std::filesystem::is_empty(dir_)) << "a state file was left";
        std::filesystem::remove_all(dir_);
    }
    int run(const std::vector<std::string>& args) {
        auto command = parse_arguments(args);
        EXPECT_TRUE(command.has_value());
        FakeHost host(dir_);
        ToolContext context{.api = machine_api(), .out = out_, .err = err_, .stop = stop_};
        context.check_host = &host;
        return run_command(*command, context);
    }
    Out out_, err_;
    std::atomic<bool> stop_{false};
    std::filesystem::path dir_;
};

TEST_F(CheckOnAWorkingPc, EveryRowPasses) {
    EXPECT_EQ(run({"check", "--json", "--strict"}), 0) << out_.text_ << err_.text_;
    EXPECT_EQ(err_.text_, "");
    auto parsed = parse_json(out_.text_);
    ASSERT_TRUE(parsed && parsed->is_array()) << out_.text_;
    const auto& rows = *parsed;
    ASSERT_EQ(rows.size(), 9u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row["name"].get<std::string>() + ": " + row["figures"].get<std::string>() + " / " +
                     row["error"].get<std::string>());
        EXPECT_EQ(row["status"], row["step"] == 9 ? "SKIPPED" : "PASS");
    }
    const auto& round_trip = rows[1]["values"];
    EXPECT_NEAR(round_trip["delay_ms"].get<double>(), 40, 10);
    EXPECT_NEAR(round_trip["frequency_error_hz"].get<double>(), 0, 0.5);
    EXPECT_EQ(rows[1]["figures"].get<std::string>().rfind("loopback of Speakers; ", 0), 0u);
    EXPECT_GT(rows[4]["values"]["isolation_db"].get<double>(), 100);
    EXPECT_NEAR(rows[5]["values"]["volume"].get<double>(), 0.8, 1e-6);
    EXPECT_NEAR(rows[6]["values"]["volume_lowered"].get<double>(), 0.25, 1e-6);
    EXPECT_NEAR(rows[7]["values"]["volume_after"].get<double>(), 0.8, 1e-6);
    EXPECT_EQ(m.killed, (std::vector<uint32_t>{4343, 4242})) << "the ducking child is killed in step 8, the player at the end";
}

TEST_F(CheckOnAWorkingPc, CtrlCWhileDuckingEndsEverything) {
    m.stop_on_duck = true;
    EXPECT_EQ(run({"check"}), kExitInterrupted);
    EXPECT_NE(err_.text_.find("stopped by Ctrl+C"), std::string::npos);
    EXPECT_NE(out_.text_.find(" 6 Application list"), std::string::npos) << out_.text_;
    EXPECT_EQ(out_.text_.find(" 7 Ducking"), std::string::npos) << out_.text_;
    EXPECT_EQ(out_.text_.find(" passed, "), std::string::npos) << "no summary of a check that did not finish";
}

TEST_F(CheckOnAWorkingPc, CtrlCWhileTheDuckingChildRunsEndsItBeforeRecovering) {
    m.stop_on_ducker = true;
    EXPECT_EQ(run({"check"}), kExitInterrupted);
    EXPECT_NE(out_.text_.find(" 7 Ducking"), std::string::npos) << out_.text_;
    EXPECT_EQ(out_.text_.find(" 8 Crash recovery"), std::string::npos) << out_.text_;
    EXPECT_EQ(m.killed, (std::vector<uint32_t>{4343, 4242}));
}

// A listing that only a lenient reader takes is not well-formed: step 1
// fails, and the check goes no further on it.
TEST_F(CheckOnAWorkingPc, MalformedListingsFailTheEndpointsStep) {
    const std::string good_outputs = m.outputs, good_inputs = m.inputs;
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
        m.outputs = c.outputs;
        m.inputs = c.inputs;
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
