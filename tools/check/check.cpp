#include "check/check.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>

#include "check/check_holdings.h"
#include "check/check_report.h"
#include "check/check_rules.h"
#include "levels.h"
#include "signal_analysis.h"
#include "tone.h"
#include "utf8_path.h"
#include "wav_file.h"

using namespace check_limits;

namespace {

constexpr double kToneHz = 1000, kToneDbfs = -12, kToneSeconds = 0.6;
constexpr double kChildHz = 660, kOwnHz = 1500;  // far apart, neither a harmonic of the other
constexpr float kDuckLevel = 0.25f;
constexpr float kDuckStartVolume = 0.8f;  // the child's session is set here before ducking
constexpr double kChildStartSeconds = 8;   // a child's first stream open, Wine's process start included
constexpr double kSessionWaitSeconds = 3;  // a new or changed session shows in ka_apps within this
constexpr double kDefaultChangeWait = 60;  // how long a person gets to switch the default output
constexpr double kOutputReturnSeconds = 5; // a Bluetooth headset's output is back within this after a profile switch
constexpr double kSecondSessionPoll = 0.005;  // how often a new session of the ducked child is looked at
constexpr double kEarToneSeconds = 1.5;  // the tone played for the ear alone, where loopback is unavailable
constexpr size_t kChunk = 4800;

// Thrown inside the check only, when Ctrl+C asks it to stop.
struct Stopped {};

class Check;

// One step of the check: its number and name in the rows, what its open
// calls try (for the table of refusals), whether it needs a person at the
// PC, and the member that runs it. kSteps below lists them in run order.
struct Step {
    int number;
    const char* name;
    Capability capability;
    const char* needs_person;  // why it needs --interactive; null when it does not
    void (Check::*run)();
};
std::span<const Step> steps();

class Check {
public:
    Check(const ToolCommand& command, ToolContext& context, CheckHost& host)
        : command_(command), c_(context), api_(context.api), host_(host), holdings_(context.api, host) {}

    ~Check() { clean_up(); }

    int run() {
        started_ = utc_now();
        if (const char* missing = missing_export(api_)) {
            c_.err.write(std::string("kelo-audio: ") + missing + " is not available in this build\n");
            return kExitFailed;
        }
        // What cannot work is refused before the person spends their time on the steps.
        if (const auto refused = refusal_before_step_1()) {
            c_.err.write("kelo-audio: " + *refused + "\n");
            return kExitUsage;
        }
        system_ = host_.system();
        versions_ = host_.versions();
        say("kelo-audio check: every capability of kelo_audio.dll on this machine (" + system_text(system_) + "; " +
            versions_text(versions_) + ")\n");
        bool interrupted = false;
        try {
            for (const Step& step : steps()) {
                step_ = &step;
                if (step.needs_person && !command_.interactive) {
                    add(skipped(std::string("needs --interactive: ") + step.needs_person));
                    continue;
                }
                (this->*step.run)();
            }
        } catch (const Stopped&) {
            interrupted = true;
        }
        step_ = nullptr;
        clean_up();
        const int status = interrupted ? kExitInterrupted : check_exit_status(rows_, command_.strict);
        // The rows so far as JSON, in the order of their steps, for automation;
        // no summary of a check that did not finish.
        if (!interrupted) say(summary_line(rows_, command_.strict));
        std::stable_sort(rows_.begin(), rows_.end(), [](const CheckRow& a, const CheckRow& b) { return a.step < b.step; });
        if (command_.json) c_.out.write(rows_json(rows_));
        if (interrupted) console_text_ += "kelo-audio: stopped by Ctrl+C\n";
        write_report(interrupted, status);
        if (interrupted) {
            c_.err.write("kelo-audio: stopped by Ctrl+C\n");
            return kExitInterrupted;
        }
        // What was measured is lost when it cannot be sent back.
        if (!write_failures_.empty()) {
            for (const auto& failure : write_failures_) c_.err.write("kelo-audio: " + failure + "\n");
            return kExitFailed;
        }
        return status;
    }

private:
    // --- the library, with everything it hands out owned here -------------

    std::string take(char* text) {
        std::string copy = text ? text : "";
        api_.free(text);
        return copy;
    }
    std::string error_text() { return take(api_.error()); }

    using Stream = CheckHoldings::Stream;

    // --- time and Ctrl+C --------------------------------------------------

    double now() const { return c_.clock.now(); }
    void stop_if_asked() const {
        if (c_.stop.load()) throw Stopped{};
    }
    void wait(double seconds) const {
        const double until = now() + seconds;
        while (now() < until) {
            stop_if_asked();
            c_.clock.sleep(std::min(0.01, std::max(0.0, until - now())));
        }
    }
    // Asks done() every `every` seconds until it says yes or `seconds` have
    // passed (Ctrl+C ends the wait); whether it said yes. It is asked once
    // more when the time is up.
    bool poll_until(double seconds, double every, const std::function<bool()>& done) const {
        const double until = now() + seconds;
        while (true) {
            if (done()) return true;
            if (now() >= until) return false;
            wait(std::min(every, std::max(0.0, until - now())));
        }
    }

    // --- rows -------------------------------------------------------------

    void add(CheckRow row) {
        // A step that ends while Ctrl+C is pending may have failed because of it (Wine fails a
        // process start the console event interrupts): its row is not shown.
        stop_if_asked();
        row.run = static_cast<int>(rows_.size()) + 1;
        say(row_text(row, name_width()));
        rows_.push_back(std::move(row));
    }
    static size_t name_width() {
        size_t width = 0;
        for (const Step& step : steps()) width = std::max(width, std::string_view(step.name).size());
        return width;
    }
    // The row of the step that runs now, as the table names it.
    CheckRow new_row() const { return make_row(step_->number, step_->name); }
    CheckRow skipped(std::string why) const {
        CheckRow row = new_row();
        row.status = RowStatus::Skipped;
        row.error = std::move(why);
        return row;
    }
    // "see step 5": where a row sends the reader, by the step's function.
    static std::string see(void (Check::*run)());
    // The row of a step whose open call failed: the table of refusals decides,
    // and its hint comes first, so that the text still ends with Windows' code.
    void open_failed(CheckRow& row, const char* call, const std::string& text) {
        open_failed(row, step_->capability, call, text);
    }
    void open_failed(CheckRow& row, Capability capability, const char* call, const std::string& text) {
        const OpenVerdict verdict = judge_open_failure(capability, text, system_);
        row.status = verdict.status;
        row.error = (verdict.hint.empty() ? "" : verdict.hint + ": ") + (*call ? std::string(call) + ": " : "") + text;
    }

