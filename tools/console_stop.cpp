#include "console_stop.h"

#include <chrono>

ConsoleEvent console_event(uint32_t ctrl_type) {
    switch (ctrl_type) {
        case kCtrlCEvent: return ConsoleEvent::CtrlC;
        case kCtrlBreakEvent: return ConsoleEvent::CtrlBreak;
        case kCtrlCloseEvent: return ConsoleEvent::Close;
        case kCtrlLogoffEvent: return ConsoleEvent::Logoff;
        case kCtrlShutdownEvent: return ConsoleEvent::Shutdown;
        default: return ConsoleEvent::Other;
    }
}

bool ConsoleStop::handle(ConsoleEvent event) {
    switch (event) {
        case ConsoleEvent::CtrlC:
        case ConsoleEvent::CtrlBreak:
            stop_ = true;
            return true;
        case ConsoleEvent::Close:
        case ConsoleEvent::Logoff:
        case ConsoleEvent::Shutdown: {
            stop_ = true;
            std::unique_lock lock(mutex_);
            done_.wait_for(lock, std::chrono::duration<double>(kEndingLimitSeconds), [this] { return finished_; });
            return true;
        }
        case ConsoleEvent::Other: break;
    }
    return false;
}

void ConsoleStop::finished() {
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
    }
    done_.notify_all();
}
