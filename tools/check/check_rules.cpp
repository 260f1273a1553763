/*
 * Judges the steps of the check: takes measurements and JSON texts gathered by the caller and
 * writes the verdict into a CheckRow. The judging functions mostly work alike: they append
 * readable text to the row's figures, push the same numbers for JSON, then call fail for each
 * broken limit, so a failed row still shows what was measured. A row that nothing fails keeps the
 * status it came with. judge_endpoints fills the lists that output_to_check and monitor_of search,
 * and find_app yields the facts that session_volume and judge_app_listed read. Nothing is kept
 * between calls except in the objects the caller passes in.
 */
#include "check/check_rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <set>

#include "errors/error_texts.h"
#include "text/utf8.h"
#include "json_input.h"
#include "levels.h"
#include "ducking/state_file.h"

using namespace check_limits;

std::string fixed_text(double value, int decimals) {
    // snprintf stops at 47 characters, so a huge value is cut short instead of overrunning the
    // buffer.
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

namespace {

std::string db_text(double amplitude) { return format_dbfs(amplitude); }

// Reads one device list strictly: a single element of the wrong shape refuses the whole list. The
// argument what names the library call and begins each error text, so the row shows which of the
// two lists was bad.
Result<std::vector<ListedEndpoint>> read_endpoints(std::string_view json, const char* what) {
    auto value = parse_json(json);
    if (!value) return failure(std::string(what) + ": " + value.error());
    if (!value->is_array()) return failure(std::string(what) + ": not a JSON array");
    std::vector<ListedEndpoint> list;
    for (const auto& item : *value) {
        const auto* id = json_member(item, "id");
        const auto* name = json_member(item, "name");
        const auto* is_default = json_member(item, "default");
        // The size test makes an extra member an error too, not just a missing one. A new member
        // in the library's list must therefore be added here as well.
        if (item.size() != 3 || !id || !id->is_string() || !name || !name->is_string() || !is_default ||
            !is_default->is_boolean())
            return failure(std::string(what) + ": an element is not {\"id\",\"name\",\"default\"}");
        list.push_back({id->get<std::string>(), name->get<std::string>(), is_default->get<bool>()});
    }
    return list;
}

// The default endpoint gets a star, as in "Speakers*, Headphones".
std::string names_of(const std::vector<ListedEndpoint>& list) {
    if (list.empty()) return "none";
    std::string out;
    for (const auto& e : list) {
        if (!out.empty()) out += ", ";
        out += e.name + (e.is_default ? "*" : "");
    }
    return out;
}

}  // namespace

// A build of 0 stands for a version that could not be read. Otherwise 10, 0 and 19041 give
// "Windows 10.0.19041"; under Wine that is only the version Wine reports, so Wine is named first.
std::string system_text(const SystemFacts& system) {
    const std::string windows = system.build == 0 ? std::string("an unknown version of Windows")
                                                  : "Windows " + std::to_string(system.major) + "." +
                                                        std::to_string(system.minor) + "." + std::to_string(system.build);
    if (system.wine.empty()) return windows;
    return "Wine " + system.wine + ", reporting " + windows;
}

namespace {

enum class When {
    Always,
    UnderWine,         // Windows 10 and 11 always have it: there the code is a fault of ours
    BuildBelow19041,   // process loopback came with Windows 10 version 2004
};

// One known way for a system to refuse a capability. Capability, code and condition must all
// match, because the same code can mean a real fault for another capability or on another system.
struct Refusal {
    Capability capability;
    uint32_t code;
    When when;
    const char* hint;
};

// The refusals that mean "this system cannot"; the first row that matches
// decides. Any other error is a FAIL.
constexpr Refusal kRefusals[] = {
    {Capability::Loopback, 0x88890003, When::UnderWine, "Wine refuses loopback capture"},
    {Capability::Microphone, 0x80070005, When::Always,
     "microphone access is off: Settings \u203a Privacy & security \u203a Microphone, "
     "\"Let desktop apps access your microphone\""},
    {Capability::Microphone, 0x80070490, When::Always, "no microphone"},
    {Capability::Loopback, 0x8889000A, When::Always, "another program holds the device in exclusive mode"},
    {Capability::Render, 0x8889000A, When::Always, "another program holds the device in exclusive mode"},
    {Capability::Microphone, 0x8889000A, When::Always, "another program holds the device in exclusive mode"},
    {Capability::ProcessLoopback, 0x80070002, When::UnderWine, "Wine has no process loopback"},
    {Capability::ProcessLoopback, 0x80070002, When::BuildBelow19041,
     "needs Windows 10 version 2004 (build 19041) or later"},
    {Capability::Sessions, 0x80004001, When::UnderWine, "Wine does not list audio sessions"},
};

// Looks only at the system, not at the error. Under Wine with an old or unknown build, both
// process loopback rows of kRefusals apply; the Wine row stands first, so its hint is the one
// shown.
bool applies(When when, const SystemFacts& system) {
    switch (when) {
        case When::Always: return true;
        case When::UnderWine: return !system.wine.empty();
        case When::BuildBelow19041: return system.build < kProcessLoopbackBuild;  // 0 (unknown) included
    }
    return false;
}

}  // namespace

// Tells a system that cannot do something from a fault. A loopback error ending in "(0x88890003)"
// is Unavailable under Wine, with the hint from the table; the same text on Windows matches no row
// and gets the default verdict, as does a text without a Windows code.
OpenVerdict judge_open_failure(Capability capability, std::string_view error_text, const SystemFacts& system) {
    const auto code_text = windows_error_code(error_text);
    if (!code_text) return {};
    // windows_error_code returns only "0x" and eight hex digits, so skipping two characters stays
    // inside the text and the value fits 32 bits.
    const auto code = static_cast<uint32_t>(std::strtoul(code_text->c_str() + 2, nullptr, 16));
    for (const auto& refusal : kRefusals)
        if (refusal.capability == capability && refusal.code == code && applies(refusal.when, system))
            return {RowStatus::Unavailable, refusal.hint};
    return {};
}

// An empty id asks for the default output, any other for exactly that id; null means no match. The
// pointer leads into lists, so it holds only while that object lives and its outputs are
// unchanged.
const ListedEndpoint* output_to_check(const EndpointLists& lists, const std::string& wanted_output) {
    for (const auto& e : lists.outputs)
        if (wanted_output.empty() ? e.is_default : e.id == wanted_output) return &e;
    return nullptr;
}

// The name is the only link between an output and its monitor in these lists. If two outputs share
// a name, both get the first input that matches. The pointer leads into lists, as with
// output_to_check.
const ListedEndpoint* monitor_of(const EndpointLists& lists, const ListedEndpoint& output) {
    for (const auto& e : lists.inputs)
        if (e.name == "Monitor of " + output.name) return &e;
    return nullptr;
}

// Fills lists only when both texts could be read; otherwise the caller's lists stay untouched and
// the row has no figures. Both texts are parsed before returning, so one row can report both
// errors.
CheckRow judge_endpoints(std::string_view outputs_json, std::string_view inputs_json, const std::string& wanted_output,
                         EndpointLists& lists) {
    CheckRow row = make_row(1, "Endpoints");
    auto outputs = read_endpoints(outputs_json, "ka_devices(1)");
    auto inputs = read_endpoints(inputs_json, "ka_devices(0)");
    if (!outputs) fail(row, outputs.error());
    if (!inputs) fail(row, inputs.error());
    if (!outputs || !inputs) return row;
    lists = {*outputs, *inputs};
    row.figures = "outputs: " + names_of(lists.outputs) + "; inputs: " + names_of(lists.inputs);
    row.values = {{"outputs", double(lists.outputs.size())}, {"inputs", double(lists.inputs.size())}};
    // One set for both lists, so an id that appears once among the outputs and once among the
    // inputs counts as listed twice.
    std::set<std::string> ids;
    for (const auto* list : {&lists.outputs, &lists.inputs}) {
        int defaults = 0;
        for (const auto& e : *list) {
            if (!ids.insert(e.id).second) fail(row, "the id " + e.id + " is listed twice");
            defaults += e.is_default;
        }
        // Only more than one default is wrong here. A missing default output fails further down,
        // and only if no id was asked for; a missing default input is accepted.
        if (defaults > 1)
            fail(row, std::to_string(defaults) + (list == &lists.outputs ? " outputs" : " inputs") + " are marked default");
    }
    const ListedEndpoint* output = output_to_check(lists, wanted_output);
    if (!output) {
        fail(row, wanted_output.empty() ? "no output is the default" : "no active output has the id " + wanted_output);
    } else {
        row.figures += "; checking " + output->name;
    }
    return row;
}

// Compares a recording with the tone that was played: frequency, strength over the noise and delay
// are limits, while the level only leads to a note. Each limit is tested separately, so one row
// can list several reasons.
void judge_round_trip(CheckRow& row, std::span<const float> recorded, double played_hz, double played_dbfs,
                      std::optional<double> master_volume) {
    const std::string volume_text =
        "master volume " + (master_volume ? fixed_text(*master_volume * 100, 0) + " %" : std::string("unread"));
    // Recorded before the tone is looked for, so that a row without a tone still shows the volume,
    // which may explain why nothing came back.
    if (master_volume) row.values.push_back({"master_volume", *master_volume});
    constexpr size_t kEdge = 960;  // 20 ms: the tone's fades
    const auto tone = measure_tone(recorded, kSilencePeak, kEdge);
    if (!tone) {
        row.figures += (row.figures.empty() ? "" : "; ") + volume_text;
        fail(row, "the tone did not come back");
        return;
    }
    const double error_hz = tone->hz - played_hz;
    // The limit is a fraction of the played frequency: at 0.005, a 1000 Hz tone may come back
    // between 995 and 1005 Hz.
    const bool frequency_right = std::fabs(error_hz) <= kFrequencyError * played_hz;
    // Measured where the tone is, at the frequency it has (a 0.5 % error is
    // already beside the main lobe of the played frequency's bin).
    const auto steady = recorded.subspan(tone->onset + kEdge, tone->steady_samples);
    // With a wrong frequency the played one is examined instead, so that some other steady sound
    // in the recording does not pass for the tone.
    const TonePresence presence = tone_presence(steady, frequency_right ? tone->hz : played_hz);
    const double level = to_dbfs(tone->amplitude);
    // Counted from the first recorded sample: an onset at sample 4800 of 48000 per second is 0.1 s
    // and is shown as 100.0 ms.
    const double delay = tone->onset / kSampleRate;
    row.figures += (row.figures.empty() ? "" : "; ") + fixed_text(tone->hz, 2) + " Hz (error " + fixed_text(error_hz, 2) +
                   " Hz), level " + db_text(tone->amplitude) + " (played " + fixed_text(played_dbfs, 1) + "), " +
                   (std::isfinite(presence.over_noise_db) ? fixed_text(presence.over_noise_db, 1) + " dB over the noise"
                                                          : std::string("no noise at its frequency")) +
                   ", " + volume_text + ", delay " + fixed_text(delay * 1000, 1) + " ms";
    row.values.push_back({"frequency_hz", tone->hz});
    row.values.push_back({"frequency_error_hz", error_hz});
    row.values.push_back({"level_dbfs", level});
    row.values.push_back({"over_noise_db", presence.over_noise_db});
    row.values.push_back({"delay_ms", delay * 1000});
    if (!frequency_right) fail(row, "frequency off by more than " + fixed_text(kFrequencyError * 100, 1) + " %");
    // Written as a negated comparison so that NaN fails as well. Plus infinity, shown as "no noise
    // at its frequency", passes.
    if (!(presence.over_noise_db >= kPresence))
        fail(row, "no tone stands " + fixed_text(kPresence, 0) + " dB over the noise at " + fixed_text(played_hz, 0) + " Hz");
    if (delay > kMaxDelay) fail(row, "delay over " + fixed_text(kMaxDelay * 1000, 0) + " ms");
    // The notes below are for a row that passed; after a failure they would only distract from its
    // reason. A failure recorded before this call counts too.
    if (row.status != RowStatus::Pass) return;
    // The level is no limit: loopback of some USB and HDMI outputs follows the
    // master volume, and enhancements such as loudness equalisation raise it.
    if (level < played_dbfs - kQuietBelow)
        row.figures += "; note: " + fixed_text(played_dbfs - level, 0) +
                       " dB below what was played: loopback of some outputs follows their volume";
    else if (level > played_dbfs + kLoudAbove)
        row.figures += "; note: " + fixed_text(level - played_dbfs, 0) +
                       " dB above what was played: an enhancement (such as loudness equalisation) raises it";
}

// Judges how evenly samples arrived, and on request that they were silent. Without a measured pace
// the row fails at once and gets no figures, not even the peak.
void judge_pace(CheckRow& row, const std::optional<PaceMeasurement>& pace, double peak, bool must_be_silent) {
    if (!pace) {
        fail(row, "too few samples arrived to measure a pace");
        return;
    }
    row.figures += (row.figures.empty() ? "" : "; ") + fixed_text(pace->rate, 0) + " samples/s over " +
                   fixed_text(pace->span, 1) + " s, worst lag " + fixed_text(pace->worst_lag * 1000, 0) + " ms, peak " +
                   db_text(peak);
    row.values.push_back({"samples_per_second", pace->rate});
    row.values.push_back({"worst_lag_ms", pace->worst_lag * 1000});
    row.values.push_back({"peak_dbfs", to_dbfs(peak)});
    // The limit is a fraction of the nominal rate and holds both ways: at 0.01, anything from
    // 47520 to 48480 samples/s would pass.
    if (std::fabs(pace->rate - kSampleRate) > kPaceError * kSampleRate)
        fail(row, "pace off 48000 samples/s by more than " + fixed_text(kPaceError * 100, 0) + " %");
    if (pace->worst_lag > kMaxLag) fail(row, "delivery ran " + fixed_text(pace->worst_lag * 1000, 0) + " ms off its pace");
    // Used where nothing should be audible. The negated comparison also fails a peak that is NaN,
    // and a peak exactly at the limit still counts as silence.
    if (must_be_silent && !(peak <= kSilencePeak)) fail(row, "not silence (is something else playing on this output?)");
}

// Adds a note only and leaves the status alone, since silence from an input does not prove a
// fault. A peak exactly at the limit counts as silence, as it does in judge_speech.
void note_silent_input(CheckRow& row, double peak) {
    if (peak > kSilencePeak) return;
    row.figures += "; note: nothing was heard (peak " + db_text(peak) + "): a muted or dead input reads as silence; " +
                   "mute and input level: " + kInputSettings;
}

void judge_speech(CheckRow& row, std::span<const float> recorded) {
    constexpr size_t kBlock = 4800;  // 100 ms
    // The infinity doubles as a mark: if it is still there after the loop, not one whole block was
    // measured.
    double loudest = 0, quietest = INFINITY;
    // Takes whole blocks only. A rest shorter than 4800 samples is left out of the RMS figures,
    // but peak_of still sees it.
    for (size_t at = 0; at + kBlock <= recorded.size(); at += kBlock) {
        double sum = 0;
        for (size_t i = at; i < at + kBlock; ++i) sum += double(recorded[i]) * recorded[i];
        const double rms = std::sqrt(sum / kBlock);
        loudest = std::max(loudest, rms);
        quietest = std::min(quietest, rms);
    }
    const double peak = peak_of(recorded);
    if (!std::isfinite(quietest)) {
        fail(row, "too little audio arrived to judge (" + fixed_text(recorded.size() / kSampleRate, 1) + " s)");
        return;
    }
    // The floor of 1e-12 avoids a division by zero and the logarithm of zero. Blocks of pure zeros
    // give 0 dB, and a loudest of 0.1 over a quietest of zero gives 220 dB.
    const double over_noise = 20 * std::log10(std::max(loudest, 1e-12) / std::max(quietest, 1e-12));
    const bool silent = peak <= kSilencePeak;
    row.figures += (row.figures.empty() ? "" : "; ") + std::string("peak ") + db_text(peak) + ", loudest 100 ms " +
                   (silent ? std::string("silent") : fixed_text(over_noise, 1) + " dB over the quietest");
    row.values.push_back({"peak_dbfs", to_dbfs(peak)});
    // In silence the ratio says nothing about speech, so NaN is stored, which rows_json writes as
    // null.
    row.values.push_back({"over_noise_db", silent ? NAN : over_noise});
    // Returns here so that silence gives one reason, not also the one about speech that did not
    // stand out.
    if (silent) return fail(row, std::string("only silence arrived: check ") + kInputSettings);
    // Both conditions are needed: the peak rules out a recording that is merely faint, the ratio
    // one that is loud but even.
    if (peak < kSpeechPeak || over_noise < kSpeechOverNoise)
        fail(row, "no speech stood out (at least " + fixed_text(to_dbfs(kSpeechPeak), 0) + " dBFS peak and " +
                      fixed_text(kSpeechOverNoise, 0) + " dB over the noise): only noise arrived, or the input level is low; check " +
                      kInputSettings);
}

// Judges whether capturing one application keeps out others: the child's tone should be heard and
// the checker's own should not. Levels in dB subtract, so -20 and -70 dBFS give an isolation of 50
// dB.
void judge_isolation(CheckRow& row, double amplitude_a, double amplitude_b, double played_dbfs) {
    const double a = to_dbfs(amplitude_a), b = to_dbfs(amplitude_b);
    const double isolation = a - b;
    row.figures += (row.figures.empty() ? "" : "; ") + std::string("child's tone ") + db_text(amplitude_a) +
                   ", own tone " + db_text(amplitude_b) + ", isolation " +
                   (std::isfinite(isolation) ? fixed_text(isolation, 1) + " dB" : std::string("complete"));
    row.values.push_back({"child_tone_dbfs", a});
    row.values.push_back({"own_tone_dbfs", b});
    row.values.push_back({"isolation_db", isolation});
    // Tested apart from the isolation, because a weak own tone proves nothing if the child was not
    // heard either. Both tests are negated comparisons, so a NaN fails them.
    if (!(a >= played_dbfs - kHeardBelow)) fail(row, "the child's tone was not heard");
    if (!(isolation >= kIsolation)) fail(row, "the checker's own tone is less than " + fixed_text(kIsolation, 0) + " dB below the child's");
}

// Finds the application that a process belongs to. An unreadable text sets error; a readable list
// without the process leaves both error and app empty, and listed then tells how many applications
// there were. The first matching item is taken.
AppLookup find_app(std::string_view apps_json, uint32_t pid) {
    AppLookup lookup;
    auto value = parse_json(apps_json);
    if (!value || !value->is_array()) {
        lookup.error = "ka_apps: " + (value ? std::string("not a JSON array") : value.error());
        return lookup;
    }
    lookup.listed = value->size();
    const auto string_of = [](const nlohmann::json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); };
    for (const auto& item : *value) {
        const auto* root_pid = json_member(item, "root_pid");
        const auto root = root_pid ? json_number(*root_pid) : std::nullopt;
        const auto* sessions = json_member(item, "sessions");
        const bool listed_sessions = sessions && sessions->is_array();
        // An item without a readable root pid compares unequal here and can still match through
        // its sessions. Matching by session also finds a child grouped under another root, which
        // judge_app_listed then reports.
        bool ours = root == pid;
        if (listed_sessions)
            for (const auto& s : *sessions)
                if (const auto* p = json_member(s, "pid"); p && json_number(*p) == pid) ours = true;
        if (!ours) continue;
        AppFacts app;
        if (root) app.root_pid = static_cast<uint32_t>(*root);
        app.exe = string_of(json_member(item, "exe"));
        app.name = string_of(json_member(item, "name"));
        if (listed_sessions) {
            for (const auto& s : *sessions) {
                // A member that is missing or of the wrong type leaves the default in
                // SessionFacts. The session is still kept, so the number of sessions shown stays
                // that of the list.
                SessionFacts facts;
                facts.session_id = string_of(json_member(s, "session_id"));
                if (const auto* p = json_member(s, "pid"); p && p->is_number()) facts.pid = static_cast<uint32_t>(*json_number(*p));
                if (const auto* active = json_member(s, "active"); active && active->is_boolean()) facts.active = active->get<bool>();
                if (const auto* volume = json_member(s, "volume")) facts.volume = json_number(*volume);
                app.sessions.push_back(std::move(facts));
            }
        }
        lookup.app = std::move(app);
        break;
    }
    return lookup;
}

