#pragma once
// Command line of kelo-audio: what to do, parsed from UTF-8 arguments
// (the program name already removed).
#include <cstdint>
#include "errors/result.h"
#include <string>
#include <vector>

enum class CommandKind { Help, Devices, Apps, Record, Play, Tone, Duck, Recover, Check };
enum class RecordSource { Device, App, DefaultInput, Loopback };

struct ToolCommand {
    CommandKind kind = CommandKind::Help;
    CommandKind help_topic = CommandKind::Help;  // help: the command whose usage to show (Help: all of them)
    bool inputs = false;      // devices: list input endpoints instead of outputs
    bool table = false;       // devices, apps: readable table instead of JSON
    RecordSource source = RecordSource::DefaultInput;
    std::string device_id;    // record --device, play/tone --device, check --output ("" = default output)
    uint32_t pid = 0;         // record --app, duck
    double seconds = 0;       // record, tone, duck
    std::string path;         // record OUT.wav, play IN.wav, duck --state, recover PATH
    double hz = 0;            // tone start frequency
    double to_hz = 0;         // tone end frequency (a sweep); equal to hz for a steady tone
    double dbfs = -6;         // tone peak level
    float level = 0;          // duck level, 0..1
    bool strict = false;      // check: an unavailable capability fails too
    bool json = false;        // check: the rows as one JSON array
    bool interactive = false; // check: a person is there to switch the default output
    std::string keep_dir;     // check --keep: folder for the recordings ("" = keep none)
    std::string report_dir;   // check --report: a new or empty folder for everything to send back ("" = none)
};

// Longest recording, tone or duck the tool accepts (a float WAV stays far below 4 GiB).
inline constexpr double kMaxSeconds = 3600;

// The command, or the reason the arguments are not one (the caller prints it with the usage).
Result<ToolCommand> parse_arguments(const std::vector<std::string>& args);

// Every command in short, and the exit statuses.
std::string usage_text();
// One command's usage in full ("kelo-audio COMMAND --help"); Help gives usage_text().
std::string usage_text(CommandKind command);
