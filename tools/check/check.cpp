/*
 * Holds the table of the check's steps and the lookups that turn a step's function into its number
 * for messages. The order of the table is the order of the run, while the numbers are labels
 * independent of it, so the code here refers to a step by its function. The step functions are
 * declared at the top, grouped by the file that defines them. Outside the namespace, run_check
 * builds a Check for one command and returns what its run gives, and versions_text words the
 * versions of the two binaries.
 */
#include "check/check.h"

#include <span>

#include "check/check_run.h"

namespace check_run {

constexpr const char* kByEar = "a person answers what only an ear can tell";
constexpr const char* kSpeaks = "a person speaks into the microphone";

// check_output_steps.cpp
void step_endpoints(Check& check);
void step_round_trip(Check& check);
void step_silent_loopback(Check& check);
void step_default_change(Check& check);
// check_capture_steps.cpp
void step_app_capture(Check& check);
void step_microphone(Check& check);
void step_speech(Check& check);
// check_session_steps.cpp
void step_app_list(Check& check);
void step_ducking(Check& check);
void step_crash_recovery(Check& check);
// check_questions.cpp
void ask_tone_in_both_ears(Check& check);
void ask_child_back_as_loud(Check& check);
void ask_nothing_playing(Check& check);

// The steps in the order they run. The microphone comes last: opening a
// Bluetooth headset's microphone switches it to its hands-free profile, and
// its stereo output goes away for seconds.
const Step kSteps[] = {
    {1, "Endpoints", Capability::Other, nullptr, step_endpoints},
    {2, "Render and loopback round trip", Capability::Loopback, nullptr, step_round_trip},
    {10, "By ear: tone in both ears", Capability::Other, kByEar, ask_tone_in_both_ears},
    {3, "Silent loopback keeps pace", Capability::Loopback, nullptr, step_silent_loopback},
    {5, "Application capture", Capability::ProcessLoopback, nullptr, step_app_capture},
    {6, "Application list", Capability::Sessions, nullptr, step_app_list},
    {7, "Ducking", Capability::Sessions, nullptr, step_ducking},
    {8, "Crash recovery", Capability::Sessions, nullptr, step_crash_recovery},
    {11, "By ear: child back as loud", Capability::Other, kByEar, ask_child_back_as_loud},
    {9, "Default output change", Capability::Render,
     "a person makes another output the default while the check waits", step_default_change},
    {4, "Microphone", Capability::Microphone, nullptr, step_microphone},
    {13, "Speech into the microphone", Capability::Microphone, kSpeaks, step_speech},
    {12, "By ear: nothing plays on", Capability::Other, kByEar, ask_nothing_playing},
};

std::span<const Step> steps() { return kSteps; }

// Finds the step by comparing function pointers. The number is not the place in the table:
// step_microphone is the eleventh entry and yields 4. A function missing from the table yields 0,
// which no step has as its number.
int Check::step_number(void (*run)(Check&)) {
    for (const Step& step : steps())
        if (step.run == run) return step.number;
    return 0;
}

std::string Check::see(void (*run)(Check&)) { return "see step " + std::to_string(step_number(run)); }

// Gives "no output to check (see step 1)"; no_child below names step 5 in the same way. Both
// numbers come from the table, so they follow it when a step is renumbered.
std::string Check::no_output() const { return "no output to check (" + see(step_endpoints) + ")"; }
std::string Check::no_child() const { return "no child plays (" + see(step_app_capture) + ")"; }

}  // namespace check_run

std::string versions_text(const BinaryVersions& versions) {
    // A build identifier that the version already carries as its build part ("1.0.0-beta+3f2a9c1") is not repeated.
    const auto one = [](const std::optional<std::string>& version, const std::optional<std::string>& build) {
        const std::string shown = version.value_or("unknown");
        // Version "1.0.0+3f2a9c1" with build "3f2a9c1" is shown as it is; with no build it becomes
        // "1.0.0+3f2a9c1 (build unknown)". The plus sign is part of the comparison, so a version
        // that merely ends in the same characters does not match.
        if (build && shown.ends_with("+" + *build)) return shown;
        return shown + " (build " + build.value_or("unknown") + ")";
    };
    return "kelo-audio " + one(versions.tool, versions.tool_build) + ", kelo_audio.dll " +
           one(versions.library, versions.library_build);
}

int run_check(const ToolCommand& command, ToolContext& context, CheckHost& host) {
    return check_run::Check(command, context, host).run();
}