// Skips sessions of the process whose volume could not be read and returns the first readable one.
// session_id may be null, and it is written only when a volume is found, so both values come from
// the same session.
std::optional<double> session_volume(const AppFacts& app, uint32_t pid, std::string* session_id) {
    for (const auto& s : app.sessions) {
        if (s.pid != pid || !s.volume) continue;
        if (session_id) *session_id = s.session_id;
        return s.volume;
    }
    return std::nullopt;
}

void judge_app_listed(CheckRow& row, const AppFacts& app, uint32_t child_pid) {
    const SessionFacts* own = nullptr;
    // Takes the child's first session, but lets an active one replace an inactive one, so a
    // session left over from earlier playing does not hide the one in use.
    for (const auto& s : app.sessions)
        if (s.pid == child_pid && (!own || (s.active && !own->active))) own = &s;
    row.figures += (row.figures.empty() ? "" : "; ") + std::string("\"") + app.name + "\" (" + app.exe + "), root pid " +
                   std::to_string(app.root_pid) + ", " + std::to_string(app.sessions.size()) + " session(s)";
    if (own) {
        row.figures += ", " + std::string(own->active ? "active" : "inactive") + ", volume " +
                       (own->volume ? fixed_text(*own->volume, 2) : std::string("unreadable"));
        if (own->volume) row.values.push_back({"volume", *own->volume});
    }
    if (app.name.empty()) fail(row, "listed without a name");
    if (app.root_pid != child_pid) fail(row, "listed under another root pid");
    // A chain, because each test needs the one before: without a session there is no activity or
    // volume to look at. The name and the root pid are judged independently of it.
    if (!own) fail(row, "no session of the child's own process");
    else if (!own->active) fail(row, "the child's session is not active");
    else if (!own->volume) fail(row, "the child's session has no volume");
}

