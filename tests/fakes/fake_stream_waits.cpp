/*
 * Routes the entry-point table's multi-object wait through a static function, which finds the live
 * object through a global atomic pointer and tallies there how each wait ended. Worker threads
 * write the tallies while a test thread polls them, so the counters are atomic and the list of
 * time-outs has a lock. The object must outlive any wait in progress, which still updates it after
 * waking.
 */
#include "fakes/fake_stream_waits.h"

#include <thread>

namespace {
std::atomic<FakeStreamWaits*> current_waits{nullptr};
}  // namespace

FakeStreamWaits::FakeStreamWaits(Mode mode) : mode_(mode) {
    WindowsEntryPoints table = windows_entry_points();
    table.wait_for_multiple_objects = &FakeStreamWaits::wait;
    scope_ = std::make_unique<ScopedEntryPoints>(table);
    current_waits = this;
}

FakeStreamWaits::~FakeStreamWaits() {
    // Cleared before the table is restored, so a wait arriving in between goes straight to the
    // real function.
    current_waits = nullptr;
    scope_.reset();
}

FakeStreamWaits::Counts FakeStreamWaits::counts() const {
    return {begun_.load(),        by_engine_.load(),   by_stop_.load(),
            by_time_out_.load(),  without_stop_.load(), most_stops_on_one_thread_.load()};
}

std::vector<DWORD> FakeStreamWaits::asked_timeouts() const {
    std::lock_guard guard(asked_lock_);
    return asked_;
}

bool FakeStreamWaits::wait_until_first_wait(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const Counts now = counts();
        // One begun and none ended is the only success; a wait that has already ended keeps this
        // polling until another begins or the limit passes.
        if (now.begun == 1 && now.by_engine + now.by_stop + now.by_time_out == 0) return true;
        if (now.begun > 1) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

DWORD FakeStreamWaits::wait(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
    // The stream's own time-out is kept only when no FakeStreamWaits is current.
    FakeStreamWaits* fake = current_waits.load();
    if (fake == nullptr) return WaitForMultipleObjects(count, handles, wait_all, milliseconds);
    {
        std::lock_guard guard(fake->asked_lock_);
        if (fake->asked_.size() < 100000) fake->asked_.push_back(milliseconds);
    }
    ++fake->begun_;
    if (count < 2) ++fake->without_stop_;
    DWORD woken;
    if (fake->mode_ == Mode::stretched) {
        woken = WaitForMultipleObjects(count, handles, wait_all, stretched_timeout);
    } else {
        woken = WaitForMultipleObjects(count, handles, wait_all, 0);
        if (woken == WAIT_TIMEOUT) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // With both handles signalled, a wait for any reports the lowest index, so it counts for the
    // engine.
    if (woken == WAIT_OBJECT_0) {
        ++fake->by_engine_;
    } else if (count >= 2 && woken == WAIT_OBJECT_0 + 1) {
        ++fake->by_stop_;
        thread_local int stops_on_this_thread = 0;  // each worker is a thread of its own
        const int seen = ++stops_on_this_thread;
        int most = fake->most_stops_on_one_thread_.load();
        // A failed exchange reloads most: with seen 2 and most 1, another thread storing 3 ends
        // the loop without lowering it.
        while (seen > most && !fake->most_stops_on_one_thread_.compare_exchange_weak(most, seen)) {
        }
    } else {
        ++fake->by_time_out_;
    }
    return woken;
}
