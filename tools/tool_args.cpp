/*
 * Turns the words after the program name into a ToolCommand, or into a failure whose message says
 * what is wrong, and builds the help texts. parse_arguments chooses by the first word, sets the
 * kind and hands a Cursor with the partly filled command to a parser. The parsers take options in
 * any order and look for missing ones after their loop, so a bad argument is reported before a
 * missing one. Only the text is judged here: no file is opened and no process looked up. The help
 * comes from kUsages, which also decides which words accept --help.
 */
#include "tool_args.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

namespace {

// One row of the help. The word is what the user types and usage_of finds; the kind is what
// usage_text(CommandKind) looks for.
struct CommandUsage {
    CommandKind kind;
    const char* word;
    const char* synopsis;
    const char* summary;
    const char* details;  // lines, each ending in a line feed
};

// The order of the rows is the order of the general help. The limits named in these texts (3600
// seconds, 24000 Hz, -120 to 0 dBFS, 0 to 1) are enforced separately by the parsers below, so a
// changed limit has to be changed in both places. A new command needs a row here and a branch in
// parse_arguments.
const CommandUsage kUsages[] = {
    {CommandKind::Devices, "devices", "devices [--inputs] [--table]", "endpoints (outputs, or inputs) as JSON or a table",
     "  --inputs     list the input endpoints instead of the outputs\n"
     "  --table      a readable table (the default one marked *) instead of ka_devices' JSON\n"},
    {CommandKind::Apps, "apps", "apps [--table]", "applications with audio sessions",
     "  --table      a readable table instead of ka_apps' JSON\n"},
    {CommandKind::Record, "record", "record (--device ID | --app PID | --default-input | --loopback) --seconds N OUT.wav",
     "records N seconds (at most 3600) into a 48000 Hz mono 32-bit float WAV",
     "  --device ID        an input endpoint (ids from \"devices --inputs\")\n"
     "  --app PID          an application's process tree (pids from \"apps\")\n"
     "  --default-input    the default input, following it when it changes\n"
     "  --loopback         what the default output plays\n"
     "  --seconds N        how long to record: N seconds of audio (above 0, at most 3600), the\n"
     "                     file then holds N x 48000 samples; Ctrl+C ends it early with a valid file\n"},
    {CommandKind::Play, "play", "play IN.wav [--device ID]", "plays a 48000 Hz WAV file (PCM or float, mono or stereo)",
     "  IN.wav       48000 Hz; 16-, 24- or 32-bit integer PCM or 32-bit float; mono, or stereo\n"
     "               (played as the average of its two channels). Another rate is refused:\n"
     "               convert it first, for example: sox in.wav -r 48000 out.wav\n"
     "  --device ID  an output endpoint (ids from \"devices\"); the default output otherwise\n"},
    {CommandKind::Tone, "tone", "tone --hz F [--to-hz G] --seconds N [--dbfs L] [--device ID]",
     "a sine (a sweep from F to G), peak L dBFS (-6)",
     "  --hz F       frequency in Hz, above 0 and below 24000\n"
     "  --to-hz G    sweeps exponentially from F to G\n"
     "  --seconds N  above 0, at most 3600\n"
     "  --dbfs L     peak level from -120 to 0 (default -6)\n"
     "  --device ID  an output endpoint (ids from \"devices\"); the default output otherwise\n"},
    {CommandKind::Duck, "duck", "duck PID --level L --seconds N --state PATH",
     "lowers an application's sessions to L for N seconds",
     "  PID          the application's root pid (from \"apps\")\n"
     "  --level L    volume from 0 to 1\n"
     "  --seconds N  how long the sessions stay lowered (above 0, at most 3600); then they are put\n"
     "               back, also when Ctrl+C ends it early\n"
     "  --state PATH the state file that \"recover\" restores from after a crash; it must be\n"
     "               writable, and the process must be running\n"},
    {CommandKind::Recover, "recover", "recover PATH", "restores the volumes a state file still holds",
     "  PATH         the state file a crashed or stopped ducking run left; a missing file restores nothing\n"},
    {CommandKind::Check, "check", "check [--strict] [--json] [--interactive] [--output ID] [--keep WAVDIR] [--report FOLDER]",
     "tries every capability on this machine, one row each",
     "  exits 1 when a row failed (with --strict: also when one is unavailable)\n"
     "  --strict       an unavailable row fails too\n"
     "  --json         the rows as one JSON array instead of the table\n"
     "  --interactive  also the steps that need you: a change of the default output, which you\n"
     "                 make when asked (Enter skips it), speaking into the microphone for 3 s,\n"
     "                 and questions you answer with y or n (Enter skips one): did you hear the\n"
     "                 1000 Hz tone in both ears, did the child's tone come back as loud as\n"
     "                 before, is anything still playing\n"
     "  --output ID    checks this output instead of the default one (an id that is not listed\n"
     "                 exits 2 with the outputs' ids and names)\n"
     "  --keep WAVDIR  keeps the recordings as WAV files in WAVDIR, a new or empty folder\n"
     "  --report FOLDER  writes check.txt, check.json and the recordings (wavs) into FOLDER, a new\n"
     "                 or empty folder; a folder that holds files, a file, or one that cannot be\n"
     "                 written is refused with exit status 2 before step 1; a report that still\n"
     "                 cannot be written at the end exits 1\n"},
};

constexpr const char* kExitStatuses = "Exit status: 0 done, 1 failed, 2 bad arguments, 130 stopped by Ctrl+C.\n";

// Matches the whole word, case included: "rec" or "Record" finds nothing and gives a null pointer.
const CommandUsage* usage_of(std::string_view word) {
    for (const auto& usage : kUsages)
        if (word == usage.word) return &usage;
    return nullptr;
}


// The whole text must be a number: "2.5" passes, while "2.5s", " 2" and "+2" do not, and an empty
// text fails too. from_chars ignores the locale, so the decimal sign is a point everywhere. It
// also reads "inf" and "nan", which the finite test turns away; the range checks of the callers
// rely on that, since a NaN would pass comparisons written as "too small or too large".
std::optional<double> parse_number(std::string_view text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Decimal digits only: "-1" and "0x10" are refused, and so is 4294967296, which no longer fits 32
// bits.
std::optional<uint32_t> parse_pid(std::string_view text) {
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Walks the arguments after the command word; options take their value from the next argument.
class Cursor {
public:
    // Keeps a reference to the arguments, so the vector must outlive the cursor and stay unchanged
    // while it is in use.
    Cursor(const std::vector<std::string>& args) : args_(args) {}
    bool done() const { return next_ >= args_.size(); }
    // Does not check the end itself; callers ask done() first. The reference points into the
    // argument vector, so a parser can still quote the option in a message after taking its value.
    const std::string& take() { return args_[next_++]; }
    // Takes the next argument whatever it looks like: in "--device --seconds 5" the device id
    // becomes "--seconds", and "5" is then read as an argument of its own.
    Result<std::string> value_of(const std::string& option) {
        if (done()) return failure("option " + option + " needs a value");
        return take();
    }

private:
    const std::vector<std::string>& args_;
    // Index 0 is the command word, which parse_arguments has already read.
    size_t next_ = 1;
};

Result<double> seconds_value(Cursor& cursor, const std::string& option) {
    auto text = cursor.value_of(option);
    if (!text) return failure(text.error());
    auto value = parse_number(*text);
    // Zero is refused and the maximum itself accepted. The message spells out 3600, so it has to
    // follow kMaxSeconds if that changes.
    if (!value || *value <= 0 || *value > kMaxSeconds)
        return failure(option + " wants a number of seconds above 0 and at most 3600, not \"" + *text + "\"");
    return *value;
}

Result<double> frequency_value(Cursor& cursor, const std::string& option) {
    auto text = cursor.value_of(option);
    if (!text) return failure(text.error());
    auto value = parse_number(*text);
    // 24000 is half of the 48000 Hz sample rate, the point from which a sine can no longer be
    // represented, so it is excluded along with everything above.
    if (!value || *value <= 0 || *value >= 24000)
        return failure(option + " wants a frequency above 0 and below 24000 Hz, not \"" + *text + "\"");
    return *value;
}

Result<uint32_t> pid_value(const std::string& text) {
    auto pid = parse_pid(text);
    if (!pid) return failure("\"" + text + "\" is not a process id");
    return *pid;
}

// Serves devices and apps. The kind must already be set, because --inputs counts for devices
// alone; after apps it falls through to the unexpected argument. Repeating a flag changes nothing.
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
    // Counts source options, not different sources, so "--device A --device B" is refused just
    // like "--device A --loopback". Without the count the later one would silently win.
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
            // A repeated --seconds is allowed and the last one holds, unlike the source options.
            auto seconds = seconds_value(cursor, word);
            if (!seconds) return failure(seconds.error());
            command.seconds = *seconds;
            have_seconds = true;
        } else if (word.starts_with("--") || !command.path.empty()) {
            // Catches unknown options and a second file name. A bare name starting with two dashes
            // can therefore not be the output file, though one such as "./--x.wav" can.
            return failure("unexpected argument \"" + word + "\"");
        } else {
            command.path = word;
        }
    }
    // Checked after the loop because the arguments may come in any order; no source at all fails
    // here too.
    if (sources != 1) return failure("record wants exactly one of --device, --app, --default-input, --loopback");
    if (!have_seconds) return failure("record wants --seconds");
    if (command.path.empty()) return failure("record wants the output WAV file");
    return command;
}