// Returns either a volume with an empty error or no volume with the reason, which judge_duck
// passes on to fail.
SavedVolume saved_volume_in(std::string_view state_file_text, const std::string& session_id) {
    // The library's own reader: what it refuses, ka_recover would restore nothing from.
    const auto entries = parse_state_file(state_file_text);
    if (!entries) return {std::nullopt, "the state file is not one ka_recover reads (a JSON object of numbers)"};
    const auto saved = entries->find(session_id);
    if (saved == entries->end()) return {std::nullopt, "the state file holds no volume for the child's session"};
    return {saved->second, ""};
}

// Follows one session's volume through ducking: before, lowered, saved and after. put_back_by
// names whoever restored it and appears in the figures and the failure texts. The checks do not
// stop at the first failure, so one row can tell that both the lowering and the restoring went
// wrong.
void judge_duck(CheckRow& row, const DuckFacts& facts, const char* put_back_by) {
    const auto shown = [](const std::optional<double>& v) { return v ? fixed_text(*v, 2) : std::string("unread"); };
    row.figures += (row.figures.empty() ? "" : "; ") + std::string("volume ") + fixed_text(facts.before, 2) + " -> " +
                   shown(facts.lowered) + ", saved " + shown(facts.saved.volume) + ", after " + put_back_by + " " +
                   shown(facts.after) + ", state file " + (facts.file_removed ? "removed" : "left");
    row.values.push_back({"volume_before", facts.before});
    // An unread volume is left out of the JSON values altogether, while the figures show it as
    // "unread"; the checks below fail the row for it.
    if (facts.lowered) row.values.push_back({"volume_lowered", *facts.lowered});
    if (facts.after) row.values.push_back({"volume_after", *facts.after});
    // Ducking never raises: a session already at or below the level stays as it is.
    const bool quieter = facts.before <= facts.level + kVolumeMatch;
    if (quieter) row.figures += "; quieter than the level " + fixed_text(facts.level, 2) + ": left alone";
    // At a level of 0.20, a session at 0.80 should go to 0.20 and one at 0.10 should stay at 0.10.
    // Comparisons allow kVolumeMatch either way.
    const double expected = quieter ? facts.before : facts.level;
    if (!facts.lowered || std::fabs(*facts.lowered - expected) > kVolumeMatch)
        fail(row, quieter ? "a session quieter than the level was changed"
                          : "the session was not lowered to " + fixed_text(facts.level, 2));
    // The saved volume is compared with the one before ducking, not the lowered one, because it is
    // what a recovery puts back.
    if (!facts.saved.volume) fail(row, facts.saved.error);
    else if (std::fabs(*facts.saved.volume - facts.before) > kVolumeMatch) fail(row, "the state file saved another volume");
    if (!facts.after || std::fabs(*facts.after - facts.before) > kVolumeMatch)
        fail(row, std::string(put_back_by) + " did not put the volume back");
    if (!facts.file_removed) fail(row, std::string(put_back_by) + " left the state file");
}

