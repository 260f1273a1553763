#include "commands.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "check/check.h"
#include "json_table.h"
#include "levels.h"
#include "tone.h"
#include "utf8_path.h"
#include "wav_file.h"

namespace {

constexpr size_t kChunk = 4800;          // 100 ms
constexpr size_t kPlayAhead = 9600;      // keep 200 ms queued, so the display follows what plays
constexpr size_t kPeakBlock = 480;       // peaks of played audio in 10 ms blocks
constexpr double kRedrawSeconds = 0.1;

std::string fixed(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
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
            case CommandKind::Tone: return play(command);
            case CommandKind::Duck: return duck(command);
            case CommandKind::Recover: return recover(command);
            case CommandKind::Check:
                if (!c_.check_host) return fail("check cannot run here");
                return run_check(command, c_, *c_.check_host);
        }
        return kExitFailed;
    }

private:
    void say(const std::string& line) { c_.out.write(line + "\n"); }
    int fail(const std::string& text) {
        c_.err.write("kelo-audio: " + text + "\n");
        return kExitFailed;
    }
    int missing(const char* name) { return fail(std::string(name) + " is not available in this build"); }
    int interrupted_by_ctrl_c() {
        c_.err.write("kelo-audio: stopped by Ctrl+C\n");
        return kExitInterrupted;
    }

    std::string take(char* text) {
        std::string copy = text ? text : "";
        if (text && api_.free) api_.free(text);
        return copy;
    }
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
        char* json = devices ? api_.devices(command.inputs ? 0 : 1) : api_.apps();
        if (!json) return library_failure(name);
        const std::string text = take(json);
        if (!command.table) {
            say(text);
            return kExitOk;
        }
        auto table = devices ? devices_table(text) : apps_table(text);
        if (!table) return fail(std::string(name) + " returned " + table.error());
        c_.out.write(*table);
        return kExitOk;
    }

    int record(const ToolCommand& command) {
        const bool app = command.source == RecordSource::App;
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
        if (!stream) return library_failure(opener);
        // Created only now: a stream that does not open leaves a file already at the path untouched.
        WavWriter wav;
        if (auto opened = wav.open(utf8_path(command.path)); !opened) {
            api_.close(stream);
            return fail(opened.error());
        }
        say("recording " + fixed(command.seconds, 1) + " s from " + what + " into " + command.path + " (stream open at " +
            fixed(now(), 3) + " s)");

        const size_t target = static_cast<size_t>(command.seconds * kWavRate + 0.5);
        std::vector<float> buffer(kChunk);
        LiveDisplay display(c_.out, c_.plain_interval);
        float window_peak = 0, max_peak = 0;
        double last_audio = now(), last_redraw = -1e300;
        std::string failure;
        while (wav.samples_written() < target && !c_.stop.load()) {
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
                last_audio = t;
            } else if (t - last_audio > c_.stall_seconds) {
                failure = "no audio arrived for " + fixed(c_.stall_seconds, 1) + " s";
                break;
            }
            if (t - last_redraw >= kRedrawSeconds) {
                display.update(t, progress_line("record", wav.samples_written() / double(kWavRate), command.seconds, window_peak));
                last_redraw = t;
                window_peak = 0;
            }
            if (static_cast<size_t>(got) < want) pause();
        }
        api_.close(stream);
        const double recorded = wav.samples_written() / double(kWavRate);
        display.finish("recorded " + fixed(recorded, 2) + " s into " + command.path + ", max peak " + format_dbfs(max_peak));
        if (auto finished = wav.finish(); !finished && failure.empty()) failure = finished.error();
        if (!failure.empty()) return fail(failure);
        if (c_.stop.load() && wav.samples_written() < target) {
            return interrupted_by_ctrl_c();
        }
        return kExitOk;
    }

    int play(const ToolCommand& command) {
        if (!api_.open_render) return missing("ka_open_render");
        if (!api_.write) return missing("ka_write");
        if (!api_.queued) return missing("ka_queued");
        if (!api_.close) return missing("ka_close");

        // Where the samples come from: the WAV file, read a piece at a time, or the tone generator.
        std::function<Result<size_t>(float*, size_t)> produce;
        size_t total = 0;
        std::string what;
        std::optional<ToneGenerator> tone;
        WavReader wav;
        if (command.kind == CommandKind::Play) {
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
        if (!stream) return library_failure("ka_open_render");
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
            played = written - std::min(written, queued);
            if (written < total && queued < kPlayAhead) {
                const auto produced = produce(chunk.data(), std::min(kChunk, total - written));
                if (!produced || *produced == 0) {
                    failure = produced ? "the samples ended early" : produced.error();
                    break;
                }
                const size_t n = *produced;
                if (api_.write(stream, chunk.data(), n) != 0) {
                    failure = "ka_write failed: " + error_text();
                    break;
                }
                for (size_t at = 0; at < n; at += kPeakBlock) {
                    const float peak = peak_of(std::span<const float>(chunk.data() + at, std::min(kPeakBlock, n - at)));
                    block_peaks.push(peak);
                    max_peak = std::max(max_peak, peak);
                }
                written += n;
                last_progress = t;
                continue;
            }
            // A zero-length write tells whether the stream has failed while we only wait.
            if (api_.write(stream, &probe, 0) != 0) {
                failure = "ka_write failed: " + error_text();
                break;
            }
            if (queued != last_queued) last_progress = t;
            last_queued = queued;
            if (queued > 0 && t - last_progress > c_.stall_seconds) {
                failure = "playback stalled: " + std::to_string(queued) + " samples still queued after " +
                          fixed(c_.stall_seconds, 1) + " s";
                break;
            }
            if (t - last_redraw >= kRedrawSeconds) {
                const size_t last_block = played / kPeakBlock;
                const size_t first_block = last_block >= 10 ? last_block - 10 : 0;
                const float peak = block_peaks.highest(first_block, last_block);
                display.update(t, progress_line("play", played / double(kWavRate), total_seconds, peak));
                last_redraw = t;
            }
            if (written == total && queued == 0) {
                if (drained_at < 0) drained_at = t;
                if (t - drained_at >= c_.drain_tail_seconds) break;
            }
            pause();
        }
        if (interrupted && api_.clear) {
            // The faded remainder (8 ms at most) plays out before the stream closes.
            api_.clear(stream);
            const double cleared_at = now();
            while (api_.queued(stream) > 0 && now() - cleared_at < 0.2) pause();
        }
        api_.close(stream);
        const bool complete = failure.empty() && !interrupted;
        display.finish((complete ? "played " : "stopped after ") + fixed((complete ? total : played) / double(kWavRate), 2) +
                       " s, max peak " + format_dbfs(max_peak));
        if (!failure.empty()) return fail(failure);
        if (interrupted) {
            return interrupted_by_ctrl_c();
        }
        return kExitOk;
    }

    int duck(const ToolCommand& command) {
        if (!api_.duck) return missing("ka_duck");
        if (!api_.unduck) return missing("ka_unduck");
        DuckHandle* handle = api_.duck(command.pid, command.level, command.path.c_str());
        if (!handle) return library_failure("ka_duck");
        say("ducking process " + std::to_string(command.pid) + " to " + fixed(command.level, 2) + " for " +
            fixed(command.seconds, 1) + " s, state in " + command.path);
        const double start = now();
        double last_redraw = -1e300;
        LiveDisplay display(c_.out, c_.plain_interval);
        while (!c_.stop.load()) {
            const double t = now();
            if (t - start >= command.seconds) break;
            if (t - last_redraw >= kRedrawSeconds) {
                char line[64];
                std::snprintf(line, sizeof line, "duck %6.1f s / %.1f s", t - start, command.seconds);
                display.update(t, line);
                last_redraw = t;
            }
            pause();
        }
        api_.unduck(handle);
        display.finish("unducked after " + fixed(now() - start, 1) + " s");
        // The ducking worker reports a session it could not lower in the error text.
        if (api_.error) {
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
        api_.recover(command.path.c_str());
        // ka_recover reports nothing but a contained internal fault, in the error text.
        if (api_.error) {
            const std::string text = error_text();
            if (!text.empty()) return fail("ka_recover failed: " + text);
        }
        say("recovered what " + command.path + " recorded (a missing file holds nothing to restore)");
        return kExitOk;
    }

    ToolContext& c_;
    KaApi& api_;
};

}  // namespace

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ToolClock& steady_tool_clock() {
    class SteadyClock : public ToolClock {
    public:
        double now() override { return monotonic_seconds(); }
        void sleep(double seconds) override {
            std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, seconds)));
        }
    };
    static SteadyClock clock;
    return clock;
}

int run_command(const ToolCommand& command, ToolContext& context) { return Tool(context).run(command); }
