#include "ducking/duck_stop_win.h"

#include <algorithm>
#include <thread>

#include "windows/entry_points_win.h"

void DuckStop::wait(std::chrono::milliseconds step) const {
    if (event_.get() == nullptr) {
        std::this_thread::sleep_for(step);
        return;
    }
    // Through the entry-point table, as the session watch's wait: a test sees
    // every wait between passes, and its time-out.
    const auto bounded = std::clamp<std::chrono::milliseconds::rep>(step.count(), 0, INFINITE - 1);
    const HANDLE handles[] = {event_.get()};
    windows_entry_points().wait_for_multiple_objects(1, handles, FALSE, static_cast<DWORD>(bounded));
}