// Three outcomes: the second session never played, it came down to the level after above_level
// seconds, or above_level is empty and it was still too loud when watching ended. Each sets its
// own figures; only the last two add JSON values.
void judge_second_session(CheckRow& row, const SecondSessionFacts& facts) {
    const auto add_figures = [&](const std::string& text) { row.figures += (row.figures.empty() ? "" : "; ") + text; };
    if (!facts.not_played.empty()) {
        add_figures("no second session was watched");
        fail(row, "second session: " + facts.not_played);
        return;
    }
    const std::string opened = facts.first_volume ? " (first seen at " + fixed_text(*facts.first_volume, 2) + ")" : "";
    if (facts.above_level) {
        // A negative time, from a session already down when first timed, is shown as 0.
        const double ms = std::max(0.0, *facts.above_level) * 1000;
        add_figures("a second session opened while ducked stayed above the level " + fixed_text(ms, 0) + " ms" + opened);
        row.values.push_back({"second_session_above_level_ms", ms});
        row.flags.push_back({"second_session_lowered", true});
        // Watched up to the limit exactly: what the clock adds beyond it is not late.
        if (*facts.above_level <= kSecondSessionLowered + 0.0005) return;
        fail(row, "a second session of the ducked application came down to the level only after " + fixed_text(ms, 0) +
                      " ms (at most " + fixed_text(kSecondSessionLowered * 1000, 0) + " ms)");
        return;
    }
    // Here the time watched goes under the same JSON name as the time above the level, so it is
    // only a lower bound. The second_session_lowered flag tells the two cases apart.
    const double ms = facts.watched * 1000;
    add_figures("a second session opened while ducked was still above the level after " + fixed_text(ms, 0) + " ms" + opened);
    row.values.push_back({"second_session_above_level_ms", ms});
    row.flags.push_back({"second_session_lowered", false});
    fail(row, "a second session of the ducked application was not lowered to " + fixed_text(facts.level, 2) + " within " +
                  fixed_text(kSecondSessionLowered * 1000, 0) + " ms");
}

