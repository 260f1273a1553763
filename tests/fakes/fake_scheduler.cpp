/*
 * Swaps two static functions into the entry-point table and routes them through current_scheduler
 * to the live fake. The constructor starts from the table in force, so the other entries stay as
 * they were. A registration puts a new handle in registered_, a revert takes it out again, and a
 * call that breaks this pairing raises misuse_.
 */
#include "fakes/fake_scheduler.h"

#include "fakes/fake_com.h"

namespace {
std::atomic<FakeScheduler*> current_scheduler{nullptr};

std::string narrow(LPCWSTR text) {
    std::string out;
    for (; text != nullptr && *text != 0; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}
}  // namespace

FakeScheduler::FakeScheduler(FakeCallLog& log) : log_(log) {
    WindowsEntryPoints table = windows_entry_points();
    table.av_set_mm_thread_characteristics = &FakeScheduler::set;
    table.av_revert_mm_thread_characteristics = &FakeScheduler::revert;
    scope_ = std::make_unique<ScopedEntryPoints>(table);
    current_scheduler = this;
}

FakeScheduler::~FakeScheduler() {
    // Cleared before the table is restored, so a call that comes in between finds no fake and
    // fails with ERROR_INVALID_FUNCTION.
    current_scheduler = nullptr;
    scope_.reset();
}

int FakeScheduler::misuse_count() const {
    std::lock_guard guard(lock_);
    return misuse_;
}

HANDLE FakeScheduler::set(LPCWSTR task_name, LPDWORD task_index) {
    FakeScheduler* fake = current_scheduler.load();
    if (fake == nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return nullptr;
    }
    fake->log_.add(kRegister, narrow(task_name));
    std::lock_guard guard(fake->lock_);
    // Checked before refuse_with, so a bad index counts as misuse even while refusals are
    // scripted.
    if (task_index == nullptr || *task_index != 0) {
        ++fake->misuse_;
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (const DWORD refusal = fake->refuse_with.load()) {
        SetLastError(refusal);
        return nullptr;
    }
    *task_index = 1;
    // Values count up from 0x5100 and are not reused, so a second revert of one is caught.
    const auto handle = reinterpret_cast<HANDLE>(fake->next_handle_++);
    fake->registered_.insert(handle);
    return handle;
}

BOOL FakeScheduler::revert(HANDLE registration) {
    FakeScheduler* fake = current_scheduler.load();
    if (fake == nullptr) {
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    FakeLedger* ledger = FakeLedger::current();
    fake->log_.add(kRevert, ledger ? ledger->check() : "no ledger open");
    std::lock_guard guard(fake->lock_);
    if (fake->registered_.erase(registration) == 0) {
        ++fake->misuse_;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
