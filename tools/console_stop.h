#pragma once
// What the console's events do to a running command. Windows-free: the
// program's handler maps the CTRL_* events onto ConsoleEvent and returns what
// handle() returns.
#include <atomic>
#include <condition_variable>
#include <mutex>

enum class ConsoleEvent {
    CtrlC,
    CtrlBreak,
    Close,     // the console window is closed
    Logoff,
    Shutdown,
    Other,
};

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

    // The command has returned and cleaned up after itself.
    void finished();

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
};