// Here the stream is supposed to fail, so an empty failed_after, meaning it played on, is the
// fault. The text must equal kDefaultOutputChanged exactly. A wrong text and a late failure are
// reported separately, so both can appear in one row.
void judge_default_change(CheckRow& row, std::optional<double> failed_after, const std::string& error_text) {
    if (!failed_after) {
        fail(row, "the stream kept playing after the default output changed");
        return;
    }
    const bool expected = error_text == kDefaultOutputChanged && *failed_after <= kDefaultChangeDelay;
    row.figures += (row.figures.empty() ? "" : "; ") + std::string("the stream ended ") + fixed_text(*failed_after, 2) +
                   " s after the switch with \"" + error_text + "\"" + (expected ? ", as it should" : "");
    row.values.push_back({"failed_after_s", *failed_after});
    if (error_text != kDefaultOutputChanged) fail(row, "another error than \"" + std::string(kDefaultOutputChanged) + "\"");
    if (*failed_after > kDefaultChangeDelay) fail(row, "failed later than " + fixed_text(kDefaultChangeDelay, 1) + " s after the change");
}

// The value is an index, so the names must keep their order: 1 gives "speakers" and 11, past the
// end, gives "form factor 11". "unknown" means nothing was read, while "unknown form factor" is a
// value Windows did report.
std::string form_factor_name(std::optional<uint32_t> form_factor) {
    // EndpointFormFactor, in its order.
    static const char* const kNames[] = {"remote network device", "speakers", "line", "headphones", "microphone",
                                         "headset", "handset", "digital passthrough", "S/PDIF", "HDMI or DisplayPort",
                                         "unknown form factor"};
    if (!form_factor) return "unknown";
    if (*form_factor < std::size(kNames)) return kNames[*form_factor];
    return "form factor " + std::to_string(*form_factor);
}