    // --- capture ----------------------------------------------------------

    struct Capture {
        std::vector<float> samples;
        std::vector<PacePoint> pace;  // from the first reading on
        std::string error;            // a failed ka_read
    };

    // Reads the stream for seconds (while also calling between, if given, each turn).
    Capture capture(StreamHandle* stream, double seconds, const std::function<void()>& between = {}) {
        Capture got;
        std::vector<float> buffer(kChunk);
        const double start = now();
        while (true) {
            stop_if_asked();
            intptr_t n = 0;
            while ((n = api_.read(stream, buffer.data(), buffer.size())) > 0)
                got.samples.insert(got.samples.end(), buffer.begin(), buffer.begin() + n);
            if (n < 0) {
                got.error = "ka_read: " + error_text();
                return got;
            }
            const double t = now();
            got.pace.push_back({t - start, double(got.samples.size())});
            if (t - start >= seconds) return got;
            if (between) between();
            c_.clock.sleep(0.01);
        }
    }

    // The folders the recordings go into: --keep's, and the report's "wavs".
    std::vector<std::filesystem::path> wav_folders() const {
        std::vector<std::filesystem::path> folders;
        if (!command_.keep_dir.empty()) folders.push_back(utf8_path(command_.keep_dir));
        if (!command_.report_dir.empty()) folders.push_back(utf8_path(command_.report_dir) / "wavs");
        return folders;
    }
    void keep(const char* file, const std::vector<float>& samples) {
        for (const auto& folder : wav_folders()) {
            std::error_code ignored;
            std::filesystem::create_directories(folder, ignored);
            WavWriter wav;
            const auto path = folder / file;
            if (wav.open(path) && wav.append(samples) && wav.finish()) continue;
            write_failures_.push_back("could not keep " + utf8_text(path) + ": " + write_refusal(path));
        }
    }
    // Why a file the check writes could not be written, as the system says.
    std::string write_refusal(const std::filesystem::path& path) const {
        return cannot_write_file(utf8_text(path), c_.system, false).value_or("the write failed");
    }

    // --- the console text and the report folder ---------------------------

    // The table's text: on the console (unless --json) and in the report's check.txt.
    void say(const std::string& text) {
        if (!command_.json) c_.out.write(text);
        console_text_ += text;
    }

    // What makes the check pointless before it starts: an output id that is
    // not listed, a report or --keep folder that holds files (nothing in it is
    // overwritten), is a file, or cannot be written. The reason, or none.
    std::optional<std::string> refusal_before_step_1() {
        if (!command_.device_id.empty()) {
            if (const auto unknown = unknown_output()) return unknown;
        }
        if (!command_.report_dir.empty()) {
            if (const auto refused = prepare_folder(command_.report_dir, "the report folder")) return refused;
            const auto folder = utf8_path(command_.report_dir);
            // Its files are made now; the recordings' folder too.
            for (const char* name : {"check.txt", "check.json"}) {
                if (const auto refused = cannot_write_file(utf8_text(folder / name), c_.system, false))
                    return "cannot write " + utf8_text(folder / name) + ": " + *refused;
                std::ofstream made(folder / name, std::ios::binary);
                if (!made) return "cannot write " + utf8_text(folder / name);
            }
            std::error_code error;
            std::filesystem::create_directories(folder / "wavs", error);
            if (error) return "cannot create " + utf8_text(folder / "wavs") + ": " + error.message();
        }
        if (!command_.keep_dir.empty()) {
            if (const auto refused = prepare_folder(command_.keep_dir, "the --keep folder")) return refused;
        }
        for (const auto& folder : wav_folders()) {
            if (const auto refused = cannot_write_file(utf8_text(folder / "round-trip.wav"), c_.system, false))
                return "cannot write into " + utf8_text(folder) + ": " + *refused;
        }
        return std::nullopt;
    }

    // An output id given with --output that ka_devices does not list: the
    // reason, with the ids and names it lists. None when it is listed, or when
    // the listing cannot be read (step 1 then says why).
    std::optional<std::string> unknown_output() {
        char* json = api_.devices(1);
        if (!json) {
            (void)error_text();
            return std::nullopt;
        }
        EndpointLists listed;
        if (judge_endpoints(take(json), "[]", "", listed).status != RowStatus::Pass) return std::nullopt;
        if (output_to_check(listed, command_.device_id)) return std::nullopt;
        std::string text = "no output has the id \"" + command_.device_id + "\"; the outputs are:";
        for (const auto& e : listed.outputs) text += "\n  " + e.id + "  " + e.name + (e.is_default ? " (default)" : "");
        if (listed.outputs.empty()) text += " none";
        return text;
    }

    // A folder for the check's files is new or empty, so that nothing in it is
    // overwritten; the reason when it is not, or cannot be made.
    std::optional<std::string> prepare_folder(const std::string& dir, const std::string& what) {
        const auto folder = utf8_path(dir);
        std::error_code error;
        if (std::filesystem::exists(folder, error)) {
            if (!std::filesystem::is_directory(folder, error)) return what + " " + dir + " is a file; name a new or empty folder";
            if (!std::filesystem::is_empty(folder, error))
                return what + " " + dir + " is not empty; name a new or empty folder, so that nothing in it is overwritten";
            return std::nullopt;
        }
        if (const auto refused = cannot_write_file(utf8_text(folder / "probe"), c_.system, true))
            return "cannot create " + what + " " + dir + ": " + *refused;
        if (!std::filesystem::create_directories(folder, error) && error)
            return "cannot create " + what + " " + dir + ": " + error.message();
        return std::nullopt;
    }

