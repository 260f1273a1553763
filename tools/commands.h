#pragma once
// The tool's commands over the library's exports. Windows-free: the program
// resolves the exports from kelo_audio.dll and hands them in; an export the
// DLL lacks stays null and the commands needing it say so.
#include <atomic>

#include "kelo_audio.h"
#include "live_display.h"
#include "tool_args.h"

struct KaApi {
    decltype(&ka_open_capture) open_capture = nullptr;
    decltype(&ka_open_render) open_render = nullptr;
    decltype(&ka_open_app) open_app = nullptr;
    decltype(&ka_read) read = nullptr;
    decltype(&ka_write) write = nullptr;
    decltype(&ka_queued) queued = nullptr;
    decltype(&ka_clear) clear = nullptr;
    decltype(&ka_close) close = nullptr;
    decltype(&ka_error) error = nullptr;
    decltype(&ka_free) free = nullptr;
    decltype(&ka_devices) devices = nullptr;
    decltype(&ka_apps) apps = nullptr;
    decltype(&ka_duck) duck = nullptr;
    decltype(&ka_unduck) unduck = nullptr;
    decltype(&ka_recover) recover = nullptr;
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
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

int run_command(const ToolCommand& command, ToolContext& context);

// Seconds on the monotonic clock; printed at the start of a stream so that a
// recording and a playback in two processes can be lined up.
double monotonic_seconds();
