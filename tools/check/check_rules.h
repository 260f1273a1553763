#pragma once
// What each row of "kelo-audio check" demands of its measurements. Windows-
// free: the steps measure, these decide, so every threshold can be tried on
// signals whose answer is known.
#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "check/check_report.h"
#include "signal_analysis.h"

namespace check_limits {
inline constexpr double kFrequencyError = 0.005;  // relative: a wrong sample rate is off by 8 % or more
inline constexpr double kPresence = 20;           // dB the tone must stand over the noise at its frequency
inline constexpr double kQuietBelow = 20;         // dB below what was played: the level earns a note (no limit)
inline constexpr double kLoudAbove = 3;           // dB above what was played: a note too
inline constexpr double kHeardBelow = 20;         // dB the child's tone may arrive below what was played (step 5)
inline constexpr double kMaxDelay = 1.0;          // seconds from the first write to its arrival
inline constexpr double kPaceError = 0.02;        // relative error of the delivered sample rate
inline constexpr double kMaxLag = 0.2;            // seconds a stream may run ahead of or behind its own pace
inline constexpr double kSilencePeak = 3.1622776601683795e-5;  // -90 dBFS: louder is not silence
inline constexpr double kIsolation = 30;          // dB the other process's tone must lie below the target's
inline constexpr double kVolumeMatch = 0.005;     // how near a read volume must be to the one expected
inline constexpr double kDefaultChangeDelay = 3.5; // seconds from the switch to the stream's failure (checked every 2 s)
inline constexpr double kSecondSessionLowered = 2; // seconds a new session of the ducked application may stay above the level
inline constexpr double kSpeechSeconds = 3;        // how long the person speaks into the microphone
inline constexpr double kSpeechPeak = 0.01;        // -40 dBFS: speech into a working microphone peaks above this
inline constexpr double kSpeechOverNoise = 15;     // dB its loudest 100 ms stand over its quietest
}  // namespace check_limits

inline constexpr double kSampleRate = 48000;

// The system the check runs on: the version RtlGetVersion reports (a
// manifest-free GetVersionEx pretends to be Windows 8), and Wine's own
// version where ntdll exports wine_get_version.
struct SystemFacts {
    uint32_t major = 0, minor = 0, build = 0;  // 0.0.0: unknown
    std::string wine;                          // empty: not Wine
};
// "Windows 10.0.19045", or "Wine 8.0, reporting Windows 6.1.7601".
std::string system_text(const SystemFacts& system);

// What a step's failed open call tried, for the table of refusals below.
enum class Capability {
    Loopback,         // steps 2 and 3: capture of what an output plays
    Render,           // steps 2, 5 and 9: playing on an output
    Microphone,       // step 4: the default input
    ProcessLoopback,  // step 5: capture of one application's process tree
    Sessions,         // steps 6 to 8: the session list of an output
    Other,
};

// How a row reads a failed open call: UNAVAILABLE only where Windows (or Wine)
// cannot do it, with a hint for the person at the PC; FAIL for every other
// error, Windows' or the library's own.
struct OpenVerdict {
    RowStatus status = RowStatus::Fail;
    std::string hint;  // empty for none
};
OpenVerdict judge_open_failure(Capability capability, std::string_view error_text, const SystemFacts& system);

inline constexpr uint32_t kProcessLoopbackBuild = 19041;  // Windows 10 version 2004

// The hint of a session list that Wine gives without the child: since Wine
// 9.15 it lists the sessions of the calling process only.
inline constexpr const char* kWineOwnSessionsOnly = "Wine lists only this process's audio sessions";

// Endpoints as ka_devices lists them.
struct ListedEndpoint {
    std::string id;
    std::string name;
    bool is_default = false;
};
struct EndpointLists {
    std::vector<ListedEndpoint> outputs, inputs;
};

// Step 1: both listings read as arrays of {"id","name","default"}, ids unique,
// at most one default per direction, and the output to check present (the
// default one, or the one of that id). The lists come back for the steps after.
CheckRow judge_endpoints(std::string_view outputs_json, std::string_view inputs_json, const std::string& wanted_output,
                         EndpointLists& lists);

// The output to check (wanted id, or the default), and the input that stands in
// for its loopback where Windows refuses it: the one named "Monitor of " + its name.
const ListedEndpoint* output_to_check(const EndpointLists& lists, const std::string& wanted_output);
const ListedEndpoint* monitor_of(const EndpointLists& lists, const ListedEndpoint& output);

