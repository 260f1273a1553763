#pragma once
// A fake Multimedia Class Scheduler. While a FakeScheduler lives, the
// entry-point table's AvSetMmThreadCharacteristicsW and
// AvRevertMmThreadCharacteristics come here and go into a call log; a
// registration can be scripted to be refused, as Windows refuses one when its
// scheduler service is stopped or the task is unknown.
#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include "windows/entry_points_win.h"
#include "fakes/fake_call_log.h"

class FakeScheduler {
public:
    static constexpr const char* kRegister = "AvSetMmThreadCharacteristicsW";
    static constexpr const char* kRevert = "AvRevertMmThreadCharacteristics";

    // Registrations are logged with the task name as detail; reverts with
    // what the open FakeLedger reports at that moment ("" when every fake is
    // given back).
    explicit FakeScheduler(FakeCallLog& log);
    ~FakeScheduler();
    FakeScheduler(const FakeScheduler&) = delete;
    FakeScheduler& operator=(const FakeScheduler&) = delete;

    // Nonzero: registrations fail with this error and hand out no handle.
    std::atomic<DWORD> refuse_with{0};
    // Calls Windows would refuse: a task index other than 0 on input, a
    // revert of a handle not handed out or already reverted.
    int misuse_count() const;

private:
    static HANDLE set(LPCWSTR task_name, LPDWORD task_index);
    static BOOL revert(HANDLE registration);

    FakeCallLog& log_;
    mutable std::mutex lock_;
    std::set<HANDLE> registered_;
    uintptr_t next_handle_ = 0x5100;
    int misuse_ = 0;
    std::unique_ptr<ScopedEntryPoints> scope_;
};
