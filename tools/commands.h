#pragma once
// The tool's commands over the library's exports. Windows-free: the program
// resolves the exports from kelo_audio.dll and hands them in; an export the
// DLL lacks stays null and the commands needing it say so.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "exports/kelo_audio_api.h"
#include "live_display.h"
#include "tool_args.h"

class CheckHost;

// The tool's time: the clock its turns read and the pauses between them.
// Tests hand in a clock that moves only when the tool pauses, so that
// seconds of a command pass at once and every figure comes out the same.
class ToolClock {
public:
    virtual ~ToolClock() = default;
    virtual double now() = 0;  // seconds
    virtual void sleep(double seconds) = 0;
};
// The monotonic clock and real pauses.
ToolClock& steady_tool_clock();

// What the commands ask of the system beside the library: whether a process
// runs, and why a file cannot be opened (Windows' own reason). Null in a
// context: nothing is known, every process is taken as running and every
// open as possible.
class ToolSystem {
public:
    virtual ~ToolSystem() = default;
    virtual bool process_running(uint32_t pid) = 0;
    // None when a file at path can be written (one that is not there yet is
    // made and removed again, one that is there is left as it is); otherwise
    // the system's reason.
    virtual std::optional<std::string> write_refusal(const std::string& path) = 0;
    // Why the file at path cannot be opened for reading; none when it can.
    virtual std::optional<std::string> read_refusal(const std::string& path) = 0;
};

struct ToolContext {
    KaApi api;
    ConsoleOut& out;
    ConsoleOut& err;
    const std::atomic<bool>& stop;  // set by Ctrl+C
    double poll_seconds = 0.01;     // pause when a stream has nothing for us
    double stall_seconds = 5;       // a stream that moves no audio this long has stalled
    double plain_interval = 0.5;    // plain status lines at most this often
    double drain_tail_seconds = 0.1;  // the engine's buffer still plays after the queue is empty
    CheckHost* check_host = nullptr;  // child processes and probes for "check"; none: check cannot run
    ToolSystem* system = nullptr;
    ToolClock& clock = steady_tool_clock();
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

int run_command(const ToolCommand& command, ToolContext& context);

// Why path cannot be written as a file, or none: a folder given as a file,
// a folder above it that is a file, or the system's refusal (asked of the
// nearest folder that exists, where a missing folder would be made).
std::optional<std::string> cannot_write_file(const std::string& path, ToolSystem* system, bool makes_folders);
// Why path cannot be read as a file, or none.
std::optional<std::string> cannot_read_file(const std::string& path, ToolSystem* system);

// Seconds on the monotonic clock; printed at the start of a stream so that a
// recording and a playback in two processes can be lined up.
double monotonic_seconds();