// Compares in lower case, so new entries in the table must be lower case too: "HDAUDIO" gives "HD
// Audio". A name not in the table is returned as it came rather than hidden, and an unread one
// stays empty.
std::optional<std::string> bus_of(const std::optional<std::string>& enumerator) {
    if (!enumerator) return std::nullopt;
    struct Bus {
        const char* enumerator;
        const char* bus;
    };
    // Enumerator names as Windows' bus drivers give them.
    static const Bus kBuses[] = {{"usb", "USB"},
                                 {"bthenum", "Bluetooth"},      // Bluetooth classic: A2DP stereo
                                 {"bthhfenum", "Bluetooth"},    // Bluetooth hands-free profile
                                 {"bthledevice", "Bluetooth"},  // Bluetooth LE audio
                                 {"hdaudio", "HD Audio"},
                                 {"intelaudio", "HD Audio"},    // Intel's audio DSP in front of its HD Audio codecs
                                 {"display", "HDMI or DisplayPort"},
                                 {"swd", "software device"},
                                 {"root", "virtual device"}};
    const std::string lower = ascii_lower(*enumerator);
    for (const auto& bus : kBuses)
        if (lower == bus.enumerator) return std::string(bus.bus);
    return *enumerator;
}

// Empty means the enumerator could not be read, which is not the same as false.
std::optional<bool> hands_free(const std::optional<std::string>& enumerator) {
    if (!enumerator) return std::nullopt;
    return ascii_lower(*enumerator) == "bthhfenum";
}

