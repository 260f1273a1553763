#include "streams/stop_event_win.h"

#include <memory>

#include "windows/entry_points_win.h"
#include "windows/module_pin_win.h"

OpenOptions options_with_stop_event() {
    OpenOptions options;
    options.stop_wake = std::make_shared<StopEvent>();
    options.on_parked = keep_module_loaded;
    options.now = windows_entry_points().steady_now;
    return options;
}

namespace {

// The Windows shell installs StopEvents only; anything else has no handle to
// wait on and would leave the worker sitting out its engine waits.
HANDLE stop_event_handle(const StreamShared& shared) {
    if (!shared.stop_wake) return nullptr;
    const auto& stop = dynamic_cast<const StopEvent&>(*shared.stop_wake);
    return stop.get();
}

}  // namespace

EngineOrStopWait::EngineOrStopWait(HANDLE engine_event, const StreamShared& shared)
    : handles_{engine_event, stop_event_handle(shared)}, count_(handles_[1] != nullptr ? 2 : 1) {}

StreamWake EngineOrStopWait::wait(DWORD timeout_ms) const {
    const DWORD woken = windows_entry_points().wait_for_multiple_objects(count_, handles_, FALSE, timeout_ms);
    if (woken == WAIT_OBJECT_0) return StreamWake::engine;
    if (count_ == 2 && woken == WAIT_OBJECT_0 + 1) return StreamWake::stop;
    return StreamWake::other;
}