// Serves play and tone. Each tone option is tested together with the kind, so "play x.wav --hz
// 440" ends in the last branch as an unexpected argument, and so does a bare word after tone.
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
            // Both ends are allowed. Without --dbfs the level that ToolCommand starts with stays
            // in place.
            if (!value || *value > 0 || *value < -120)
                return failure("--dbfs wants a level from -120 to 0, not \"" + *text + "\"");
            command.dbfs = *value;
        } else if (command.kind == CommandKind::Play && !word.starts_with("--") && command.path.empty()) {
            // Takes the first bare word only; once the path is filled, a second one is refused
            // below.
            command.path = word;
        } else {
            return failure("unexpected argument \"" + word + "\"");
        }
    }
    if (command.kind == CommandKind::Play && command.path.empty()) return failure("play wants the WAV file to play");
    if (command.kind == CommandKind::Tone) {
        if (!have_hz) return failure("tone wants --hz");
        if (!have_seconds) return failure("tone wants --seconds");
        // Waits until the loop is over, since --to-hz may stand before --hz or be absent. Equal
        // start and end frequencies are what ToneGenerator treats as a steady tone.
        if (!have_to) command.to_hz = command.hz;
    }
    return command;
}

// Takes one bare word, the process id, and three options that are all required. The state file
// goes into command.path, the same field that holds the WAV file for record and play.
Result<ToolCommand> parse_duck(Cursor& cursor, ToolCommand command) {
    bool have_pid = false, have_level = false, have_seconds = false;
    while (!cursor.done()) {
        const std::string& word = cursor.take();
        if (word == "--level") {
            auto text = cursor.value_of(word);
            if (!text) return failure(text.error());
            auto value = parse_number(*text);
            // 0 and 1 are both valid, so have_level is needed to tell a given 0 from a missing
            // option.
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
            // A negative number has a single dash, so "-5" gets here and is reported as not being
            // a process id. A second bare word goes to the last branch, as have_pid is set by
            // then.
            auto pid = pid_value(word);
            if (!pid) return failure(pid.error());
            command.pid = *pid;
            have_pid = true;
        } else {
            return failure("unexpected argument \"" + word + "\"");
        }
    }
    // Reports the first missing part in the order of the synopsis, one per run.
    if (!have_pid) return failure("duck wants the process id of the application");
    if (!have_level) return failure("duck wants --level");
    if (!have_seconds) return failure("duck wants --seconds");
    if (command.path.empty()) return failure("duck wants --state");
    return command;
}