// Describes an endpoint without judging it: unread facts are shown as unknown and do not fail the
// row. The prefix starts each JSON name, as in "output_volume", so one row can hold an output and
// an input without their names colliding.
void describe_endpoint(CheckRow& row, const std::string& prefix, const std::string& name, const EndpointFacts& facts) {
    const auto bus = bus_of(facts.enumerator);
    const auto free_hands = hands_free(facts.enumerator);
    std::string text = prefix + " " + name + ": " + form_factor_name(facts.form_factor) + ", " +
                       (bus ? *bus : std::string("bus unknown"));
    if (free_hands && *free_hands) text += " (hands-free profile)";
    if (facts.mix)
        text += ", " + std::to_string(facts.mix->rate) + " Hz " + std::to_string(facts.mix->channels) + " ch " +
                std::to_string(facts.mix->bits) + "-bit " + (facts.mix->is_float ? "float" : "integer");
    else
        text += ", mix format unknown";
    text += facts.enhancements_off ? (*facts.enhancements_off ? ", enhancements off" : ", enhancements on")
                                   : ", enhancements unknown";
    text += ", volume " + (facts.volume ? fixed_text(*facts.volume * 100, 0) + " %" : std::string("unknown"));
    text += facts.muted ? (*facts.muted ? ", muted" : ", not muted") : ", mute unknown";
    row.figures += (row.figures.empty() ? "" : "; ") + text;

    // The row's values are plain doubles with no empty state, so an unread volume is stored as
    // NaN, which rows_json writes as null. Texts, counts and flags carry their own empty state.
    const auto number = [](auto value) { return value ? double(*value) : double(NAN); };
    // Takes a pointer to the member, so one lambda serves rate, channels and bits and gives none
    // for all three when the mix format is unread.
    const auto count = [&](uint32_t MixFormat::*field) {
        return facts.mix ? std::optional<int64_t>((*facts.mix).*field) : std::nullopt;
    };
    // Stays empty when unread, so the JSON has null there instead of the word "unknown" that the
    // figures show.
    row.texts.push_back({prefix + "_form_factor", facts.form_factor ? std::optional(form_factor_name(facts.form_factor))
                                                                    : std::nullopt});
    row.texts.push_back({prefix + "_bus", bus});
    row.texts.push_back({prefix + "_enumerator", facts.enumerator});
    row.flags.push_back({prefix + "_hands_free", free_hands});
    row.counts.push_back({prefix + "_sample_rate", count(&MixFormat::rate)});
    row.counts.push_back({prefix + "_channels", count(&MixFormat::channels)});
    row.counts.push_back({prefix + "_bits", count(&MixFormat::bits)});
    row.texts.push_back({prefix + "_sample_format",
                         facts.mix ? std::optional<std::string>(facts.mix->is_float ? "float" : "integer") : std::nullopt});
    row.flags.push_back({prefix + "_enhancements_off", facts.enhancements_off});
    row.values.push_back({prefix + "_volume", number(facts.volume)});
    row.flags.push_back({prefix + "_muted", facts.muted});
}
