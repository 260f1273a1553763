/*
 * Runs one parsed tool command against the audio library's exports and turns the outcome into
 * console text and an exit status. run_command builds a Tool, whose run picks the method for the
 * command; each method first checks that the exports it needs exist, then opens, polls and closes.
 * Streaming and ducking are single-threaded loops that watch the shared stop flag, ask the
 * context's clock for the time and sleep between polls. Path checks come before the library calls
 * that would not report such trouble themselves, and recovery is judged by comparing the state
 * file before and after.
 */
#include "commands.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "check/check.h"
#include "ducking/restore_plan.h"
#include "ducking/state_file.h"
#include "errors/error_texts.h"
#include "text/utf8.h"
#include "json_table.h"
#include "levels.h"
#include "tone.h"
#include "utf8_path.h"
#include "wav_file.h"

namespace {

constexpr size_t kChunk = 4800;          // 100 ms
// Below this many queued samples play writes another chunk without sleeping. With chunks of at
// most 4800 the queue stays under about 14400 samples, so Ctrl+C and the display lag by little.
constexpr size_t kPlayAhead = 9600;      // keep 200 ms queued, so the display follows what plays
constexpr size_t kPeakBlock = 480;       // peaks of played audio in 10 ms blocks
constexpr double kRedrawSeconds = 0.1;

// The result holds at most 47 characters, since snprintf cuts what does not fit the buffer.
std::string fixed(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Where the ids of the endpoints an unknown id was meant to name are listed.
std::string unknown_id_hint(const std::string& error_text, bool inputs) {
    // Only an error that begins with the not-found context concerns the id itself, so other
    // failures to open get no hint.
    if (!error_text.starts_with(kNotFoundContext)) return "";
    return std::string("; the ids are in \"kelo-audio devices ") + (inputs ? "--inputs " : "") + "--table\"";
}

// What a state file is when ka_recover's reader refuses it, in words.
std::string state_file_problem(const std::string& text) {
    // Tested first because a byte order mark is valid UTF-8 and the JSON parser skips it, so none
    // of the later tests would name it.
    if (text.starts_with("\xEF\xBB\xBF")) return "a byte order mark at the start";
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return text.empty() ? "an empty file" : "only white space";
    if (!is_valid_utf8(text)) return "not UTF-8 text";
    // With exceptions turned off, bad JSON gives a discarded value instead of a throw.
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) {
        // A JSON value followed by more text is read by the lenient reader without the rest.
        struct Ignore : nlohmann::json_sax<nlohmann::json> {
            // Each handler returns true to keep the parser going and stores nothing; only
            // parse_error returns false, so the result tells just whether a leading value could be
            // read.
            bool null() override { return true; }
            bool boolean(bool) override { return true; }
            bool number_integer(number_integer_t) override { return true; }
            bool number_unsigned(number_unsigned_t) override { return true; }
            bool number_float(number_float_t, const string_t&) override { return true; }
            bool string(string_t&) override { return true; }
            bool binary(binary_t&) override { return true; }
            bool start_object(std::size_t) override { return true; }
            bool key(string_t&) override { return true; }
            bool end_object() override { return true; }
            bool start_array(std::size_t) override { return true; }
            bool end_array() override { return true; }
            bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
        } ignore;
        // The last argument turns strict mode off, so parsing stops after the first value. For
        // {"a":1} x the strict parse above fails and this one succeeds, which leaves the trailing
        // text as the cause.
        if (nlohmann::json::sax_parse(text, &ignore, nlohmann::json::input_format_t::json, false)) return "text after the JSON object";
        return "not JSON";
    }
    if (!value.is_object()) return "not a JSON object";
    for (const auto& [name, member] : value.items())
        if (!member.is_number()) return "the value of \"" + name + "\" is not a number";
    // Reached when the text is an object whose members are all numbers, or an empty object, so no
    // more exact reason can be given.
    return "not JSON of the state file's form";
}

// The file at path as recover finds it.
struct StateFileLook {
    // If this is false the other two members stay empty. If it is true, either unreadable gives a
    // reason or text holds the whole file, which may be empty.
    bool there = false;
    std::optional<std::string> unreadable;  // why it cannot be read
    std::string text;
};
// Called once before and once after ka_recover, so that recovery_report can compare the two
// results. It changes nothing on disk.
StateFileLook look_at_state_file(const std::string& path, ToolSystem* system) {
    StateFileLook look;
    std::error_code error;
    const auto file = utf8_path(path);
    if (!std::filesystem::exists(file, error)) return look;
    look.there = true;
    // The reason is fetched before opening, because a failed ifstream says only that it failed and
    // not why.
    if (const auto why = cannot_read_file(path, system)) {
        look.unreadable = why;
        return look;
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Catches a file that did not open. Copying an empty file sets the fail bit on text, not on
    // in, so an empty file comes back as empty text without an error.
    if (!in && !in.eof()) look.unreadable = "cannot read it";
    look.text = text.str();
    return look;
}

// Zero takes the plural form, as in "0 entries".
std::string count_text(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What recover says of a file it read before and after ka_recover, and
// whether it could give back what the file held (the exit status).
struct RecoveryReport {
    std::string text;
    bool ok = true;
};
// Works out what happened to each saved entry by set difference: an entry in the file before and
// still in it after was kept, and one that has left it was given back or went with its process.
// With one entry of each kind under by_instance, the text reads "1 given back; 1 gone with its
// process; 1 kept for a session that is not listed".
RecoveryReport recovery_report(const std::string& path, const StateFileLook& before, const StateFileLook& after,
                               ToolSystem* system) {
    // Having no file is a success: nothing was owed, so the exit status stays zero-fault through
    // ok being true.
    if (!before.there) return {"no state file at " + path + ": nothing to restore", true};
    const std::string stays = after.there ? "the file stays" : "the file is removed";
    // Must come before the parse, since the text of an unreadable file is empty and would
    // otherwise be described as "an empty file".
    if (before.unreadable) return {"cannot read the state file " + path + ": " + *before.unreadable + "; nothing restored, " + stays, false};
    // ka_recover leaves a file that is not UTF-8 as it is.
    const auto members = is_valid_utf8(before.text) ? parse_state_file(before.text) : std::nullopt;
    if (!members)
        return {path + " is not a state file (" + state_file_problem(before.text) + "); " +
                    (after.there ? "left as it is" : "removed") + ", nothing restored",
                false};
    // Copies what the old file owed into two groups, by instance and by session, which are counted
    // apart below because only an instance id can lead to a process.
    const SavedSessions owed = saved_sessions_from_file(*members);
    SavedSessions still;
    if (after.there && !after.unreadable) {
        // If the file was removed, still remains empty and no entry counts as kept.
        if (const auto left = parse_state_file(after.text)) still = saved_sessions_from_file(*left);
    }
    size_t given_back = 0, ended = 0, kept_for_app = 0, kept_unlisted = 0;
    for (const auto& [instance, volume] : owed.by_instance) {
        if (still.by_instance.count(instance)) {
            ++kept_unlisted;
            continue;
        }
        // An entry whose process has gone left with its session, not by a restore.
        const auto pid = pid_in_instance_id(instance);
        // Without a ToolSystem, or with an id that yields no pid, the process cannot be looked up
        // and the entry counts as given back.
        if (pid && system && !system->process_running(*pid)) ++ended;
        else ++given_back;
    }
    // The conditional picks one of the two counters itself, not a copy, so += 1 changes it. These
    // entries get no process test.
    for (const auto& [session, first] : owed.by_session) (still.by_session.count(session) ? kept_for_app : given_back) += 1;
    // Counters at zero add no clause, so the line names only what took place before it ends with
    // the fate of the file.
    std::string text = path + ": " + count_text(owed.size(), "entry", "entries");
    if (given_back) text += "; " + std::to_string(given_back) + " given back";
    if (ended) text += "; " + std::to_string(ended) + " gone with " + (ended == 1 ? "its process" : "their processes");
    if (kept_for_app) text += "; " + std::to_string(kept_for_app) + " kept for a session that is not running";
    if (kept_unlisted) text += "; " + std::to_string(kept_unlisted) + " kept for a session that is not listed";
    return {text + "; " + stays, true};
}

class Tool {
public:
    explicit Tool(ToolContext& context) : c_(context), api_(context.api) {}

    int run(const ToolCommand& command) {
        switch (command.kind) {
            case CommandKind::Help: c_.out.write(usage_text(command.help_topic)); return kExitOk;
            case CommandKind::Devices: return listing(command, "ka_devices");
            case CommandKind::Apps: return listing(command, "ka_apps");
            case CommandKind::Record: return record(command);
            case CommandKind::Play: return play(command);
            // A tone goes through the same loop as a file; play looks at the kind again to choose
            // where its samples come from.
            case CommandKind::Tone: return play(command);
            case CommandKind::Duck: return duck(command);
            case CommandKind::Recover: return recover(command);
            case CommandKind::Check:
                if (!c_.check_host) return fail("check cannot run here");
                return run_check(command, c_, *c_.check_host);
        }
        // Reached only by a kind that no case above names.
        return kExitFailed;
    }

private:
    void say(const std::string& line) { c_.out.write(line + "\n"); }
    // Returns the failed status so that callers can report and leave in one statement, return
    // fail(...).
    int fail(const std::string& text) {
        c_.err.write("kelo-audio: " + text + "\n");
        return kExitFailed;
    }
    int missing(const char* name) { return fail(std::string(name) + " is not available in this build"); }
    int interrupted_by_ctrl_c() {
        c_.err.write("kelo-audio: stopped by Ctrl+C\n");
        return kExitInterrupted;
    }

    // Takes over a string the library handed out: it is copied first and then released through the
    // library's own free, so the pointer must not be used afterwards. Null gives an empty string.
    std::string take(char* text) {
        std::string copy = text ? text : "";
        if (text && api_.free) api_.free(text);
        return copy;
    }
    // An empty result means that the library has no error to tell. Where ka_error is absent the
    // result is a notice and not empty, so duck and recover test for the export before they read
    // an empty text as success.
    std::string error_text() {
        if (!api_.error) return "(no error text: ka_error is not available in this build)";
        return take(api_.error());
    }
    int library_failure(const char* export_name) { return fail(std::string(export_name) + " failed: " + error_text()); }

    double now() const { return c_.clock.now(); }
    void pause() const { c_.clock.sleep(c_.poll_seconds); }

    int listing(const ToolCommand& command, const char* name) {
        const bool devices = command.kind == CommandKind::Devices;
        if (devices ? !api_.devices : !api_.apps) return missing(name);
        // The argument is 0 for inputs and 1 for outputs.
        char* json = devices ? api_.devices(command.inputs ? 0 : 1) : api_.apps();
        if (!json) return library_failure(name);
        const std::string text = take(json);
        // Without --table the library's JSON goes out unchanged apart from the newline that say
        // adds.
        if (!command.table) {
            say(text);
            return kExitOk;
        }
        auto table = devices ? devices_table(text) : apps_table(text);
        if (!table) return fail(std::string(name) + " returned " + table.error());
        c_.out.write(*table);
        return kExitOk;
    }

    // Opens the stream, then the file, and copies from one to the other until the wanted number of
    // samples is written, Ctrl+C is pressed, or a read, a write or a stall ends it. Every way out
    // of the loop passes through the same closing steps.
    int record(const ToolCommand& command) {
        const bool app = command.source == RecordSource::App;
        // All exports are checked before anything is opened, so these returns have nothing to
        // close.
        if (app ? !api_.open_app : !api_.open_capture) return missing(app ? "ka_open_app" : "ka_open_capture");
        if (!api_.read) return missing("ka_read");
        if (!api_.close) return missing("ka_close");

        StreamHandle* stream = nullptr;
        std::string what;
        const char* opener = app ? "ka_open_app" : "ka_open_capture";
        switch (command.source) {
            case RecordSource::Device:
                what = "endpoint " + command.device_id;
                stream = api_.open_capture(command.device_id.c_str(), 0);
                break;
            case RecordSource::DefaultInput:
                what = "the default input";
                stream = api_.open_capture(nullptr, 0);
                break;
            case RecordSource::Loopback:
                what = "the default output (loopback)";
                stream = api_.open_capture(nullptr, 1);
                break;
            case RecordSource::App:
                what = "process " + std::to_string(command.pid) + " and its children";
                stream = api_.open_app(command.pid);
                break;
        }
        if (!stream) {
            // Kept in a variable because both the message and the hint need it.
            const std::string text = error_text();
            return fail(std::string(opener) + " failed: " + text +
                        (command.source == RecordSource::Device ? unknown_id_hint(text, true) : ""));
        }
        // Created only now: a stream that does not open leaves a file already at the path untouched.
        WavWriter wav;
        if (auto opened = wav.open(utf8_path(command.path)); !opened) {
            // Nothing closes the stream by itself, so this early return has to.
            api_.close(stream);
            const auto why = cannot_write_file(command.path, c_.system, false);
            return fail(opened.error() + (why ? ": " + *why : ""));
        }
        say("recording " + fixed(command.seconds, 1) + " s from " + what + " into " + command.path + " (stream open at " +
            fixed(now(), 3) + " s)");

        // Adding 0.5 before the cast rounds to the nearest sample. At 48000 samples a second,
        // 0.00002 s is 0.96 samples and becomes 1, where a plain cast would give 0.
        const size_t target = static_cast<size_t>(command.seconds * kWavRate + 0.5);
        std::vector<float> buffer(kChunk);
        LiveDisplay display(c_.out, c_.plain_interval);
        float window_peak = 0, max_peak = 0;
        // The stall clock starts now, so a stream that never delivers is caught too. The far-off
        // redraw time makes the first pass draw at once.
        double last_audio = now(), last_redraw = -1e300;
        std::string failure;
        while (wav.samples_written() < target && !c_.stop.load()) {
            // Limits the last read to what is left: with a target of 72000 and 69600 written, want
            // is 2400, so the file does not run past the length asked for.
            const size_t want = std::min(kChunk, target - wav.samples_written());
            const intptr_t got = api_.read(stream, buffer.data(), want);
            if (got < 0) {
                failure = "ka_read failed: " + error_text();
                break;
            }
            const double t = now();
            if (got > 0) {
                std::span<const float> block(buffer.data(), static_cast<size_t>(got));
                if (auto appended = wav.append(block); !appended) {
                    failure = appended.error();
                    break;
                }
                const float peak = peak_of(block);
                window_peak = std::max(window_peak, peak);
                max_peak = std::max(max_peak, peak);
                // Only a read that brought samples resets the stall clock; empty reads let it run
                // on.
                last_audio = t;
            } else if (t - last_audio > c_.stall_seconds) {
                failure = "no audio arrived for " + fixed(c_.stall_seconds, 1) + " s";
                break;
            }
            if (t - last_redraw >= kRedrawSeconds) {
                display.update(t, progress_line("record", wav.samples_written() / double(kWavRate), command.seconds, window_peak));
                last_redraw = t;
                // Starts a new window, so each redraw shows the peak since the one before, while
                // max_peak keeps the peak of the whole recording.
                window_peak = 0;
            }
            // A short read means the library had no more to give, so the loop sleeps. After a full
            // read it goes straight back, to catch up with any backlog. Negative counts have left
            // the loop by here, so the cast holds.
            if (static_cast<size_t>(got) < want) pause();
        }
        api_.close(stream);
        const double recorded = wav.samples_written() / double(kWavRate);
        display.finish("recorded " + fixed(recorded, 2) + " s into " + command.path + ", max peak " + format_dbfs(max_peak));
        // finish runs however the loop ended, so that a stopped recording is completed as a file
        // too. Its error is used only if nothing failed earlier, which keeps the first cause.
        if (auto finished = wav.finish(); !finished && failure.empty()) failure = finished.error();
        if (!failure.empty()) return fail(failure);
        // Ctrl+C that arrives once all samples are written does not count as an interruption.
        if (c_.stop.load() && wav.samples_written() < target) {
            return interrupted_by_ctrl_c();
        }
        return kExitOk;
    }

    // Keeps the output queue topped up from a file or the tone generator, then waits for it to
    // empty. Each pass of the loop either writes one chunk or checks the stream, updates the
    // display and sleeps.
    int play(const ToolCommand& command) {
        if (!api_.open_render) return missing("ka_open_render");
        if (!api_.write) return missing("ka_write");
        if (!api_.queued) return missing("ka_queued");
        if (!api_.close) return missing("ka_close");

        // Where the samples come from: the WAV file, read a piece at a time, or the tone generator.
        std::function<Result<size_t>(float*, size_t)> produce;
        size_t total = 0;
        std::string what;
        // Declared out here because produce captures it by reference and is called long after the
        // branch that fills it has ended. The same goes for wav.
        std::optional<ToneGenerator> tone;
        WavReader wav;
        if (command.kind == CommandKind::Play) {
            if (const auto why = cannot_read_file(command.path, c_.system)) return fail(command.path + ": cannot open the file: " + *why);
            if (auto opened = wav.open(utf8_path(command.path)); !opened) return fail(opened.error());
            total = wav.total();
            produce = [&](float* dst, size_t max) { return wav.read(dst, max); };
            what = command.path;
        } else {
            tone.emplace(command.hz, command.to_hz, command.seconds, from_dbfs(command.dbfs));
            total = tone->total();
            produce = [&](float* dst, size_t max) -> Result<size_t> { return tone->fill(dst, max); };
            what = command.hz == command.to_hz ? "a " + fixed(command.hz, 1) + " Hz tone"
                                               : "a sweep from " + fixed(command.hz, 1) + " to " + fixed(command.to_hz, 1) + " Hz";
            what += " at " + fixed(command.dbfs, 1) + " dBFS";
        }

        StreamHandle* stream = api_.open_render(command.device_id.empty() ? nullptr : command.device_id.c_str());
        if (!stream) {
            const std::string text = error_text();
            return fail("ka_open_render failed: " + text + (command.device_id.empty() ? "" : unknown_id_hint(text, false)));
        }
        const std::string where = command.device_id.empty() ? "the default output" : "endpoint " + command.device_id;
        const double total_seconds = total / double(kWavRate);
        say("playing " + fixed(total_seconds, 2) + " s of " + what + " on " + where + " (stream open at " + fixed(now(), 3) + " s)");

        std::vector<float> chunk(kChunk);
        RecentPeaks block_peaks;  // of the written 10 ms blocks, for the display
        size_t written = 0, last_queued = 0, played = 0;
        double last_progress = now(), last_redraw = -1e300, drained_at = -1;
        float max_peak = 0;
        LiveDisplay display(c_.out, c_.plain_interval);
        std::string failure;
        bool interrupted = false;
        float probe = 0;
        while (true) {
            if (c_.stop.load()) {
                interrupted = true;
                break;
            }
            const size_t queued = api_.queued(stream);
            const double t = now();
            // The min keeps the unsigned subtraction from wrapping if queued is above written.
            // With 24000 written and 9600 queued, 14400 samples have played.
            played = written - std::min(written, queued);
            if (written < total && queued < kPlayAhead) {
                const auto produced = produce(chunk.data(), std::min(kChunk, total - written));
                if (!produced || *produced == 0) {
                    // total promised more samples, so a produce that returns none is a failure;
                    // carrying on would ask it again without end.
                    failure = produced ? "the samples ended early" : produced.error();
                    break;
                }
                const size_t n = *produced;
                if (api_.write(stream, chunk.data(), n) != 0) {
                    failure = "ka_write failed: " + error_text();
                    break;
                }
                // A full chunk of 4800 samples gives ten peaks, and the min shortens the last
                // block when n is no multiple of 480.
                for (size_t at = 0; at < n; at += kPeakBlock) {
                    const float peak = peak_of(std::span<const float>(chunk.data() + at, std::min(kPeakBlock, n - at)));
                    block_peaks.push(peak);
                    max_peak = std::max(max_peak, peak);
                }
                written += n;
                last_progress = t;
                // Skips the sleep, so the queue fills up quickly at the start and after a delay.
                // The stop flag is still looked at before the next chunk.
                continue;
            }
            // A zero-length write tells whether the stream has failed while we only wait.
            if (api_.write(stream, &probe, 0) != 0) {
                failure = "ka_write failed: " + error_text();
                break;
            }
            // Any change in the queue length shows that the device is taking samples, and so
            // restarts the stall clock.
            if (queued != last_queued) last_progress = t;
            last_queued = queued;
            // An empty queue is not a stall: it is the normal end of playback, handled below.
            if (queued > 0 && t - last_progress > c_.stall_seconds) {
                failure = "playback stalled: " + std::to_string(queued) + " samples still queued after " +
                          fixed(c_.stall_seconds, 1) + " s";
                break;
            }
            if (t - last_redraw >= kRedrawSeconds) {
                // Looks up the peaks of what is heard now, not of what was just written. With
                // 14400 played, last_block is 30 and first_block 20, a window of about 100 ms.
                // Below ten blocks the start stays at 0, since the unsigned subtraction would
                // wrap.
                const size_t last_block = played / kPeakBlock;
                const size_t first_block = last_block >= 10 ? last_block - 10 : 0;
                const float peak = block_peaks.highest(first_block, last_block);
                display.update(t, progress_line("play", played / double(kWavRate), total_seconds, peak));
                last_redraw = t;
            }
            if (written == total && queued == 0) {
                // Holds the time the queue was first seen empty, with -1 for not yet. The stream
                // stays open for the drain tail after that, so closing it does not follow at once
                // on the empty queue.
                if (drained_at < 0) drained_at = t;
                if (t - drained_at >= c_.drain_tail_seconds) break;
            }
            pause();
        }
        if (interrupted && api_.clear) {
            // The faded remainder (8 ms at most) plays out before the stream closes.
            api_.clear(stream);
            // The wait is bounded at 0.2 s, so a stream that no longer plays cannot hold up the
            // exit.
            const double cleared_at = now();
            while (api_.queued(stream) > 0 && now() - cleared_at < 0.2) pause();
        }
        api_.close(stream);
        const bool complete = failure.empty() && !interrupted;
        // A stopped run reports played as measured in the last pass, since samples still queued
        // were not heard.
        display.finish((complete ? "played " : "stopped after ") + fixed((complete ? total : played) / double(kWavRate), 2) +
                       " s, max peak " + format_dbfs(max_peak));
        // A failure outranks Ctrl+C in the exit status.
        if (!failure.empty()) return fail(failure);
        if (interrupted) {
            return interrupted_by_ctrl_c();
        }
        return kExitOk;
    }

    // Starts the library's ducking and then only waits: this loop keeps time and redraws, while
    // the handle stands for the work going on until ka_unduck.
    int duck(const ToolCommand& command) {
        if (!api_.duck) return missing("ka_duck");
        if (!api_.unduck) return missing("ka_unduck");
        // ka_duck reports neither: it would duck nothing, and drop the state file's writes.
        if (command.pid == 0 || (c_.system && !c_.system->process_running(command.pid)))
            return fail("no running process " + std::to_string(command.pid));
        // Passes true because missing folders on the way to the state file are acceptable here,
        // unlike for a recording.
        if (const auto why = cannot_write_file(command.path, c_.system, true))
            return fail("cannot write the state file " + command.path + ": " + *why);
        DuckHandle* handle = api_.duck(command.pid, command.level, command.path.c_str());
        if (!handle) return library_failure("ka_duck");
        say("ducking process " + std::to_string(command.pid) + " to " + fixed(command.level, 2) + " for " +
            fixed(command.seconds, 1) + " s, state in " + command.path);
        const double start = now();
        double last_redraw = -1e300;
        LiveDisplay display(c_.out, c_.plain_interval);
        while (!c_.stop.load()) {
            const double t = now();
            // Checked before the redraw, so a duration of zero goes straight to ka_unduck.
            if (t - start >= command.seconds) break;
            if (t - last_redraw >= kRedrawSeconds) {
                char line[64];
                std::snprintf(line, sizeof line, "duck %6.1f s / %.1f s", t - start, command.seconds);
                display.update(t, line);
                last_redraw = t;
            }
            pause();
        }
        // Runs both when the time is up and after Ctrl+C, so an interrupted duck is undone as
        // well.
        api_.unduck(handle);
        display.finish("unducked after " + fixed(now() - start, 1) + " s");
        // The ducking worker reports a session it could not lower in the error text.
        if (api_.error) {
            // Read only after ka_unduck, so that it also covers errors from the undoing. A text
            // here gives the failed status even if Ctrl+C was pressed.
            const std::string text = error_text();
            if (!text.empty()) return fail("while ducking: " + text);
        }
        if (c_.stop.load()) {
            return interrupted_by_ctrl_c();
        }
        return kExitOk;
    }

    int recover(const ToolCommand& command) {
        if (!api_.recover) return missing("ka_recover");
        // Has to be read before the call, since ka_recover may remove the file or take entries out
        // of it, and the report needs to know what was owed.
        const StateFileLook before = look_at_state_file(command.path, c_.system);
        api_.recover(command.path.c_str());
        // ka_recover reports nothing but a contained internal fault, in the error text.
        if (api_.error) {
            const std::string text = error_text();
            if (!text.empty()) return fail("ka_recover failed: " + text);
        }
        // The second look must come after ka_recover; the difference between the two is the only
        // account of what was restored.
        const RecoveryReport report = recovery_report(command.path, before, look_at_state_file(command.path, c_.system), c_.system);
        if (!report.ok) return fail(report.text);
        say(report.text);
        return kExitOk;
    }

    ToolContext& c_;
    KaApi& api_;
};

}  // namespace

// Returns the reason in words, or nothing if no obstacle was found. It walks up from the file's
// folder to the nearest path that exists: for out/a/b.wav where only out exists, folder is out/a
// and existing ends as out.
std::optional<std::string> cannot_write_file(const std::string& path, ToolSystem* system, bool makes_folders) {
    namespace fs = std::filesystem;
    const fs::path file = utf8_path(path);
    // Passing an error code makes the filesystem calls report failure through it instead of
    // throwing.
    std::error_code error;
    if (fs::is_directory(file, error)) return "it is a folder, not a file";
    const fs::path folder = file.parent_path();
    // The walk stops at a root, which is its own parent, or at an empty path. A bare name such as
    // b.wav has an empty folder from the start, which stands for the current one and is not
    // treated as missing.
    fs::path existing = folder;
    while (!existing.empty() && !fs::exists(existing, error) && existing != existing.parent_path()) existing = existing.parent_path();
    if (!existing.empty() && fs::exists(existing, error) && !fs::is_directory(existing, error))
        return utf8_text(existing) + " is a file, not a folder";
    // The two differ exactly when the walk had to climb, so at least the last folder is missing.
    if (existing != folder) {
        if (!makes_folders) return "the folder " + utf8_text(folder) + " does not exist";
        // The folders would be made in the nearest one that exists: whether it takes a file tells.
        if (!system) return std::nullopt;
        if (const auto refusal = system->write_refusal(utf8_text(existing / ".kelo-audio-write-probe")))
            return "cannot make the folder " + utf8_text(folder) + ": " + *refusal;
        return std::nullopt;
    }
    // Without a ToolSystem only the folder checks above apply, and no refusal can be asked for.
    if (!system) return std::nullopt;
    return system->write_refusal(path);
}

std::optional<std::string> cannot_read_file(const std::string& path, ToolSystem* system) {
    std::error_code error;
    if (std::filesystem::is_directory(utf8_path(path), error)) return "it is a folder, not a file";
    // A missing file is not reported on this path; the caller's own attempt to open it has to show
    // that.
    if (!system) return std::nullopt;
    return system->read_refusal(path);
}

// Counts from an arbitrary start, so only differences between two readings mean anything. A change
// to the system's time of day does not disturb them.
double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ToolClock& steady_tool_clock() {
    class SteadyClock : public ToolClock {
    public:
        double now() override { return monotonic_seconds(); }
        void sleep(double seconds) override {
            // A negative time becomes zero, so callers may pass a remaining time that has already
            // run out.
            std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, seconds)));
        }
    };
    // One instance shared by all callers, made on first use and kept until the program ends, so
    // the returned reference stays valid.
    static SteadyClock clock;
    return clock;
}

// The Tool lives only for this call and holds references into context, so nothing carries over
// from one command to the next except what context itself keeps.
int run_command(const ToolCommand& command, ToolContext& context) { return Tool(context).run(command); }
