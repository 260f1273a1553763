#pragma once
// What the console's events do to a running command. Windows-free: the
// program's handler passes the CTRL_* event on and returns what handle()
// returns.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

enum class ConsoleEvent {
    CtrlC,
    CtrlBreak,
    Close,     // the console window is closed
    Logoff,
    Shutdown,
    Other,
};

// The values of CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT,
// CTRL_LOGOFF_EVENT and CTRL_SHUTDOWN_EVENT (the program checks them against
// the Windows headers).
inline constexpr uint32_t kCtrlCEvent = 0, kCtrlBreakEvent = 1, kCtrlCloseEvent = 2, kCtrlLogoffEvent = 5,
                          kCtrlShutdownEvent = 6;
ConsoleEvent console_event(uint32_t ctrl_type);

class ConsoleStop {
public:
    // How long Windows lets a handler of a closing console, a logoff or a
    // shutdown run before it ends the process.
    static constexpr double kEndingLimitSeconds = 5;

    // Set by every handled event; the command polls it.
    const std::atomic<bool>& flag() const { return stop_; }

    // Called on the thread Windows starts for the event; true when handled.
    // Ctrl+C and Ctrl+Break only ask the command to stop. After a close,
    // logoff or shutdown Windows ends the process once the handler returns,
    // so the handler asks too and then waits until finished() (the command
    // has put back what it changed and ended its children) or the limit.
    bool handle(ConsoleEvent event);
    bool handle(uint32_t ctrl_type) { return handle(console_event(ctrl_type)); }

    // The command has returned and cleaned up after itself.
    void finished();

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
};
