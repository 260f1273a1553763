#include "interface/stop_event_win.h"

#include <memory>

#include "interface/entry_points_win.h"

OpenOptions options_with_stop_event() {
    OpenOptions options;
    options.stop_wake = std::make_shared<StopEvent>();
    return options;
}

StreamWake wait_engine_or_stop(HANDLE engine_event, const StreamShared& shared, DWORD timeout_ms) {
    // Only the Windows shell installs stop wakes, and those are StopEvents; a
    // worker run without one (as tests run the loops) waits on its engine alone.
    const auto* stop = dynamic_cast<const StopEvent*>(shared.stop_wake.get());
    const HANDLE handles[] = {engine_event, stop != nullptr ? stop->get() : nullptr};
    const DWORD count = handles[1] != nullptr ? 2 : 1;
    const DWORD woken = windows_entry_points().wait_for_multiple_objects(count, handles, FALSE, timeout_ms);
    if (woken == WAIT_OBJECT_0) return StreamWake::engine;
    if (count == 2 && woken == WAIT_OBJECT_0 + 1) return StreamWake::stop;
    return StreamWake::other;
}
