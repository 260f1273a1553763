// The commands against a fake library: the exports are plain C functions
// over one scripted state, as the DLL's would be.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <mutex>

#include "commands.h"
#include "fake_tool_clock.h"
#include "fake_tool_system.h"
#include "fixtures/test_folder.h"
#include "levels.h"
#include "wav_file.h"
#include "ducking/state_file.h"

namespace {

// One instance, g, is both the script the fake exports follow and the record of what a command did
// with them. A test sets the inputs (samples to deliver, failures, drain speed), runs a command,
// then reads back the ids, samples and counters.
struct FakeLibrary {
    std::mutex lock;
    std::string last_error;
    std::string devices_json = R"([{"id":"A","name":"KeloSinkA","default":true}])";
    bool devices_fail = false;
    std::string opened_id = "<none>";
    // Neither 0 nor 1, so a test can see that ka_open_capture was not called with a real flag.
    // fake_open_render passes the same -1 on purpose.
    int32_t opened_loopback = -1;
    uint32_t opened_pid = 0;
    bool open_fails = false;
    // capture: the samples ka_read hands out, then -1 when fail_after_read is set
    std::vector<float> capture;
    size_t capture_at = 0;
    // Kept well below most recordings, so a command has to put its file together from many short
    // reads: 24000 samples take at least 24 calls.
    size_t read_limit = 1000;  // at most this many per ka_read
    bool fail_after_read = false;
    // render: what was written, and how fast the fake engine drains it
    std::vector<float> rendered;
    size_t queued = 0;
    // Taken off at each look at the queue, not per unit of time: a block of 4800 samples is gone
    // after two calls of fake_queued.
    size_t drain_per_call = 2400;
    // Compared with writes, which counts the non-empty writes that went through. With 1 the first
    // block is taken and the second fails; with 0 the first would fail already; a negative value
    // turns the failure off.
    int fail_write_after = -1;  // fail from this ka_write on (counting calls with count > 0)
    int writes = 0;
    bool stop_on_first_write = false;
    bool cleared = false;
    // Goes up on a successful open and down on close, so TearDown can demand zero. closes only
    // counts upwards and shows how often a stream was closed.
    int open_streams = 0;
    int closes = 0;
    // Texts handed out and not yet freed. hand_out raises it and fake_free lowers it, and TearDown
    // expects the two to balance.
    int texts_out = 0;
    // Points at the fixture's stop_, so that fake_write can raise the stop flag while a command is
    // in the middle of its work.
    std::atomic<bool>* stop = nullptr;
    // The tool's clock, and when on it the render queue last ran empty and the stream closed.
    ToolClock* clock = nullptr;
    double drained_at = -1, closed_at = -1;
} g;

// Gives the caller its own copy, terminator included, which is why the size is one more than the
// text. The memory comes from malloc because fake_free returns it with free; the two must change
// together.
char* hand_out(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    ++g.texts_out;
    return copy;
}

// A made-up non-null address that the fakes compare but never dereference. fake_close checks it,
// so a command that closes some other handle fails the test.
StreamHandle* const kStream = reinterpret_cast<StreamHandle*>(0x1234);

StreamHandle* fake_open_capture(const char* id, int32_t loopback) noexcept {
    // Recorded before open_fails is looked at, so a refused open still shows which id was asked
    // for.
    g.opened_id = id ? id : "<null>";
    g.opened_loopback = loopback;
    if (g.open_fails) {
        g.last_error = "dispositivo não encontrado: Windows returned an error: 0x80070490";
        return nullptr;
    }
    ++g.open_streams;
    return kStream;
}
StreamHandle* fake_open_app(uint32_t pid) noexcept {
    g.opened_pid = pid;
    ++g.open_streams;
    return kStream;
}
// Sharing the capture path gives render opens the same id record, the same open_fails switch and
// the same stream count. The consequence is that opened_id alone does not say which of the two
// exports was called.
StreamHandle* fake_open_render(const char* id) noexcept { return fake_open_capture(id, -1); }
intptr_t fake_read(StreamHandle*, float* dst, size_t max) noexcept {
    // The subtraction cannot wrap, because capture_at advances by n and n is never more than what
    // is left. A test that replays the samples sets capture_at back to 0.
    const size_t n = std::min({max, g.read_limit, g.capture.size() - g.capture_at});
    // The failure waits until the scripted samples are used up, so what came before it is
    // delivered first. Without fail_after_read the result is 0 from then on: no error, just
    // nothing arriving, which is how a stall is played.
    if (n == 0 && g.fail_after_read) {
        g.last_error = "dispositivo removido: Windows returned an error: 0x88890004";
        return -1;
    }
    std::copy_n(g.capture.begin() + static_cast<ptrdiff_t>(g.capture_at), n, dst);
    g.capture_at += n;
    return static_cast<intptr_t>(n);
}
int32_t fake_write(StreamHandle*, const float* src, size_t count) noexcept {
    if (count > 0) {
        if (g.fail_write_after >= 0 && g.writes >= g.fail_write_after) {
            g.last_error = "dispositivo padrão trocado";
            return -1;
        }
        ++g.writes;
        // Raised inside the write, before the samples are stored, so the block in hand still
        // counts as rendered and the command finds the flag set when the call returns.
        if (g.stop_on_first_write && g.stop) *g.stop = true;
    } else if (g.fail_write_after >= 0 && g.writes >= g.fail_write_after) {
        g.last_error = "dispositivo padrão trocado";
        return -1;
    }
    g.rendered.insert(g.rendered.end(), src, src + count);
    g.queued += count;
    return 0;
}
size_t fake_queued(StreamHandle*) noexcept {
    // Each look at the queue lets the fake engine take some samples.
    const size_t before = g.queued;
    // The min keeps the unsigned count from wrapping when fewer samples are left than one step
    // takes.
    g.queued -= std::min(g.queued, g.drain_per_call);
    // Noted only on the step from some samples to none, so later looks at an already empty queue
    // do not move the time forward.
    if (before > 0 && g.queued == 0 && g.clock) g.drained_at = g.clock->now();
    return g.queued;
}
void fake_clear(StreamHandle*) noexcept {
    g.cleared = true;
    // Leaves up to 384 samples queued, so clearing does not empty the stream at once and a command
    // still has to wait for the rest. At 100 per look that rest goes 284, 184, 84, 0.
    g.queued = std::min<size_t>(g.queued, 384);
}
void fake_close(StreamHandle* h) noexcept {
    EXPECT_EQ(h, kStream);
    --g.open_streams;
    ++g.closes;
    if (g.clock) g.closed_at = g.clock->now();
}
char* fake_error() noexcept { return hand_out(g.last_error); }
void fake_free(char* text) noexcept {
    --g.texts_out;
    std::free(text);
}
// The device list is given for outputs alone and inputs get an empty array, so a command that asks
// for the wrong direction prints the wrong text.
char* fake_devices(int32_t outputs) noexcept {
    if (g.devices_fail) {
        g.last_error = "enumerar dispositivos: Windows returned an error: 0x80040154";
        return nullptr;
    }
    return hand_out(outputs ? g.devices_json : "[]");
}
// Differs from kStream, so handing a stream to ka_unduck, or this handle to ka_close, fails the
// expectation in the fake.
DuckHandle* const kDuck = reinterpret_cast<DuckHandle*>(0x5678);
// These records live outside g, so rebuilding g does not touch them. SetUp resets duck_pid and
// unducks by hand; duck_level and duck_state keep their last values until the next fake_duck.
uint32_t duck_pid = 0;
float duck_level = -1;
std::string duck_state;
int unducks = 0;
DuckHandle* fake_duck(uint32_t pid, float level, const char* state) noexcept {
    duck_pid = pid;
    duck_level = level;
    duck_state = state;
    return kDuck;
}
void fake_unduck(DuckHandle* h) noexcept {
    EXPECT_EQ(h, kDuck);
    ++unducks;
}
std::string recovered;
// Empty means that ka_recover leaves the file as it is.
std::function<void(const std::string&)> recover_does;  // what ka_recover does to the file
void fake_recover(const char* path) noexcept {
    recovered = path;
    if (recover_does) recover_does(path);
}

// Returned by value, so a test can null one export in its own copy and pass that to run without
// touching the other cases.
KaApi full_api() {
    KaApi api;
    api.open_capture = fake_open_capture;
    api.open_render = fake_open_render;
    api.open_app = fake_open_app;
    api.read = fake_read;
    api.write = fake_write;
    api.queued = fake_queued;
    api.clear = fake_clear;
    api.close = fake_close;
    api.error = fake_error;
    api.free = fake_free;
    api.devices = fake_devices;
    api.duck = fake_duck;
    api.unduck = fake_unduck;
    api.recover = fake_recover;
    return api;  // ka_apps left out: a build without it
}

// Collects everything written until a test clears text_. Commands run against something that is
// not a terminal, so the expected texts are those for redirected output.
class Capture : public ConsoleOut {
public:
    void write(std::string_view text) override { text_ += text; }
    bool is_terminal() const override { return false; }
    std::string text_;
};

class Commands : public ::testing::Test {
protected:
    // Some tests call this again for each of their cases to get a fresh library state and folder.
    // It leaves out_, err_, stop_ and drain_tail_seconds_ alone, so a test that compares exact
    // text over several runs clears that text itself.
    void SetUp() override {
        // Destroyed and built again in place because the mutex member makes the struct impossible
        // to assign. Every field returns to its default, the two pointers to null, so they have to
        // be set after this.
        g.~FakeLibrary();
        new (&g) FakeLibrary();
        g.stop = &stop_;
        g.clock = &clock_;
        duck_pid = 0;
        unducks = 0;
        recovered.clear();
        recover_does = nullptr;
        // Process 99 is the one the fake system reports as running; a test that ducks successfully
        // or needs a live process uses that number. Assigning a new object also drops paths an
        // earlier case marked read-only.
        system_ = FakeSystem({99});
        dir_ = test_folder("kelo_tool_");
        std::filesystem::create_directories(dir_);
    }
    // The two balance checks run after every test, so each test also proves that its command
    // closed its streams and freed its texts, even on the failure paths it takes.
    void TearDown() override {
        EXPECT_EQ(g.open_streams, 0) << "a stream was left open";
        EXPECT_EQ(g.texts_out, 0) << "a text was not given back with ka_free";
        std::filesystem::remove_all(dir_);
    }
    // Goes through the real argument parser, so the tests state command lines as a user would type
    // them. Standard output and errors are collected in out_ and err_, and the exit status is the
    // return value.
    int run(const std::vector<std::string>& args, KaApi api = full_api()) {
        auto command = parse_arguments(args);
        EXPECT_TRUE(command.has_value()) << command.error();
        ToolContext context{.api = api, .out = out_, .err = err_, .stop = stop_, .clock = clock_};
        context.system = with_system_ ? &system_ : nullptr;
        context.poll_seconds = 0.0005;
        // The stall tests quote this value in the messages they expect ("0.2 s"), so it cannot
        // change without them.
        context.stall_seconds = 0.2;
        // Zero unless a test sets it, which leaves the wait after the queue empties out of the
        // other playback tests.
        context.drain_tail_seconds = drain_tail_seconds_;
        return run_command(*command, context);
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    Capture out_, err_;
    std::atomic<bool> stop_{false};
    std::filesystem::path dir_;
    FakeClock clock_;
    double drain_tail_seconds_ = 0;
    FakeSystem system_{{99}};
    bool with_system_ = true;
};

TEST_F(Commands, MissingExportsAreReportedByName) {
    struct Case {
        std::vector<std::string> args;
        // A plain function pointer is enough because the lambdas below capture nothing. The one
        // for ka_apps does nothing, as full_api already leaves that export out.
        void (*remove)(KaApi&);
        const char* name;
    };
    const Case cases[] = {
        {{"apps"}, [](KaApi&) {}, "ka_apps"},
        {{"devices"}, [](KaApi& a) { a.devices = nullptr; }, "ka_devices"},
        {{"record", "--loopback", "--seconds", "1", "x.wav"}, [](KaApi& a) { a.open_capture = nullptr; }, "ka_open_capture"},
        {{"record", "--app", "5", "--seconds", "1", "x.wav"}, [](KaApi& a) { a.open_app = nullptr; }, "ka_open_app"},
        {{"tone", "--hz", "440", "--seconds", "1"}, [](KaApi& a) { a.open_render = nullptr; }, "ka_open_render"},
        {{"duck", "5", "--level", "0.5", "--seconds", "1", "--state", "s"}, [](KaApi& a) { a.duck = nullptr; }, "ka_duck"},
        {{"recover", "s"}, [](KaApi& a) { a.recover = nullptr; }, "ka_recover"},
    };
    for (const Case& c : cases) {
        KaApi api = full_api();
        c.remove(api);
        err_.text_.clear();
        EXPECT_EQ(run(c.args, api), kExitFailed) << c.name;
        EXPECT_EQ(err_.text_, std::string("kelo-audio: ") + c.name + " is not available in this build\n");
    }
    // g is not reset between the cases, so this single check after the loop covers them all.
    EXPECT_EQ(g.opened_id, "<none>") << "no stream is opened without the exports it needs";
}

TEST_F(Commands, DevicesPrintsTheJsonOrATable) {
    EXPECT_EQ(run({"devices"}), kExitOk);
    EXPECT_EQ(out_.text_, g.devices_json + "\n");
    out_.text_.clear();
    EXPECT_EQ(run({"devices", "--inputs"}), kExitOk);
    EXPECT_EQ(out_.text_, "[]\n");
    out_.text_.clear();
    EXPECT_EQ(run({"devices", "--table"}), kExitOk);
    // Searches for the row instead of comparing the whole output, so text around the table may
    // change. The device is marked as default in the scripted JSON, and its row is expected to
    // start with a star.
    EXPECT_NE(out_.text_.find("* KeloSinkA  A\n"), std::string::npos) << out_.text_;
}

TEST_F(Commands, LibraryFailuresPrintTheErrorText) {
    g.devices_fail = true;
    EXPECT_EQ(run({"devices"}), kExitFailed);
    EXPECT_EQ(err_.text_, "kelo-audio: ka_devices failed: enumerar dispositivos: Windows returned an error: 0x80040154\n");
    EXPECT_EQ(out_.text_, "");

    err_.text_.clear();
    g.open_fails = true;
    EXPECT_EQ(run({"record", "--device", "nope", "--seconds", "1", path("x.wav")}), kExitFailed);
    EXPECT_EQ(err_.text_, "kelo-audio: ka_open_capture failed: dispositivo não encontrado: Windows returned an error: 0x80070490; "
                          "the ids are in \"kelo-audio devices --inputs --table\"\n");
    EXPECT_FALSE(std::filesystem::exists(path("x.wav"))) << "no empty recording is left behind";

    // A file already at the path is the user's: a stream that does not open leaves it as it was.
    std::ofstream(path("kept.wav"), std::ios::binary) << "an earlier recording";
    EXPECT_EQ(run({"record", "--device", "nope", "--seconds", "1", path("kept.wav")}), kExitFailed);
    std::ifstream kept(path("kept.wav"), std::ios::binary);
    // The exact old content shows that the file was not even truncated, so the stream has to be
    // opened before the output file is.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "an earlier recording");

    // The stream opened but the file cannot be created: the stream is closed again (TearDown counts).
    err_.text_.clear();
    g.open_fails = false;
    EXPECT_EQ(run({"record", "--loopback", "--seconds", "1", path("no-such-folder/x.wav")}), kExitFailed);
    EXPECT_NE(err_.text_.find("x.wav: cannot create the file"), std::string::npos) << err_.text_;
    // Exactly one, though three recordings were tried: the two refused opens gave no handle, so
    // there was nothing to close for them.
    EXPECT_EQ(g.closes, 1);
}

TEST_F(Commands, RecordWritesWhatTheStreamDelivers) {
    // More samples than the half second needs (0.5 * 48000 = 24000), so a recording that runs on
    // would show. The amplitude 0.5 is 20 * log10(0.5) = -6.02 dB, hence the -6.0 dBFS below.
    for (int i = 0; i < 30000; ++i) g.capture.push_back(0.5f * std::sin(i * 0.05f));
    const std::string file = path("rec.wav");
    EXPECT_EQ(run({"record", "--device", "Mon", "--seconds", "0.5", file}), kExitOk) << err_.text_;
    EXPECT_EQ(g.opened_id, "Mon");
    EXPECT_EQ(g.opened_loopback, 0);
    EXPECT_EQ(g.closes, 1);
    auto back = read_wav_file(file);
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ(back->size(), 24000u);  // exactly the asked length, no more
    // Exact equality of floats is intended: the samples must reach the file without scaling or
    // conversion.
    EXPECT_TRUE(std::equal(back->begin(), back->end(), g.capture.begin()));
    EXPECT_NE(out_.text_.find("recorded 0.50 s into " + file + ", max peak -6.0 dBFS"), std::string::npos) << out_.text_;
    // The space after the word matters: without it the closing "recorded ..." line would satisfy
    // the search too.
    EXPECT_NE(out_.text_.find("record "), std::string::npos) << "a progress line";
}

TEST_F(Commands, RecordSourcesOpenTheRightStream) {
    struct Case {
        std::vector<std::string> source;
        const char* opened_id;  // "<none>": ka_open_capture not called
        int32_t loopback;
        uint32_t pid;           // 0: ka_open_app not called
    } cases[] = {
        {{"--loopback"}, "<null>", 1, 0},
        {{"--default-input"}, "<null>", 0, 0},
        {{"--device", "Mic"}, "Mic", 0, 0},
        {{"--app", "4321"}, "<none>", -1, 4321},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.front());
        // Run for each case because the records in g would otherwise carry over: an id or pid from
        // one source would still be there for the next. The matching TearDown checks for leaks
        // case by case.
        SetUp();
        g.capture.assign(4800, 0.0f);
        std::vector<std::string> args = {"record"};
        args.insert(args.end(), c.source.begin(), c.source.end());
        args.insert(args.end(), {"--seconds", "0.01", path("a.wav")});
        EXPECT_EQ(run(args), kExitOk) << err_.text_;
        EXPECT_EQ(g.opened_id, c.opened_id);
        EXPECT_EQ(g.opened_loopback, c.loopback);
        EXPECT_EQ(g.opened_pid, c.pid);
        EXPECT_EQ(g.closes, 1);
        TearDown();
    }
}

// The length asked for, rounded to the nearest sample: 0.29 s is 13920
// samples, though 0.29 * 48000 comes out a hair below that in doubles (as
// 0.145 and 0.009 do; 0.3 does not).
TEST_F(Commands, RecordTakesTheAskedLengthToTheNearestSample) {
    struct Case {
        const char* seconds;
        size_t samples;
    } cases[] = {{"0.29", 13920}, {"0.145", 6960}, {"0.009", 432}, {"0.3", 14400}, {"0.5", 24000}, {"1.1", 52800}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        SetUp();
        // Longer than the longest case, 52800 samples, so the length of the file is set by the
        // request and not by the supply running out.
        g.capture.assign(60000, 0.25f);
        const std::string file = path("length.wav");
        EXPECT_EQ(run({"record", "--loopback", "--seconds", c.seconds, file}), kExitOk) << err_.text_;
        auto back = read_wav_file(file);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(back->size(), c.samples);
        TearDown();
    }
}

TEST_F(Commands, RecordKeepsWhatArrivedWhenTheStreamFailsOrStalls) {
    // With the read limit of 1000 these arrive as 1000 and then 500 samples, and the third read
    // fails. All 1500 must be in the file, which has to be finished properly although the command
    // exits with a failure.
    g.capture.assign(1500, 0.25f);
    g.fail_after_read = true;
    const std::string file = path("cut.wav");
    EXPECT_EQ(run({"record", "--loopback", "--seconds", "1", file}), kExitFailed);
    EXPECT_EQ(err_.text_, "kelo-audio: ka_read failed: dispositivo removido: Windows returned an error: 0x88890004\n");
    EXPECT_EQ(read_wav_file(file).value().size(), 1500u);

    err_.text_.clear();
    // Replays the same samples, this time followed by empty reads instead of an error. The path is
    // the same as well, so a size of 1500 again also shows that the file was written anew and not
    // appended to.
    g.capture_at = 0;
    g.fail_after_read = false;
    EXPECT_EQ(run({"record", "--loopback", "--seconds", "1", file}), kExitFailed);
    EXPECT_EQ(err_.text_, "kelo-audio: no audio arrived for 0.2 s\n");
    EXPECT_EQ(read_wav_file(file).value().size(), 1500u);
}

TEST_F(Commands, RecordStopsOnCtrlCWithAValidFile) {
    g.capture.assign(100, 0.1f);
    // Set before the command starts, so the stop is seen at the first check. How many samples were
    // kept is left open; the file must only be readable and the stream closed.
    stop_ = true;
    const std::string file = path("stopped.wav");
    EXPECT_EQ(run({"record", "--loopback", "--seconds", "1", file}), kExitInterrupted);
    EXPECT_EQ(err_.text_, "kelo-audio: stopped by Ctrl+C\n");
    EXPECT_TRUE(read_wav_file(file).has_value());
    EXPECT_EQ(g.closes, 1);
}

TEST_F(Commands, PlayQueuesTheWholeFileAndWaitsForItToDrain) {
    std::vector<float> samples(30000);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(i * 0.01f) * 0.25f;
    const std::string file = path("in.wav");
    WavWriter w;
    ASSERT_TRUE(w.open(file).has_value());
    ASSERT_TRUE(w.append(samples).has_value());
    ASSERT_TRUE(w.finish().has_value());

    EXPECT_EQ(run({"play", file, "--device", "B"}), kExitOk) << err_.text_;
    EXPECT_EQ(g.opened_id, "B");
    // Compares the whole sequence, so a lost, repeated or reordered block fails, as does a
    // shortened last one: 30000 samples do not divide evenly into blocks of 4800.
    EXPECT_EQ(g.rendered, samples);
    EXPECT_EQ(g.queued, 0u) << "closed before the queue drained";
    EXPECT_EQ(g.closes, 1);
    EXPECT_FALSE(g.cleared);
    // 30000 / 48000 is 0.625 s, which is exact in binary and prints as 0.62 because the tie goes
    // to the even digit. The peak of 0.25 is -12.04 dB.
    EXPECT_NE(out_.text_.find("played 0.62 s, max peak -12.0 dBFS"), std::string::npos) << out_.text_;
}

// The engine still plays its own buffer once the queue is empty: the stream
// stays open for that tail, on both commands that play.
TEST_F(Commands, PlaybackKeepsTheStreamOpenForTheEnginesTail) {
    const std::string file = path("tail.wav");
    WavWriter w;
    ASSERT_TRUE(w.open(file).has_value());
    ASSERT_TRUE(w.append(std::vector<float>(9600, 0.125f)).has_value());
    ASSERT_TRUE(w.finish().has_value());
    const std::vector<std::string> commands[] = {{"play", file}, {"tone", "--hz", "440", "--seconds", "0.2"}};
    for (const auto& args : commands) {
        SCOPED_TRACE(args.front());
        SetUp();
        drain_tail_seconds_ = 0.1;
        EXPECT_EQ(run(args), kExitOk) << err_.text_;
        // Must stop the test here: drained_at still at -1 would make the differences below look
        // like a long tail.
        ASSERT_GE(g.drained_at, 0) << "the queue never ran empty";
        EXPECT_EQ(g.closes, 1);
        EXPECT_GE(g.closed_at - g.drained_at, 0.1) << "closed before the engine's tail had played";
        // The upper bound leaves 0.01 s for polling, so the tail may not be waited for twice or
        // rounded up generously. Both times come from the tool's own clock, not from real time.
        EXPECT_LT(g.closed_at - g.drained_at, 0.1 + 0.01) << "kept open long after it";
        TearDown();
    }
}

TEST_F(Commands, ToneOnTheDefaultOutput) {
    EXPECT_EQ(run({"tone", "--hz", "1000", "--seconds", "0.25", "--dbfs", "-20"}), kExitOk) << err_.text_;
    EXPECT_EQ(g.opened_id, "<null>");
    // 0.25 s * 48000 = 12000 samples. A level of -20 dBFS is an amplitude of 10^(-20/20) = 0.1,
    // which is the peak checked next; the tolerance allows for samples that miss the exact crest.
    ASSERT_EQ(g.rendered.size(), 12000u);
    EXPECT_NEAR(peak_of(g.rendered), std::pow(10.0, -1.0), 1e-3);
}

TEST_F(Commands, PlayRefusesAnUnsupportedFileBeforeOpeningAStream) {
    const std::string file = path("cd.wav");
    auto header = wav_header(2);
    header[24] = 0x44;  // 44100 Hz
    header[25] = 0xAC;
    header[26] = 0;
    // The length is given as 8 because the literal is all zero bytes and would otherwise end at
    // the first. It makes the two 4-byte samples the header announces, so the sample rate is the
    // reason for the refusal and not a short file.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(header.data()), header.size()).write("\0\0\0\0\0\0\0\0", 8);
    EXPECT_EQ(run({"play", file}), kExitFailed);
    EXPECT_NE(err_.text_.find("cd.wav: WAV format not supported: 44100 Hz, 1 channel, 32-bit float"), std::string::npos)
        << err_.text_;
    EXPECT_NE(err_.text_.find("sox in.wav -r 48000 out.wav"), std::string::npos) << "says how to convert it: " << err_.text_;
    EXPECT_EQ(g.opened_id, "<none>");
}

// Stereo 16-bit PCM, as most files people have are: played as the average
// of its channels, in the file's order.
TEST_F(Commands, PlayDownmixesStereoPcm) {
    const std::string file = path("stereo.wav");
    std::vector<uint8_t> image = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                  1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0, 0xEE, 2, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    std::vector<int16_t> frames;
    for (int i = 0; i < 6000; ++i) {
        // The channels differ by a constant 1000, so their average is i % 2000 + 500. Taking just
        // the left or the right one would be off by 500, and the ramp shows any change of order.
        frames.push_back(int16_t(i % 2000));           // left
        frames.push_back(int16_t(i % 2000 + 1000));  // right
    }
    const uint32_t bytes = uint32_t(frames.size() * 2);
    // Fills in the data size, lowest byte first: 6000 frames * 2 channels * 2 bytes = 24000, or
    // 0x5DC0, stored as C0 5D 00 00. The RIFF size near the start stays zero, and play is expected
    // to accept that.
    for (int b = 0; b < 4; ++b) image[40 + b] = uint8_t(bytes >> (8 * b));
    const auto* raw = reinterpret_cast<const uint8_t*>(frames.data());
    // Copies the samples as they lie in memory, which matches the file's byte order on a
    // little-endian machine.
    image.insert(image.end(), raw, raw + bytes);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    EXPECT_EQ(run({"play", file}), kExitOk) << err_.text_;
    ASSERT_EQ(g.rendered.size(), 6000u);
    for (size_t i = 0; i < g.rendered.size(); ++i) ASSERT_FLOAT_EQ(g.rendered[i], float(i % 2000 + 500) / 32768) << i;
}

TEST_F(Commands, PlaybackFailureIsReportedWhileWritingAndWhileDraining) {
    for (int after : {1, 3}) {
        // Reset by hand instead of with SetUp, so closes adds up over both rounds and the check
        // after the loop can expect 2.
        g.rendered.clear();
        g.writes = 0;
        g.queued = 0;
        g.fail_write_after = after;
        err_.text_.clear();
        // 3 writes of 4800 fill the file; failing after 3 is seen while waiting for the drain.
        EXPECT_EQ(run({"tone", "--hz", "440", "--seconds", "0.3"}), kExitFailed) << after;
        EXPECT_EQ(err_.text_, "kelo-audio: ka_write failed: dispositivo padrão trocado\n");
    }
    EXPECT_EQ(g.closes, 2);
}

TEST_F(Commands, StalledPlaybackEnds) {
    // The engine takes nothing, so the 0.1 s tone, 4800 samples, stays queued in full and the
    // message can name that exact number.
    g.drain_per_call = 0;
    EXPECT_EQ(run({"tone", "--hz", "440", "--seconds", "0.1"}), kExitFailed);
    EXPECT_EQ(err_.text_, "kelo-audio: playback stalled: 4800 samples still queued after 0.2 s\n");
}

TEST_F(Commands, CtrlCClearsThePlaybackAndClosesIt) {
    g.stop_on_first_write = true;
    // Slow enough that much of the first block is still queued when the stop is noticed, so there
    // is something to clear.
    g.drain_per_call = 100;
    EXPECT_EQ(run({"tone", "--hz", "440", "--seconds", "10"}), kExitInterrupted);
    EXPECT_TRUE(g.cleared);
    EXPECT_EQ(g.queued, 0u) << "the faded remainder plays out before closing";
    EXPECT_EQ(g.closes, 1);
    // One block out of the 480000 samples that ten seconds would need: nothing more is generated
    // after the stop. Clearing shortens the queue but not this record of what was written.
    EXPECT_EQ(g.rendered.size(), 4800u);
    EXPECT_EQ(err_.text_, "kelo-audio: stopped by Ctrl+C\n");
}

// duck tells the truth: a process that is not running, or a state file that
// cannot be written, is refused with exit status 1 before anything is ducked.
TEST_F(Commands, DuckRefusesWhatItCannotDo) {
    std::filesystem::create_directories(dir_ / "locked");
    // The folder is an ordinary one on disk; the refusal comes from the fake system, so the test
    // does not depend on the permissions of the account that runs it.
    system_.read_only.insert(path("locked"));
    std::ofstream(path("a-file")) << "not a folder";
    struct Case {
        std::string pid, state;
        std::string said;
    } cases[] = {
        {"999999", path("s.json"), "kelo-audio: no running process 999999\n"},
        {"0", path("s.json"), "kelo-audio: no running process 0\n"},
        {"99", dir_.string(), "kelo-audio: cannot write the state file " + dir_.string() + ": it is a folder, not a file\n"},
        {"99", path("locked") + "/s.json",
         "kelo-audio: cannot write the state file " + path("locked") + "/s.json: " + FakeSystem::kAccessDenied + "\n"},
        {"99", path("locked") + "/new/s.json",
         "kelo-audio: cannot write the state file " + path("locked") + "/new/s.json: cannot make the folder " +
             path("locked") + "/new: " + FakeSystem::kAccessDenied + "\n"},
        {"99", path("a-file") + "/s.json",
         "kelo-audio: cannot write the state file " + path("a-file") + "/s.json: " + path("a-file") + " is a file, not a folder\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pid + " " + c.state);
        err_.text_.clear();
        out_.text_.clear();
        duck_pid = 0;
        EXPECT_EQ(run({"duck", c.pid, "--level", "0.2", "--seconds", "1", "--state", c.state}), kExitFailed);
        EXPECT_EQ(err_.text_, c.said);
        EXPECT_EQ(out_.text_, "");
        EXPECT_EQ(duck_pid, 0u) << "nothing was ducked";
    }
    // A running process and a state file in a folder still to be made: ducked.
    EXPECT_EQ(run({"duck", "99", "--level", "0.2", "--seconds", "0.05", "--state", path("new/s.json")}), kExitOk) << err_.text_;
    EXPECT_EQ(duck_pid, 99u);
    // fake_duck writes nothing to disk, so a file found here could only have been left by the
    // command's own check that the path is writable.
    EXPECT_FALSE(std::filesystem::exists(path("new/s.json"))) << "the probe leaves no file";
}

// recover reads the file before and after ka_recover and says what it held,
// what is gone and what stays; a file it cannot restore from exits 1.
TEST_F(Commands, RecoverSaysWhatTheFileHeldWhatIsGoneAndWhatStays) {
    const std::string app_session = "{0.0.0.00000000}.{out}|app.exe%b{00000000-0000-0000-0000-000000000000}";
    // The two differ in the process number at the end. 99 is running in the fake system and 77 is
    // not, which decides between "not listed" and "gone with its process" in the cases below.
    const std::string instance_77 = app_session + "|1%b77", instance_99 = app_session + "|1%b99";
    const std::string session_id = "{0.0.0.00000000}.{out}|other.exe%b{00000000-0000-0000-0000-000000000000}";
    const std::string file = path("state.json");
    // Builds the text with the same state_file_text the tool's code provides, so the well-formed
    // cases follow the format if it changes. The malformed ones are written out by hand.
    const auto holding = [](std::initializer_list<std::pair<std::string, float>> entries) {
        SavedVolumes volumes;
        for (const auto& [name, volume] : entries) volumes[name] = volume;
        return state_file_text(volumes);
    };
    // Three names but two entries in the expected messages: the one made by left_level_name
    // belongs to session_id and is not counted by itself.
    const std::string two = holding({{instance_99, 0.8f}, {session_id, 0.5f}, {left_level_name(session_id), 0.2f}});
    // Makes an action that stands for what ka_recover does to the file: empty text removes it,
    // other text replaces it. The text is captured by copy because the action runs long after this
    // call has returned.
    const auto leaves = [&](std::string text) {
        return [text](const std::string& p) {
            if (text.empty()) std::filesystem::remove(p);
            else std::ofstream(p, std::ios::binary) << text;
        };
    };
    struct Case {
        const char* what;
        // An absent value and an empty string are different cases: no file is a success with
        // nothing to restore, while a file of zero bytes is a failure.
        std::optional<std::string> before;  // none: no file
        std::function<void(const std::string&)> recover_does;
        int exit_status;
        std::string said;  // on standard output for 0, standard error for 1
    } cases[] = {
        {"no file", std::nullopt, nullptr, kExitOk, "no state file at " + file + ": nothing to restore"},
        {"two entries, one given back", two, leaves(holding({{session_id, 0.5f}, {left_level_name(session_id), 0.2f}})),
         kExitOk, file + ": 2 entries; 1 given back; 1 kept for a session that is not running; the file stays"},
        {"an instance not listed, its process running", holding({{instance_99, 0.8f}}), nullptr, kExitOk,
         file + ": 1 entry; 1 kept for a session that is not listed; the file stays"},
        {"everything given back", two, leaves(""), kExitOk, file + ": 2 entries; 2 given back; the file is removed"},
        {"an entry whose process has gone", holding({{instance_77, 0.8f}}), leaves(""), kExitOk,
         file + ": 1 entry; 1 gone with its process; the file is removed"},
        {"an empty object", "{}", leaves(""), kExitOk, file + ": 0 entries; the file is removed"},
        {"a byte order mark", "\xEF\xBB\xBF" + two, leaves(""), kExitFailed,
         "kelo-audio: " + file + " is not a state file (a byte order mark at the start); removed, nothing restored"},
        {"a null volume", R"({"a":null})", leaves(""), kExitFailed,
         "kelo-audio: " + file + " is not a state file (the value of \"a\" is not a number); removed, nothing restored"},
        {"text after the object", R"({"a":0.5} and more)", leaves(""), kExitFailed,
         "kelo-audio: " + file + " is not a state file (text after the JSON object); removed, nothing restored"},
        {"an array", "[0.5]", leaves(""), kExitFailed,
         "kelo-audio: " + file + " is not a state file (not a JSON object); removed, nothing restored"},
        {"not UTF-8", "{\"\xFF\":0.5}", nullptr, kExitFailed,
         "kelo-audio: " + file + " is not a state file (not UTF-8 text); left as it is, nothing restored"},
        {"an empty file", "", leaves(""), kExitFailed,
         "kelo-audio: " + file + " is not a state file (an empty file); removed, nothing restored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(file);
        // Binary mode keeps the bytes exactly as given, which the byte order mark and the invalid
        // UTF-8 case rely on.
        if (c.before) std::ofstream(file, std::ios::binary) << *c.before;
        recover_does = c.recover_does;
        out_.text_.clear();
        err_.text_.clear();
        EXPECT_EQ(run({"recover", file}), c.exit_status);
        EXPECT_EQ(c.exit_status == kExitOk ? out_.text_ : err_.text_, c.said + "\n");
        // Holds in every case, so ka_recover is called even when the file is missing or
        // unreadable; the command's own reading serves the report and does not decide whether to
        // call.
        EXPECT_EQ(recovered, file);
    }
    // A folder given as the state file.
    recover_does = nullptr;
    err_.text_.clear();
    EXPECT_EQ(run({"recover", dir_.string()}), kExitFailed);
    EXPECT_EQ(err_.text_, "kelo-audio: cannot read the state file " + dir_.string() +
                              ": it is a folder, not a file; nothing restored, the file stays\n");
}

// An endpoint id that is not there points to where the ids are listed.
TEST_F(Commands, AnUnknownEndpointIdPointsToTheTable) {
    for (int i = 0; i < 4800; ++i) g.capture.push_back(0);
    std::vector<uint8_t> wav = wav_header(480);
    // Adds 480 silent samples of 4 bytes to match the header, so play accepts the file and gets as
    // far as the open that fails.
    wav.resize(wav.size() + 480 * 4, 0);
    std::ofstream(path("in.wav"), std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    g.open_fails = true;
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"tone", "--hz", "440", "--seconds", "1", "--device", "nope"}, "; the ids are in \"kelo-audio devices --table\"\n"},
        {{"play", path("in.wav"), "--device", "nope"}, "; the ids are in \"kelo-audio devices --table\"\n"},
        {{"record", "--device", "nope", "--seconds", "1", path("x.wav")},
         "; the ids are in \"kelo-audio devices --inputs --table\"\n"},
    };
    for (const auto& [args, hint] : cases) {
        SCOPED_TRACE(args[0]);
        err_.text_.clear();
        EXPECT_EQ(run(args), kExitFailed);
        // Checks the end of the message alone, since the error text before it is covered
        // elsewhere. Recording is pointed to the inputs table, the two playback commands to the
        // plain one.
        EXPECT_TRUE(err_.text_.ends_with(hint)) << err_.text_;
    }
    // Without an id (the default output) there is nothing to look up.
    err_.text_.clear();
    EXPECT_EQ(run({"tone", "--hz", "440", "--seconds", "1"}), kExitFailed);
    EXPECT_EQ(err_.text_.find("--table"), std::string::npos) << err_.text_;
}

// A file that cannot be opened says why, as Windows says it; a folder given
// as a file says so.
TEST_F(Commands, FilesThatCannotBeOpenedSayWhy) {
    // Enough for the record cases, which ask for 0.1 s or 4800 samples, so a wrong result there
    // would not be a stall. Their streams are opened before the file fails, and TearDown checks
    // that they are closed.
    for (int i = 0; i < 48000; ++i) g.capture.push_back(0);
    struct Case {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"play", path("missing.wav")}, "kelo-audio: " + path("missing.wav") + ": cannot open the file: " + FakeSystem::kNotFound + "\n"},
        {{"play", dir_.string()}, "kelo-audio: " + dir_.string() + ": cannot open the file: it is a folder, not a file\n"},
        {{"record", "--loopback", "--seconds", "0.1", dir_.string()},
         "kelo-audio: " + dir_.string() + ": cannot create the file: it is a folder, not a file\n"},
        {{"record", "--loopback", "--seconds", "0.1", path("no-such-folder") + "/x.wav"},
         "kelo-audio: " + path("no-such-folder") + "/x.wav: cannot create the file: the folder " + path("no-such-folder") +
             " does not exist\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        err_.text_.clear();
        EXPECT_EQ(run(c.args), kExitFailed);
        EXPECT_EQ(err_.text_, c.said);
    }
}

