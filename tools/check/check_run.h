#pragma once
// The check's run: the Check class every step is a member of, what the steps
// share, and the step record of the table in check.cpp. Only the check's own
// files include it.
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

namespace check_run {

using namespace check_limits;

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
// PC, and the function that runs it. kSteps below lists them in run order.
struct Step {
    int number;
    const char* name;
    Capability capability;
    const char* needs_person;  // why it needs --interactive; null when it does not
    void (*run)(Check&);
};
std::span<const Step> steps();

// The run the steps share. Everything is open to them: the steps are free
// functions in their family files, and this header is the check's own.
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
                step.run(*this);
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
    static std::string see(void (*run)(Check&));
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
    bool passed(void (*run)(Check&)) const { return status_of(run) == RowStatus::Pass; }
    // The status of that step's row; none before it has run.
    std::optional<RowStatus> status_of(void (*run)(Check&)) const {
        for (const auto& row : rows_)
            if (row.step == step_number(run)) return row.status;
        return std::nullopt;
    }

    // --- what the steps share ----------------------------------------------

    // The name of the output of that id in step 1's listing; empty when not listed.
    std::string default_name(const std::optional<std::string>& id) const;

    // Why a step has nothing to run on, sending the reader to the step that
    // tells; in check.cpp, where the steps are declared.
    std::string no_output() const;
    std::string no_child() const;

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
    std::optional<std::string> ducking_state_path(const char* file_name);

    DuckFacts facts_before_ducking() const {
        DuckFacts facts;
        facts.level = kDuckLevel;
        facts.before = child_session_.value_or(0);
        return facts;
    }

    static int step_number(void (*run)(Check&));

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

}  // namespace check_run
