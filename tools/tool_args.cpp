#include "tool_args.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace {


std::optional<double> parse_number(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<uint32_t> parse_pid(std::string_view text) {
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Walks the arguments after the command word; options take their value from the next argument.
class Cursor {
public:
    Cursor(const std::vector<std::string>& args) : args_(args) {}
    bool done() const { return next_ >= args_.size(); }
    const std::string& take() { return args_[next_++]; }
    Result<std::string> value_of(const std::string& option) {
        if (done()) return failure("option " + option + " needs a value");
        return take();
    }

private:
    const std::vector<std::string>& args_;
    size_t next_ = 1;
};

Result<double> seconds_value(Cursor& cursor, const std::string& option) {
    auto text = cursor.value_of(option);
    if (!text) return failure(text.error());
    auto value = parse_number(*text);
    if (!value || *value <= 0 || *value > kMaxSeconds)
        return failure(option + " wants a number of seconds above 0 and at most 3600, not \"" + *text + "\"");
    return *value;
}

Result<double> frequency_value(Cursor& cursor, const std::string& option) {
    auto text = cursor.value_of(option);
    if (!text) return failure(text.error());
    auto value = parse_number(*text);
    if (!value || *value <= 0 || *value >= 24000)
        return failure(option + " wants a frequency above 0 and below 24000 Hz, not \"" + *text + "\"");
    return *value;
}

Result<uint32_t> pid_value(const std::string& text) {
    auto pid = parse_pid(text);
    if (!pid) return failure("\"" + text + "\" is not a process id");
    return *pid;
}

Result<ToolCommand> parse_listing(Cursor& cursor, ToolCommand command) {
    while (!cursor.done()) {
        const std::string& word = cursor.take();
        if (word == "--table") command.table = true;
        else if (word == "--inputs" && command.kind == CommandKind::Devices) command.inputs = true;
        else return failure("unexpected argument \"" + word + "\"");
    }
    return command;
}

Result<ToolCommand> parse_record(Cursor& cursor, ToolCommand command) {
    int sources = 0;
    bool have_seconds = false;
    while (!cursor.done()) {
        const std::string& word = cursor.take();
        if (word == "--device") {
            auto id = cursor.value_of(word);
            if (!id) return failure(id.error());
            if (id->empty()) return failure("--device wants an endpoint id (see \"devices\")");
            command.source = RecordSource::Device;
            command.device_id = *id;
            ++sources;
        } else if (word == "--app") {
            auto text = cursor.value_of(word);
            if (!text) return failure(text.error());
            auto pid = pid_value(*text);
            if (!pid) return failure(pid.error());
            command.source = RecordSource::App;
            command.pid = *pid;
            ++sources;
        } else if (word == "--default-input") {
            command.source = RecordSource::DefaultInput;
            ++sources;
        } else if (word == "--loopback") {
            command.source = RecordSource::Loopback;
            ++sources;
        } else if (word == "--seconds") {
            auto seconds = seconds_value(cursor, word);
            if (!seconds) return failure(seconds.error());
            command.seconds = *seconds;
            have_seconds = true;
        } else if (word.starts_with("--") || !command.path.empty()) {
            return failure("unexpected argument \"" + word + "\"");
        } else {
            command.path = word;
        }
    }
    if (sources != 1) return failure("record wants exactly one of --device, --app, --default-input, --loopback");
    if (!have_seconds) return failure("record wants --seconds");
    if (command.path.empty()) return failure("record wants the output WAV file");
    return command;
}

Result<ToolCommand> parse_playback(Cursor& cursor, ToolCommand command) {
    bool have_hz = false, have_seconds = false, have_to = false;
    while (!cursor.done()) {
        const std::string& word = cursor.take();
        if (word == "--device") {
            auto id = cursor.value_of(word);
            if (!id) return failure(id.error());
            command.device_id = *id;
        } else if (command.kind == CommandKind::Tone && word == "--hz") {
            auto hz = frequency_value(cursor, word);
            if (!hz) return failure(hz.error());
            command.hz = *hz;
            have_hz = true;
        } else if (command.kind == CommandKind::Tone && word == "--to-hz") {
            auto hz = frequency_value(cursor, word);
            if (!hz) return failure(hz.error());
            command.to_hz = *hz;
            have_to = true;
        } else if (command.kind == CommandKind::Tone && word == "--seconds") {
            auto seconds = seconds_value(cursor, word);
            if (!seconds) return failure(seconds.error());
            command.seconds = *seconds;
            have_seconds = true;
        } else if (command.kind == CommandKind::Tone && word == "--dbfs") {
            auto text = cursor.value_of(word);
            if (!text) return failure(text.error());
            auto value = parse_number(*text);
            if (!value || *value > 0 || *value < -120)
                return failure("--dbfs wants a level from -120 to 0, not \"" + *text + "\"");
            command.dbfs = *value;
        } else if (command.kind == CommandKind::Play && !word.starts_with("--") && command.path.empty()) {
            command.path = word;
        } else {
            return failure("unexpected argument \"" + word + "\"");
        }
    }
    if (command.kind == CommandKind::Play && command.path.empty()) return failure("play wants the WAV file to play");
    if (command.kind == CommandKind::Tone) {
        if (!have_hz) return failure("tone wants --hz");
        if (!have_seconds) return failure("tone wants --seconds");
        if (!have_to) command.to_hz = command.hz;
    }
    return command;
}

Result<ToolCommand> parse_duck(Cursor& cursor, ToolCommand command) {
    bool have_pid = false, have_level = false, have_seconds = false;
    while (!cursor.done()) {
        const std::string& word = cursor.take();
        if (word == "--level") {
            auto text = cursor.value_of(word);
            if (!text) return failure(text.error());
            auto value = parse_number(*text);
            if (!value || *value < 0 || *value > 1)
                return failure("--level wants a volume from 0 to 1, not \"" + *text + "\"");
            command.level = static_cast<float>(*value);
            have_level = true;
        } else if (word == "--seconds") {
            auto seconds = seconds_value(cursor, word);
            if (!seconds) return failure(seconds.error());
            command.seconds = *seconds;
            have_seconds = true;
        } else if (word == "--state") {
            auto path = cursor.value_of(word);
            if (!path) return failure(path.error());
            if (path->empty()) return failure("--state wants a file path");
            command.path = *path;
        } else if (!word.starts_with("--") && !have_pid) {
            auto pid = pid_value(word);
            if (!pid) return failure(pid.error());
            command.pid = *pid;
            have_pid = true;
        } else {
            return failure("unexpected argument \"" + word + "\"");
        }
    }
    if (!have_pid) return failure("duck wants the process id of the application");
    if (!have_level) return failure("duck wants --level");
    if (!have_seconds) return failure("duck wants --seconds");
    if (command.path.empty()) return failure("duck wants --state");
    return command;
}

Result<ToolCommand> parse_check(Cursor& cursor, ToolCommand command) {
    while (!cursor.done()) {
        const std::string& word = cursor.take();
        if (word == "--strict") command.strict = true;
        else if (word == "--json") command.json = true;
        else if (word == "--interactive") command.interactive = true;
        else if (word == "--output" || word == "--keep") {
            auto value = cursor.value_of(word);
            if (!value) return failure(value.error());
            if (value->empty()) return failure(word + (word == "--output" ? " wants an output id (see \"devices\")" : " wants a folder"));
            (word == "--output" ? command.device_id : command.keep_dir) = *value;
        } else {
            return failure("unexpected argument \"" + word + "\"");
        }
    }
    return command;
}

}  // namespace

Result<ToolCommand> parse_arguments(const std::vector<std::string>& args) {
    if (args.empty()) return failure("no command given");
    const std::string& verb = args[0];
    ToolCommand command;
    Cursor cursor(args);
    if (verb == "help" || verb == "--help" || verb == "-h") {
        if (!cursor.done()) return failure("help takes no arguments");
        command.kind = CommandKind::Help;
        return command;
    }
    if (verb == "devices") {
        command.kind = CommandKind::Devices;
        return parse_listing(cursor, command);
    }
    if (verb == "apps") {
        command.kind = CommandKind::Apps;
        return parse_listing(cursor, command);
    }
    if (verb == "record") {
        command.kind = CommandKind::Record;
        return parse_record(cursor, command);
    }
    if (verb == "play") {
        command.kind = CommandKind::Play;
        return parse_playback(cursor, command);
    }
    if (verb == "tone") {
        command.kind = CommandKind::Tone;
        return parse_playback(cursor, command);
    }
    if (verb == "duck") {
        command.kind = CommandKind::Duck;
        return parse_duck(cursor, command);
    }
    if (verb == "check") {
        command.kind = CommandKind::Check;
        return parse_check(cursor, command);
    }
    if (verb == "recover") {
        command.kind = CommandKind::Recover;
        if (cursor.done()) return failure("recover wants the state file path");
        command.path = cursor.take();
        if (command.path.empty() || !cursor.done()) return failure("recover wants exactly one state file path");
        return command;
    }
    return failure("unknown command \"" + verb + "\"");
}

std::string usage_text() {
    return "usage: kelo-audio COMMAND ...\n"
           "  devices [--inputs] [--table]      endpoints (outputs, or inputs) as JSON or a table\n"
           "  apps [--table]                    applications with audio sessions\n"
           "  record (--device ID | --app PID | --default-input | --loopback) --seconds N OUT.wav\n"
           "                                    48 kHz mono float WAV\n"
           "  play IN.wav [--device ID]         a 48 kHz mono float WAV\n"
           "  tone --hz F [--to-hz G] --seconds N [--dbfs L] [--device ID]\n"
           "                                    a sine (a sweep from F to G), peak L dBFS (-6)\n"
           "  duck PID --level L --seconds N --state PATH\n"
           "  recover PATH                      restores volumes a crashed host left lowered\n"
           "  check [--strict] [--json] [--interactive] [--output ID] [--keep WAVDIR]\n"
           "                                    tries every capability on this machine, one row each;\n"
           "                                    exit 1 when a row failed (--strict: or is unavailable)\n"
           "Exit status: 0 done, 1 failed, 2 bad arguments, 130 stopped by Ctrl+C.\n";
}