// What the check reads of an endpoint with its own calls, beside the
// library: each none where Windows (or Wine) gives no such property or the
// call fails. None of it is a limit: it says what was checked.
struct MixFormat {
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint32_t bits = 0;
    bool is_float = false;
};
struct EndpointFacts {
    std::optional<uint32_t> form_factor{};  // PKEY_AudioEndpoint_FormFactor (EndpointFormFactor)
    std::optional<std::string> enumerator{};  // PKEY_Device_EnumeratorName: "USB", "BTHHFENUM", "HDAUDIO", ...
    std::optional<MixFormat> mix{};           // IAudioClient::GetMixFormat
    std::optional<bool> enhancements_off{};   // PKEY_AudioEndpoint_Disable_SysFx, where the endpoint has it
    std::optional<double> volume{};         // master volume, 0 to 1
    std::optional<bool> muted{};
};
// "headphones", "HDMI or DisplayPort", ...; "unknown" for none.
std::string form_factor_name(std::optional<uint32_t> form_factor);
// The bus an enumerator name stands for: "USB", "Bluetooth", "HD Audio", or
// the name itself; none for none.
std::optional<std::string> bus_of(const std::optional<std::string>& enumerator);
// Whether the enumerator is Bluetooth's hands-free profile (mono, 8 or 16 kHz).
std::optional<bool> hands_free(const std::optional<std::string>& enumerator);
// Adds what the facts say to step 1's figures and values, under a prefix
// ("output", "input"): one phrase in the figures, unknown where unread.
void describe_endpoint(CheckRow& row, const std::string& prefix, const std::string& name, const EndpointFacts& facts);

// Step 2: a tone of played_hz at played_dbfs (peak) was written; `recorded`
// is what came back from the moment of the first write on. Judged by the
// tone's presence (its frequency, and its level over the noise at that
// frequency) and its delay; its absolute level and the output's master volume
// are figures only, since on some devices loopback follows the volume and
// enhancements raise it.
void judge_round_trip(CheckRow& row, std::span<const float> recorded, double played_hz, double played_dbfs,
                      std::optional<double> master_volume);

// Steps 3 and 4: a stream's pace (and, for loopback of silence, that it held zeros).
void judge_pace(CheckRow& row, const std::optional<PaceMeasurement>& pace, double peak, bool must_be_silent);

// Step 4 also: a microphone that delivers nothing but silence (a mute switch,
// a privacy switch, a dead input) keeps its pace all the same: the row says
// that nothing was heard, and where mute and the input level are set.
void note_silent_input(CheckRow& row, double peak);
// Where mute and the input level are set, for the rows of the microphone.
inline constexpr const char* kInputSettings =
    "the headset's or keyboard's mute switch, the input's level and mute in Settings \u203a System \u203a Sound \u203a Input";

// Step 13: what the microphone recorded while the person spoke. It passes at
// a speech level (peak and loudest 100 ms over the quietest), and fails with
// a hint when only silence or steady noise arrived.
void judge_speech(CheckRow& row, std::span<const float> recorded);

// Step 5: amplitudes of the target's tone A and the other process's tone B in the capture.
void judge_isolation(CheckRow& row, double amplitude_a, double amplitude_b, double played_dbfs);

// One application of ka_apps, with what the check reads of its sessions.
struct SessionFacts {
    std::string session_id;
    uint32_t pid = 0;
    bool active = false;
    std::optional<double> volume;
};
struct AppFacts {
    uint32_t root_pid = 0;
    std::string exe, name;
    std::vector<SessionFacts> sessions;
};
// The application whose root is pid or that has a session of pid, or why the
// listing cannot be read (the error); none when it is not listed.
struct AppLookup {
    std::optional<AppFacts> app;
    std::string error;
    size_t listed = 0;
};
AppLookup find_app(std::string_view apps_json, uint32_t pid);

// Step 6: the child is listed with a name, its root pid and an active session with a volume.
void judge_app_listed(CheckRow& row, const AppFacts& app, uint32_t child_pid);

// The volume of the child's own session (the one of its pid), if listed.
std::optional<double> session_volume(const AppFacts& app, uint32_t pid, std::string* session_id = nullptr);

// The saved volume a state file holds for a session, or why it holds none.
struct SavedVolume {
    std::optional<double> volume;
    std::string error;
};
SavedVolume saved_volume_in(std::string_view state_file_text, const std::string& session_id);

// Step 7 and 8: volumes read before, while lowered and after putting back; what
// the state file held; whether it was removed.
struct DuckFacts {
    double before = 0;
    std::optional<double> lowered;  // read while ducked (after the kill, for step 8)
    SavedVolume saved;
    std::optional<double> after;
    bool file_removed = false;
    double level = 0.25;
};
void judge_duck(CheckRow& row, const DuckFacts& facts, const char* put_back_by);

// Step 7 also: a second session that the ducked application opens while
// ducked, as a new tab's video would. How long it stayed above the level is a
// figure; one never lowered within the limit fails the row.
struct SecondSessionFacts {
    std::string not_played{};            // why no second session could be watched (its start failed, it never showed)
    std::optional<double> first_volume{}; // its volume when first seen
    std::optional<double> above_level{}; // seconds from its stream's start to its session seen at or below the level
    double watched = 0;                   // seconds it was watched without coming down, when it did not
    double level = 0.25;
};
void judge_second_session(CheckRow& row, const SecondSessionFacts& facts);

// Step 9: seconds from the change of default seen to the stream's failure, and its text.
void judge_default_change(CheckRow& row, std::optional<double> failed_after, const std::string& error_text);

// "12.3 ms", "-6.0 dBFS" and the like, shared by the rows.
std::string fixed_text(double value, int decimals);