TEST_F(Commands, DuckAndRecoverPassTheirArguments) {
    EXPECT_EQ(run({"duck", "99", "--level", "0.25", "--seconds", "0.05", "--state", "C:\\st.json"}), kExitOk) << err_.text_;
    EXPECT_EQ(duck_pid, 99u);
    EXPECT_FLOAT_EQ(duck_level, 0.25f);
    EXPECT_EQ(duck_state, "C:\\st.json");
    EXPECT_EQ(unducks, 1);

    // fake_duck still returns its handle, so the trouble is visible only through ka_error. The
    // command has to ask for it and exit with a failure instead of taking the handle as proof.
    g.last_error = "ajustar volume do original: Windows returned an error: 0x88890004";
    EXPECT_EQ(run({"duck", "99", "--level", "0.25", "--seconds", "0.01", "--state", "s"}), kExitFailed);
    EXPECT_EQ(err_.text_, "kelo-audio: while ducking: " + g.last_error + "\n");
    // Two in total: the duck is undone after a failure as well as after a normal end.
    EXPECT_EQ(unducks, 2);

    // ka_recover returns nothing, so a text left in ka_error is its one sign of failure; the
    // message from the duck above would make this run fail.
    g.last_error.clear();
    EXPECT_EQ(run({"recover", "C:\\st.json"}), kExitOk);
    EXPECT_EQ(recovered, "C:\\st.json");
    g.last_error = "falha interna no áudio";
    err_.text_.clear();
    EXPECT_EQ(run({"recover", "C:\\st.json"}), kExitFailed);
    EXPECT_EQ(err_.text_, "kelo-audio: ka_recover failed: falha interna no áudio\n");
}

}  // namespace