// Nothing is required here: "check" alone returns the command with its initial values. A repeated
// option that takes a value keeps the last one.
Result<ToolCommand> parse_check(Cursor& cursor, ToolCommand command) {
    while (!cursor.done()) {
        const std::string& word = cursor.take();
        if (word == "--strict") command.strict = true;
        else if (word == "--json") command.json = true;
        else if (word == "--interactive") command.interactive = true;
        else if (word == "--output" || word == "--keep" || word == "--report") {
            // One branch for three options: the nested choice below yields the member itself, so
            // the value is stored straight into it. Its last case is report_dir, so a fourth
            // option added to the condition above would land there too unless the choice is
            // extended with it.
            auto value = cursor.value_of(word);
            if (!value) return failure(value.error());
            if (value->empty()) return failure(word + (word == "--output" ? " wants an output id (see \"devices\")" : " wants a folder"));
            (word == "--output" ? command.device_id : word == "--keep" ? command.keep_dir : command.report_dir) = *value;
        } else {
            return failure("unexpected argument \"" + word + "\"");
        }
    }
    return command;
}

}  // namespace

// Expects the arguments without the program name, so args[0] is the command word. The steps run
// from the general to the particular: help as a command, then help asked of a command, then the
// command itself.
Result<ToolCommand> parse_arguments(const std::vector<std::string>& args) {
    if (args.empty()) return failure("no command given");
    const std::string& verb = args[0];
    ToolCommand command;
    Cursor cursor(args);
    if (verb == "help" || verb == "--help" || verb == "-h") {
        command.kind = CommandKind::Help;
        // Plain "help" leaves help_topic at its initial value.
        if (cursor.done()) return command;
        const std::string& topic = cursor.take();
        const CommandUsage* usage = usage_of(topic);
        // An unknown topic and a surplus word share this message. "help help" fails as well,
        // because help has no row in kUsages.
        if (!usage || !cursor.done()) return failure("help takes at most one command name");
        command.help_topic = usage->kind;
        return command;
    }
    // "COMMAND --help" (or -h) anywhere among its arguments asks for that command's usage.
    if (const CommandUsage* usage = usage_of(verb)) {
        // Runs before any option is parsed, so "record --help" is not refused for its missing
        // parts. It looks at every argument, values included: "duck 12 --state -h" shows the help
        // instead of taking "-h" as a path. An unknown command word skips this and fails at the
        // end.
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i] != "--help" && args[i] != "-h") continue;
            command.kind = CommandKind::Help;
            command.help_topic = usage->kind;
            return command;
        }
    }
    // The words compared from here on must match those in kUsages. A word found only there would
    // show help but be unknown as a command.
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
        // Set before the call, because parse_playback tells play and tone apart by the kind.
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
        // With a single argument, recover needs no parser of its own. The word is taken as it is,
        // dashes included, and an empty one is refused like a surplus one.
        if (cursor.done()) return failure("recover wants the state file path");
        command.path = cursor.take();
        if (command.path.empty() || !cursor.done()) return failure("recover wants exactly one state file path");
        return command;
    }
    return failure("unknown command \"" + verb + "\"");
}

std::string usage_text() {
    std::string out = "usage: kelo-audio COMMAND ...   (kelo-audio COMMAND --help for one command)\n";
    for (const auto& usage : kUsages) {
        const std::string line = std::string("  ") + usage.synopsis;
        out += line;
        // Summaries start at column 36. "  apps [--table]" is 16 long and gets 20 blanks; a line
        // of 36 or more has its summary on the next line, so at least one blank separates the two.
        if (line.size() < 36) out += std::string(36 - line.size(), ' ');
        else out += "\n" + std::string(36, ' ');
        out += std::string(usage.summary) + "\n";
    }
    return out + kExitStatuses;
}

std::string usage_text(CommandKind command) {
    for (const auto& usage : kUsages) {
        if (usage.kind != command) continue;
        // No line feed is added between the details and the exit statuses, because each line of
        // the details already ends in one.
        return std::string("usage: kelo-audio ") + usage.synopsis + "\n" + usage.summary + "\n" + usage.details + kExitStatuses;
    }
    // A kind without a row, such as Help, gets the general list.
    return usage_text();
}