    static std::string utc_now() {
        using namespace std::chrono;
        return utc_time_text(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
    }

    void write_report(bool stopped, int status) {
        if (command_.report_dir.empty()) return;
        const auto folder = utf8_path(command_.report_dir);
        ReportFacts facts{system_text(system_), versions_.tool, versions_.library};
        facts.tool_build = versions_.tool_build;
        facts.dll_build = versions_.library_build;
        facts.started = started_;
        facts.ended = utc_now();
        const auto given = [](const std::string& text) { return text.empty() ? std::nullopt : std::optional(text); };
        facts.text_options = {{"output", given(command_.device_id)}, {"keep", given(command_.keep_dir)},
                              {"report", command_.report_dir}};
        facts.flag_options = {{"interactive", command_.interactive}, {"strict", command_.strict}, {"json", command_.json}};
        if (output_) facts.output = ReportEndpoint{output_->id, output_->name};
        if (const ListedEndpoint* input = default_input()) facts.input = ReportEndpoint{input->id, input->name};
        facts.stopped = stopped;
        facts.exit_status = status;
        const std::pair<const char*, std::string> files[] = {{"check.txt", console_text_},
                                                              {"check.json", report_json(facts, rows_)}};
        for (const auto& [name, text] : files) {
            std::ofstream file(folder / name, std::ios::binary);
            file << text;
            if (!file.flush()) write_failures_.push_back("could not write " + utf8_text(folder / name) + ": " + write_refusal(folder / name));
        }
    }

    const ListedEndpoint* default_input() const {
        for (const auto& e : lists_.inputs)
            if (e.is_default) return &e;
        return nullptr;
    }

    // --- questions only an ear can answer ---------------------------------

    // Asks the person at the PC; a row that says what they answered. The
    // answer `fails` makes it a FAIL with the question in its text; Enter, or
    // input that has ended, leaves it SKIPPED.
    CheckRow ask(const std::string& question, char fails) {
        host_.discard_typed_keys();
        c_.err.write(std::string("check: ") + question + " (y or n, Enter to skip) ");
        std::optional<char> answer;
        while (true) {
            stop_if_asked();
            answer = host_.key(0.05);
            if (answer && (*answer == 'y' || *answer == 'n' || *answer == '\r' || *answer == '\0')) break;
            c_.clock.sleep(0);
        }
        c_.err.write(*answer == 'y' || *answer == 'n' ? std::string(1, *answer) + "\n" : std::string("\n"));
        CheckRow row = new_row();
        if (*answer == '\r' || *answer == '\0') {
            row.status = RowStatus::Skipped;
            row.error = std::string(question) + ": not answered";
        } else if (*answer == fails) {
            fail(row, std::string(question) + ": answered " + *answer);
        } else {
            row.figures = std::string(question) + ": " + *answer;
        }
        return row;
    }

    // Whether the step of that function has run and passed.
    bool passed(void (Check::*run)()) const { return status_of(run) == RowStatus::Pass; }
    // The status of that step's row; none before it has run.
    std::optional<RowStatus> status_of(void (Check::*run)()) const {
        for (const auto& row : rows_)
            if (row.step == step_number(run)) return row.status;
        return std::nullopt;
    }

    // --- the steps --------------------------------------------------------
public:
    void ask_tone_in_both_ears() {
        if (passed(&Check::step_round_trip)) return add(ask("Did you hear the 1000 Hz tone in both ears (or both speakers)?", 'n'));
        // Where this system cannot record the output, only the ear can judge it:
        // the tone plays again for the question.
        if (!output_ || status_of(&Check::step_round_trip) != RowStatus::Unavailable)
            return add(skipped("no tone was heard back (" + see(&Check::step_round_trip) + ")"));
        CheckRow row = new_row();
        Stream render(holdings_, api_.open_render(output_->id.c_str()));
        if (!render) {
            open_failed(row, Capability::Render, "ka_open_render", error_text());
            return add(std::move(row));
        }
        ToneGenerator tone(kToneHz, kToneHz, kEarToneSeconds, from_dbfs(kToneDbfs));
        std::vector<float> played(tone.total());
        tone.fill(played.data(), played.size());
        c_.err.write("check: this output cannot be recorded here, so only your ear can tell: a 1000 Hz tone plays now on " +
                     output_->name + "\n");
        if (api_.write(render.get(), played.data(), played.size()) != 0) {
            fail(row, "ka_write: " + error_text());
            return add(std::move(row));
        }
        float probe = 0;
        poll_until(kEarToneSeconds + 1, 0.05, [&] { return api_.queued(render.get()) == 0 || api_.write(render.get(), &probe, 0) != 0; });
        render.close();
        add(ask("Loopback is unavailable, so the check cannot hear it: did you hear the 1000 Hz tone just now in both ears "
                "(or both speakers)?",
                'n'));
    }

    void ask_child_back_as_loud() {
        if (!passed(&Check::step_ducking) && !passed(&Check::step_crash_recovery))
            return add(skipped("nothing was lowered and put back (see steps " + std::to_string(step_number(&Check::step_ducking)) +
                               " and " + std::to_string(step_number(&Check::step_crash_recovery)) + ")"));
        add(ask("Did the child's tone come back as loud as before?", 'n'));
    }

    void ask_nothing_playing() {
        // Everything the check started has ended by now.
        clean_up();
        add(ask("Is anything still playing?", 'y'));
    }

    void step_endpoints() {
        char* outputs = api_.devices(1);
        const std::string outputs_error = outputs ? "" : error_text();
        char* inputs = api_.devices(0);
        const std::string inputs_error = inputs ? "" : error_text();
        const std::string outputs_json = take(outputs), inputs_json = take(inputs);
        if (!outputs || !inputs) {
            CheckRow row = new_row();
            open_failed(row, outputs ? "ka_devices(0)" : "ka_devices(1)", outputs ? inputs_error : outputs_error);
            add(std::move(row));
            return;
        }
        CheckRow row = judge_endpoints(outputs_json, inputs_json, command_.device_id, lists_);
        row.step = step_->number;
        row.name = step_->name;
        if (row.status == RowStatus::Pass) output_ = output_to_check(lists_, command_.device_id);
        // What the check ran on goes with the rows, also in the JSON.
        row.figures = system_text(system_) + "; " + row.figures;
        row.counts.push_back({"windows_major", system_.major});
        row.counts.push_back({"windows_minor", system_.minor});
        row.counts.push_back({"windows_build", system_.build});
        row.flags.push_back({"wine", !system_.wine.empty()});
        row.texts.push_back({"wine_version", system_.wine.empty() ? std::nullopt : std::optional(system_.wine)});
        row.texts.push_back({"tool_version", versions_.tool});
        row.texts.push_back({"dll_version", versions_.library});
        row.texts.push_back({"tool_build", versions_.tool_build});
        row.texts.push_back({"dll_build", versions_.library_build});
        if (output_) row.texts.push_back({"output_id", output_->id});
        // What kind of output and input these are, read with the check's own calls.
        if (output_) describe_endpoint(row, "output", output_->name, host_.endpoint_facts(output_->id));
        if (row.status == RowStatus::Pass) {
            const auto input = std::find_if(lists_.inputs.begin(), lists_.inputs.end(), [](const auto& e) { return e.is_default; });
            if (input != lists_.inputs.end()) {
                describe_endpoint(row, "input", input->name, host_.endpoint_facts(input->id));
                row.texts.push_back({"input_id", input->id});
            }
            else describe_endpoint(row, "input", "(no input is the default)", {});
        }
        add(std::move(row));
    }

    void step_round_trip() {
        if (!output_) return add(skipped(no_output()));
        if (!output_still_there()) return;
        CheckRow row = new_row();
        Stream capture_stream(holdings_, nullptr);
        if (!hear_output(*output_, capture_stream, row)) return add(std::move(row));
        Stream render(holdings_, api_.open_render(output_->id.c_str()));
        if (!render) {
            open_failed(row, Capability::Render, "ka_open_render", error_text());
            return add(std::move(row));
        }
        // The capture settles first; the first write is then placed on the capture's own count.
        Capture settled = capture(capture_stream.get(), 0.2);
        if (!settled.error.empty()) {
            fail(row, settled.error);
            return add(std::move(row));
        }
        ToneGenerator tone(kToneHz, kToneHz, kToneSeconds, from_dbfs(kToneDbfs));
        std::vector<float> played(tone.total());
        tone.fill(played.data(), played.size());
        const size_t written_at = settled.samples.size() + api_.queued(capture_stream.get());
        if (api_.write(render.get(), played.data(), played.size()) != 0) {
            fail(row, "ka_write: " + error_text());
            return add(std::move(row));
        }
        std::string write_error;
        Capture rest = capture(capture_stream.get(), kToneSeconds + kMaxDelay + 0.2, [&] {
            float probe = 0;
            if (write_error.empty() && api_.write(render.get(), &probe, 0) != 0) write_error = "ka_write: " + error_text();
        });
        render.close();
        capture_stream.close();
        std::vector<float> recorded = std::move(settled.samples);
        recorded.insert(recorded.end(), rest.samples.begin(), rest.samples.end());
        keep("round-trip.wav", recorded);
        if (!rest.error.empty()) fail(row, rest.error);
        if (!write_error.empty()) fail(row, write_error);
        if (row.status != RowStatus::Pass) return add(std::move(row));
        const std::span<const float> after(recorded.data() + std::min(written_at, recorded.size()),
                                           recorded.size() - std::min(written_at, recorded.size()));
        judge_round_trip(row, after, kToneHz, kToneDbfs, host_.master_volume(output_->id));
        add(std::move(row));
    }

    void step_silent_loopback() {
        if (!output_) return add(skipped(no_output()));
        if (!output_still_there()) return;
        CheckRow row = new_row();
        row.figures = "loopback of " + output_->name;
        Stream stream(holdings_, api_.open_capture(output_->id.c_str(), 1));
        if (!stream) {
            open_failed(row, "ka_open_capture (loopback)", error_text());
            return add(std::move(row));
        }
        pace_row(row, stream.get(), true, "silent-loopback.wav");
        add(std::move(row));
    }

    void step_microphone() {
        // Nothing of the children plays while the microphone records.
        clean_up();
        CheckRow row = new_row();
        bool has_default = false;
        for (const auto& e : lists_.inputs)
            if (e.is_default) {
                row.figures = e.name;
                has_default = true;
            }
        // Judged only on a listing step 1 could read.
        if (!has_default && passed(&Check::step_endpoints)) {
            row.status = RowStatus::Unavailable;
            row.error = "no microphone: no input is the default";
            return add(std::move(row));
        }
        Stream stream(holdings_, api_.open_capture(nullptr, 0));
        if (!stream) {
            open_failed(row, "ka_open_capture (default input)", error_text());
            return add(std::move(row));
        }
        pace_row(row, stream.get(), false, "microphone.wav");
        add(std::move(row));
    }

    void step_app_capture() {
        if (!output_) return add(skipped(no_output()));
        if (!output_still_there()) return;
        CheckRow row = new_row();
        const auto child = start_child(row, {.args = {"tone", "--hz", fixed_text(kChildHz, 0), "--seconds", "120", "--dbfs",
                                                      fixed_text(kToneDbfs, 0), "--device", output_->id},
                                             .own_tree = true,
                                             .ducks = false,
                                             .sign = "playing "});
        if (!child) return add(std::move(row));
        child_ = *child;
        row.figures = "child pid " + std::to_string(*child) + " plays " + fixed_text(kChildHz, 0) + " Hz, this process " +
                      fixed_text(kOwnHz, 0) + " Hz";
        // This process's own tone plays throughout: the capture must not hear it.
        Stream own(holdings_, api_.open_render(output_->id.c_str()));
        if (!own) {
            open_failed(row, Capability::Render, "ka_open_render", error_text());
            return add(std::move(row));
        }
        ToneGenerator own_tone(kOwnHz, kOwnHz, 3.0, from_dbfs(kToneDbfs));
        std::vector<float> own_samples(own_tone.total());
        own_tone.fill(own_samples.data(), own_samples.size());
        if (api_.write(own.get(), own_samples.data(), own_samples.size()) != 0) {
            fail(row, "ka_write: " + error_text());
            return add(std::move(row));
        }
        Stream app(holdings_, api_.open_app(*child));
        if (!app) {
            open_failed(row, "ka_open_app", error_text());
            api_.clear(own.get());
            return add(std::move(row));
        }
        Capture got = capture(app.get(), 1.8);
        api_.clear(own.get());
        app.close();
        keep("app-capture.wav", got.samples);
        if (!got.error.empty()) {
            fail(row, got.error);
            return add(std::move(row));
        }
        const size_t skip = std::min<size_t>(got.samples.size(), 14400);  // 300 ms for both streams to settle
        const std::span<const float> heard(got.samples.data() + skip, got.samples.size() - skip);
        if (heard.size() < 24000) {
            fail(row, "only " + std::to_string(got.samples.size()) + " samples arrived in 1.8 s");
            return add(std::move(row));
        }
        judge_isolation(row, amplitude_at(heard, kChildHz), amplitude_at(heard, kOwnHz), kToneDbfs);
        add(std::move(row));
    }

    void step_app_list() {
        if (!child_) return add(skipped(no_child()));
        if (!output_still_there()) return;
        CheckRow row = new_row();
        // Each look ends the wait once it has a row to add.
        std::optional<CheckRow> judged;
        size_t listed_count = 0;
        const auto look = [&]() -> bool {
            Listed listed = list_child();
            listed_count = listed.count;
            if (!listed.error.empty()) {
                open_failed(row, "ka_apps", listed.error);
                judged = row;
                return true;
            }
            if (listed.app) {
                CheckRow listed_row = row;
                judge_app_listed(listed_row, *listed.app, child_);
                if (listed_row.status == RowStatus::Pass) child_session_ = child_volume(&child_session_id_);
                judged = std::move(listed_row);
                return judged->status == RowStatus::Pass;
            }
            judged.reset();
            if (refusal_checked_) return false;
            // The library leaves an output whose sessions cannot be listed out without a word.
            refusal_checked_ = true;
            const auto refusal = host_.session_list_refusal(output_->id);
            if (!refusal) return false;
            row.figures = "ka_apps listed " + std::to_string(listed.count) + " application(s), not the child";
            open_failed(row, "", *refusal);
            // Only where the system cannot list sessions do steps 7 and 8 run on without them.
            if (row.status == RowStatus::Unavailable) session_refusal_ = row.error;
            judged = row;
            return true;
        };
        if (!poll_until(kSessionWaitSeconds, 0.25, look) && !judged) {
            const std::string missing = "ka_apps does not list the child after " + fixed_text(kSessionWaitSeconds, 0) +
                                        " s (" + std::to_string(listed_count) + " application(s) listed)";
            if (system_.wine.empty()) {
                fail(row, missing);
            } else {
                // Wine since 9.15 lists the sessions of the calling process only: what Wine
                // lacks, not a fault. Steps 7 and 8 follow it, as they follow a refusal.
                row.status = RowStatus::Unavailable;
                row.error = std::string(kWineOwnSessionsOnly) + ": " + missing;
                session_refusal_ = row.error;
            }
            judged = row;
        }
        add(std::move(*judged));
    }

    void step_ducking() {
        const auto path = ducking_state_path("duck-state.json");
        if (!path) return;
        CheckRow row = new_row();
        DuckFacts facts = facts_before_ducking();
        // From a known volume above the level, so that the row shows a lowering
        // and its undoing; the child's own volume goes back at the end, since
        // Windows keeps it for the program's next start.
        const std::optional<double> own_volume = session_refusal_ ? std::nullopt : child_volume();
        const bool start_set = !session_refusal_ && host_.set_session_volume(output_->id, child_, kDuckStartVolume);
        if (start_set) {
            if (const auto start = volume_when(kDuckStartVolume, 2)) facts.before = *start;
            child_session_ = facts.before;
        } else if (own_volume) {
            facts.before = *own_volume;
        }
        if (!session_refusal_ && !start_set) row.figures = "could not set the child's session to " + fixed_text(kDuckStartVolume, 2) + " first";
        SecondSessionFacts second;
        std::optional<uint32_t> second_pid;
        const double started = now();
        DuckHandle* handle = api_.duck(child_, kDuckLevel, path->c_str());
        holdings_.hold_duck(handle);
        if (session_refusal_) {
            wait(0.6);  // one pass of the worker
        } else {
            facts.lowered = volume_when(kDuckLevel, kSessionWaitSeconds);
            poll_until(1, 0.05, [&] { return exists(*path); });
            facts.saved = saved_in(*path);
            second = watch_second_session(second_pid);
        }
        const bool wrote_file = exists(*path);
        holdings_.unduck(handle);
        // Ended once ka_unduck has given its session back, so that Windows
        // keeps no lowered volume for it.
        if (second_pid) host_.kill(*second_pid);
        const double ducked_for = now() - started;
        facts.file_removed = !exists(*path);
        if (sessions_refused(row)) {
            row.figures = "ka_duck ran " + fixed_text(ducked_for, 1) + " s, " +
                          (wrote_file ? "wrote a state file" : "wrote no state file") + ", ka_unduck " +
                          (facts.file_removed ? "left none" : "left the file");
            if (!facts.file_removed) fail(row, "ka_unduck left the state file");
            return add(std::move(row));
        }
        facts.after = child_volume();
        judge_duck(row, facts, "ka_unduck");
        judge_second_session(row, second);
        if (start_set && own_volume && host_.set_session_volume(output_->id, child_, static_cast<float>(*own_volume))) {
            child_session_ = own_volume;
        }
        add(std::move(row));
    }

    void step_crash_recovery() {
        const auto path = ducking_state_path("crash-state.json");
        if (!path) return;
        CheckRow row = new_row();
        DuckFacts facts = facts_before_ducking();
        const auto ducker = start_child(row, {.args = {"duck", std::to_string(child_), "--level", fixed_text(kDuckLevel, 2),
                                                       "--seconds", "120", "--state", *path},
                                              .own_tree = false,
                                              .ducks = true,
                                              .sign = "ducking process"});
        if (!ducker) return add(std::move(row));
        const double started = now();
        if (session_refusal_) {
            wait(0.6);  // one pass of its worker
        } else {
            volume_when(kDuckLevel, kSessionWaitSeconds);
            poll_until(1, 0.05, [&] { return exists(*path); });
        }
        // Killed mid-duck, as a crash of the host would end it: nothing of it restores anything.
        const bool ended = host_.kill(*ducker);
        const double ran = now() - started;
        const bool left_file = exists(*path);
        row.figures = "ducking child pid " + std::to_string(*ducker) + " killed after " + fixed_text(ran, 1) + " s" +
                      (left_file ? ", left its state file" : ", left no state file");
        if (!ended) fail(row, "the ducking child did not end when killed");
        if (!session_refusal_) {
            facts.lowered = child_volume();
            facts.saved = saved_in(*path);
        }
        api_.recover(path->c_str());
        facts.file_removed = !exists(*path);
        if (sessions_refused(row)) {
            if (!ended) row.status = RowStatus::Fail;
            if (!facts.file_removed) fail(row, "ka_recover left the state file");
            return add(std::move(row));
        }
        facts.after = volume_when(facts.before, 1);
        judge_duck(row, facts, "ka_recover");
        add(std::move(row));
    }

    void step_default_change() {
        // The children have done their part: nothing of them plays while a person changes the default.
        clean_up();
        CheckRow row = new_row();
        if (lists_.outputs.size() < 2) {
            row.status = RowStatus::Unavailable;
            row.error = "one output";
            return add(std::move(row));
        }
        const auto default_id = [this]() -> std::optional<std::string> {
            char* json = api_.devices(1);
            if (!json) return std::nullopt;
            EndpointLists now_lists;
            (void)judge_endpoints(take(json), "[]", "", now_lists);
            for (const auto& e : now_lists.outputs)
                if (e.is_default) return e.id;
            return std::string();
        };
        const auto first_default = default_id();
        Stream stream(holdings_, api_.open_render(nullptr));
        if (!stream) {
            open_failed(row, "ka_open_render (default output)", error_text());
            return add(std::move(row));
        }
        host_.discard_typed_keys();
        c_.err.write("check: make another output the default in the system's sound settings now (waiting up to " +
                     fixed_text(kDefaultChangeWait, 0) + " s; Enter skips this step)\n");
        std::optional<double> switched_at, failed_at;
        std::string failure_text;
        double last_look = -1;
        bool skipped_by_enter = false;
        std::vector<float> silence(2400, 0.0f);
        poll_until(kDefaultChangeWait, 0.02, [&] {
            const double t = now();
            // Enter before the switch skips the step; other keys are passed over.
            if (!switched_at && host_.key(0) == '\r') {
                skipped_by_enter = true;
                return true;
            }
            if (!failed_at) {
                const bool feed = api_.queued(stream.get()) < 4800;
                if (api_.write(stream.get(), silence.data(), feed ? silence.size() : 0) != 0) {
                    failed_at = t;
                    failure_text = error_text();
                }
            }
            if (!switched_at && t - last_look >= 0.1) {
                last_look = t;
                const auto id = default_id();
                if (id && first_default && *id != *first_default) switched_at = t;
            }
            return (failed_at && switched_at) || (failed_at && t - *failed_at > kDefaultChangeDelay);
        });
        stream.close();
        if (skipped_by_enter) {
            row.status = RowStatus::Skipped;
            row.error = "skipped with Enter";
            return add(std::move(row));
        }
        if (!switched_at && !failed_at) {
            fail(row, "the default output did not change within " + fixed_text(kDefaultChangeWait, 0) + " s");
        } else if (!switched_at) {
            fail(row, "the stream failed with \"" + failure_text + "\" while the default output stayed the same");
        } else {
            std::optional<double> after;
            if (failed_at) after = std::max(0.0, *failed_at - *switched_at);
            judge_default_change(row, after, failure_text);
        }
        const std::string first_name = default_name(first_default);
        add(std::move(row));
        if (switched_at) {
            c_.err.write("check: set the default output back" + (first_name.empty() ? std::string() : " to " + first_name) +
                         " in the system's sound settings\n");
        }
    }

    // The name of the output of that id in step 1's listing; empty when not listed.
    std::string default_name(const std::optional<std::string>& id) const {
        if (!id) return "";
        for (const auto& e : lists_.outputs)
            if (e.id == *id) return e.name;
        return "";
    }

    void step_speech() {
        if (!passed(&Check::step_microphone)) return add(skipped("no microphone to speak into (" + see(&Check::step_microphone) + ")"));
        host_.discard_typed_keys();
        c_.err.write("check: press Enter, then speak into the microphone for " + fixed_text(kSpeechSeconds, 0) +
                     " s as you would to the translator (n to skip) ");
        std::optional<char> answer;
        while (!answer || (*answer != '\r' && *answer != 'n' && *answer != '\0')) {
            stop_if_asked();
            answer = host_.key(0.05);
            c_.clock.sleep(0);
        }
        c_.err.write("\n");
        if (*answer != '\r') return add(skipped("speech into the microphone: not answered"));
        CheckRow row = new_row();
        Stream stream(holdings_, api_.open_capture(nullptr, 0));
        if (!stream) {
            open_failed(row, Capability::Microphone, "ka_open_capture (default input)", error_text());
            return add(std::move(row));
        }
        c_.err.write("check: speak now\n");
        Capture got = capture(stream.get(), kSpeechSeconds);
        stream.close();
        keep("speech.wav", got.samples);
        if (!got.error.empty()) {
            fail(row, got.error);
            return add(std::move(row));
        }
        for (const auto& e : lists_.inputs)
            if (e.is_default) row.figures = e.name;
        judge_speech(row, got.samples);
        add(std::move(row));
    }

private:
    // --- what the steps share ----------------------------------------------

    std::string no_output() const { return "no output to check (" + see(&Check::step_endpoints) + ")"; }
    std::string no_child() const { return "no child plays (" + see(&Check::step_app_capture) + ")"; }

    // Whether the output to check is listed now, looked up by its id; none
    // when the listing cannot be read (the step's own calls then tell).
    std::optional<bool> output_listed() {
        char* json = api_.devices(1);
        if (!json) {
            (void)error_text();
            return std::nullopt;
        }
        EndpointLists now_lists;
        (void)judge_endpoints(take(json), "[]", output_->id, now_lists);
        return output_to_check(now_lists, output_->id) != nullptr;
    }

    // Before each step that uses the output: a Bluetooth headset whose profile
    // changed lists it again within seconds; an output still gone is said so,
    // and the step is not tried.
    bool output_still_there() {
        const bool there = poll_until(kOutputReturnSeconds, 0.25, [&] {
            const auto listed = output_listed();
            return !listed || *listed;
        });
        if (!there) add(skipped("the output disappeared: Bluetooth headsets switch profile when their microphone opens"));
        return there;
    }

    // Opens in `stream` a capture that hears what `output` plays: its loopback,
    // or under Wine, which refuses loopback, its PulseAudio monitor input. The
    // row's figures say which; when neither opens, the row says why and false.
    bool hear_output(const ListedEndpoint& output, Stream& stream, CheckRow& row) {
        std::string via = "loopback of " + output.name;
        stream.reset(api_.open_capture(output.id.c_str(), 1));
        if (!stream) {
            const std::string refused = error_text();
            // Only Wine refuses loopback outright; the monitor input of the same output hears it.
            const bool wine_refused = !system_.wine.empty() &&
                                      judge_open_failure(Capability::Loopback, refused, system_).status == RowStatus::Unavailable;
            const ListedEndpoint* monitor = wine_refused ? monitor_of(lists_, output) : nullptr;
            if (!monitor) {
                open_failed(row, Capability::Loopback, "ka_open_capture (loopback)", refused);
                if (wine_refused) row.error += "; no input is named \"Monitor of " + output.name + "\"";
                return false;
            }
            via = "via \"" + monitor->name + "\", loopback refused (" + windows_error_code(refused).value_or("") + ")";
            stream.reset(api_.open_capture(monitor->id.c_str(), 0));
            if (!stream) {
                open_failed(row, Capability::Other, "ka_open_capture (monitor)", error_text());
                return false;
            }
        }
        row.figures = via;
        return true;
    }

    // Steps 3 and 4: a stream's pace over a few seconds, its first moments left out.
    void pace_row(CheckRow& row, StreamHandle* stream, bool must_be_silent, const char* keep_as) {
        Capture got = capture(stream, 2.3);
        keep(keep_as, got.samples);
        if (!got.error.empty()) return fail(row, got.error);
        std::vector<PacePoint> settled;
        for (const auto& p : got.pace)
            if (p.seconds >= 0.3) settled.push_back(p);
        judge_pace(row, measure_pace(settled), peak_of(got.samples), must_be_silent);
        if (!must_be_silent && row.status == RowStatus::Pass) note_silent_input(row, peak_of(got.samples));
    }

    // The child's output, on one line, for a row's error text.
    std::string child_said(uint32_t pid) {
        std::string text = host_.output_of(pid);
        for (char& ch : text)
            if (ch == '\r' || ch == '\n') ch = ' ';
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text.empty() ? "it printed nothing" : "it printed: " + text;
    }

    // A child copy of this program: what it runs, where, and what it prints once it is under way.
    struct ChildStart {
        std::vector<std::string> args;
        bool own_tree = false;  // in a process tree of its own (see CheckHost::start_child)
        bool ducks = false;     // it ducks: ended before any state file is recovered
        const char* sign = "";
    };
    // Starts the child, held from then on, and waits until it has printed its
    // sign; its pid, or none with the row failed saying why.
    std::optional<uint32_t> start_child(CheckRow& row, const ChildStart& start) {
        const std::string what = start.ducks ? "ducking child" : "child";
        auto pid = host_.start_child(start.args, start.own_tree);
        if (!pid) {
            fail(row, "the " + what + " did not start: " + pid.error());
            return std::nullopt;
        }
        if (start.ducks) holdings_.hold_ducking_child(*pid);
        else holdings_.hold_child(*pid);
        bool ended = false;
        const bool said = poll_until(kChildStartSeconds, 0.02, [&] {
            if (host_.output_of(*pid).find(start.sign) != std::string::npos) return true;
            ended = !host_.running(*pid);
            return ended;
        });
        if (said && !ended) return *pid;
        const std::string why = ended ? "the child ended early; " + child_said(*pid)
                                      : "the child did not start within " + fixed_text(kChildStartSeconds, 0) + " s; " +
                                            child_said(*pid);
        fail(row, (start.ducks ? "ducking " : "") + why);
        return std::nullopt;
    }

    // The child's application as ka_apps lists it now, or why it is not there.
    struct Listed {
        std::optional<AppFacts> app;
        std::string error;   // ka_apps failed
        size_t count = 0;    // applications listed
    };
    Listed list_child() {
        Listed listed;
        char* json = api_.apps();
        if (!json) {
            listed.error = error_text();
            return listed;
        }
        AppLookup lookup = find_app(take(json), child_);
        listed.count = lookup.listed;
        if (!lookup.error.empty()) listed.error = lookup.error;
        listed.app = std::move(lookup.app);
        return listed;
    }

    std::optional<double> child_volume(std::string* session_id = nullptr) {
        Listed listed = list_child();
        if (!listed.app) return std::nullopt;
        return session_volume(*listed.app, child_, session_id);
    }

    // Polls until the child's session volume is near `want` (or the time is up); the last reading.
    std::optional<double> volume_when(double want, double seconds) {
        std::optional<double> volume;
        poll_until(seconds, 0.1, [&] {
            volume = child_volume();
            return volume && std::fabs(*volume - want) <= kVolumeMatch;
        });
        return volume;
    }

    // While the child is ducked, a copy of this program below it opens a
    // stream: a new session of the child's application, as a new tab's video
    // would open. Its session is looked at every few milliseconds, from its
    // first showing until it is at or below the level or the limit is up.
    SecondSessionFacts watch_second_session(std::optional<uint32_t>& second_pid) {
        SecondSessionFacts facts;
        facts.level = kDuckLevel;
        auto pid = host_.start_below_child(child_, {"tone", "--hz", fixed_text(kChildHz, 0), "--seconds", "120", "--dbfs",
                                                    fixed_text(kToneDbfs, 0), "--device", output_->id});
        if (!pid) {
            facts.not_played = "the second child did not start: " + pid.error();
            return facts;
        }
        holdings_.hold_child(*pid);
        second_pid = *pid;
        std::optional<double> seen_at;
        bool ended = false;
        poll_until(kChildStartSeconds, kSecondSessionPoll, [&] {
            facts.first_volume = host_.session_volume(output_->id, *pid);
            if (facts.first_volume) seen_at = now();
            else ended = !host_.running(*pid);
            return seen_at || ended;
        });
        if (!seen_at) {
            facts.not_played = ended ? "the second child ended early; " + child_said(*pid)
                                     : "no session of the second child showed within " + fixed_text(kChildStartSeconds, 0) +
                                           " s; " + child_said(*pid);
            return facts;
        }
        // Its stream started when the child says it opened it (the same
        // monotonic clock), or when its session first showed, whichever is earlier.
        const double stream_started = std::min(*seen_at, stream_open_time(*pid).value_or(*seen_at));
        std::optional<double> lowered_at;
        poll_until(std::max(0.0, stream_started + kSecondSessionLowered - now()), kSecondSessionPoll, [&] {
            const auto volume = host_.session_volume(output_->id, *pid);
            if (volume && *volume <= kDuckLevel + kVolumeMatch) lowered_at = now();
            return lowered_at.has_value();
        });
        if (lowered_at) facts.above_level = *lowered_at - stream_started;
        else facts.watched = now() - stream_started;
        return facts;
    }

    // The moment a playing child opened its stream, as it printed it: "(stream open at 12.345 s)".
    std::optional<double> stream_open_time(uint32_t pid) {
        const std::string said = host_.output_of(pid);
        const std::string sign = "(stream open at ";
        const size_t at = said.find(sign);
        if (at == std::string::npos) return std::nullopt;
        const char* start = said.c_str() + at + sign.size();
        char* end = nullptr;
        const double seconds = std::strtod(start, &end);
        if (end == start || std::string_view(end).substr(0, 3) != " s)") return std::nullopt;
        return seconds;
    }

    std::optional<std::string> file_text(const std::string& path) {
        std::ifstream file(utf8_path(path), std::ios::binary);
        if (!file) return std::nullopt;
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    bool exists(const std::string& path) {
        std::error_code ignored;
        return std::filesystem::exists(utf8_path(path), ignored);
    }
    SavedVolume saved_in(const std::string& path) {
        auto text = file_text(path);
        if (!text) return {std::nullopt, "no state file was written"};
        return saved_volume_in(*text, child_session_id_);
    }

    Result<std::string> state_path(const char* name) {
        auto folder = host_.temp_folder();
        if (!folder) return failure("no temporary folder: " + folder.error());
        const std::string path = utf8_text(utf8_path(*folder) / name);
        holdings_.hold_state_file(path);
        return path;
    }

    // Where the system refuses session lists, ducking has nothing to act on:
    // the row says so after the calls have run.
    bool sessions_refused(CheckRow& row) {
        if (!session_refusal_) return false;
        row.status = RowStatus::Unavailable;
        row.error = *session_refusal_;
        return true;
    }

    // What the ducking steps start from: a listed child and a state file path;
    // otherwise the row that says why not is added and there is none.
    std::optional<std::string> ducking_state_path(const char* file_name) {
        if (!child_) {
            add(skipped(no_child()));
            return std::nullopt;
        }
        if (!child_session_ && !session_refusal_) {
            add(skipped("the child's session is not listed (" + see(&Check::step_app_list) + ")"));
            return std::nullopt;
        }
        auto path = state_path(file_name);
        if (!path) {
            CheckRow row = new_row();
            fail(row, path.error());
            add(std::move(row));
            return std::nullopt;
        }
        return *path;
    }

    DuckFacts facts_before_ducking() const {
        DuckFacts facts;
        facts.level = kDuckLevel;
        facts.before = child_session_.value_or(0);
        return facts;
    }

    static int step_number(void (Check::*run)());

    // --- ending everything ------------------------------------------------

    void clean_up() {
        holdings_.clean_up();
        child_ = 0;
    }

    const ToolCommand& command_;
    ToolContext& c_;
    KaApi& api_;
    CheckHost& host_;
    std::vector<CheckRow> rows_;
    SystemFacts system_;
    BinaryVersions versions_;
    std::string console_text_;  // what the table says, for check.txt
    std::string started_;       // UTC, ISO 8601
    std::vector<std::string> write_failures_;  // of the report and the recordings, with their reasons
    EndpointLists lists_;
    const ListedEndpoint* output_ = nullptr;
    uint32_t child_ = 0;  // the detached child that plays, once it does
    std::optional<double> child_session_;  // its session's volume as step 6 read it
    std::string child_session_id_;
    bool refusal_checked_ = false;
    std::optional<std::string> session_refusal_;
    CheckHoldings holdings_;
    const Step* step_ = nullptr;  // the step that runs now
};

constexpr const char* kByEar = "a person answers what only an ear can tell";
constexpr const char* kSpeaks = "a person speaks into the microphone";

// The steps in the order they run. The microphone comes last: opening a
// Bluetooth headset's microphone switches it to its hands-free profile, and
// its stereo output goes away for seconds.
const Step kSteps[] = {
    {1, "Endpoints", Capability::Other, nullptr, &Check::step_endpoints},
    {2, "Render and loopback round trip", Capability::Loopback, nullptr, &Check::step_round_trip},
    {10, "By ear: tone in both ears", Capability::Other, kByEar, &Check::ask_tone_in_both_ears},
    {3, "Silent loopback keeps pace", Capability::Loopback, nullptr, &Check::step_silent_loopback},
    {5, "Application capture", Capability::ProcessLoopback, nullptr, &Check::step_app_capture},
    {6, "Application list", Capability::Sessions, nullptr, &Check::step_app_list},
    {7, "Ducking", Capability::Sessions, nullptr, &Check::step_ducking},
    {8, "Crash recovery", Capability::Sessions, nullptr, &Check::step_crash_recovery},
    {11, "By ear: child back as loud", Capability::Other, kByEar, &Check::ask_child_back_as_loud},
    {9, "Default output change", Capability::Render,
     "a person makes another output the default while the check waits", &Check::step_default_change},
    {4, "Microphone", Capability::Microphone, nullptr, &Check::step_microphone},
    {13, "Speech into the microphone", Capability::Microphone, kSpeaks, &Check::step_speech},
    {12, "By ear: nothing plays on", Capability::Other, kByEar, &Check::ask_nothing_playing},
};

std::span<const Step> steps() { return kSteps; }

int Check::step_number(void (Check::*run)()) {
    for (const Step& step : steps())
        if (step.run == run) return step.number;
    return 0;
}

std::string Check::see(void (Check::*run)()) { return "see step " + std::to_string(step_number(run)); }

}  // namespace

std::string versions_text(const BinaryVersions& versions) {
    // A build identifier that the version already carries as its build part ("1.0.0-beta+3f2a9c1") is not repeated.
    const auto one = [](const std::optional<std::string>& version, const std::optional<std::string>& build) {
        const std::string shown = version.value_or("unknown");
        if (build && shown.ends_with("+" + *build)) return shown;
        return shown + " (build " + build.value_or("unknown") + ")";
    };
    return "kelo-audio " + one(versions.tool, versions.tool_build) + ", kelo_audio.dll " +
           one(versions.library, versions.library_build);
}

int run_check(const ToolCommand& command, ToolContext& context, CheckHost& host) {
    return Check(command, context, host).run();
}
