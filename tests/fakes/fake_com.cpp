/*
 * Does the reference counting, scripted QueryInterface failures and COM checks behind the fake
 * objects. Each object registers with the ledger that is current when it is made and reports to
 * the current one when its count reaches zero and when it is destroyed. The ledger gathers these
 * events and turns wrong counts into text for a test to check.
 */
#include "fakes/fake_com.h"

#include <gtest/gtest.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstring>
#include <sstream>

// The caller owns the result and frees it with CoTaskMemFree; it is null when the allocation
// fails. Windows wchar_t is 16 bits wide, so the units copy over unchanged: two characters take 3
// units, or 6 bytes, with the terminator.
LPWSTR co_task_copy(const std::u16string& text) {
    auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, text.data(), text.size() * sizeof(wchar_t));
    copy[text.size()] = L'\0';
    return copy;
}

namespace {
std::atomic<FakeLedger*> current_ledger{nullptr};
}

FakeObjectBase::FakeObjectBase(std::string name) : name_(std::move(name)) {
    if (FakeLedger* ledger = FakeLedger::current()) ledger->add(this);
}

FakeObjectBase::~FakeObjectBase() {
    if (FakeLedger* ledger = FakeLedger::current()) ledger->remove(this);
}

void FakeObjectBase::fail_query_interface(REFIID iid, HRESULT hr) {
    std::lock_guard guard(lock_);
    query_failures_.push_back({iid, hr});
}

ThreadCom thread_com() {
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    // A thread that never initialised COM still gets a successful answer, with the implicit MTA
    // qualifier, once another thread has set up the MTA. Without this test it would pass as mta.
    if (FAILED(CoGetApartmentType(&type, &qualifier)) || qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA) {
        return ThreadCom::none;
    }
    return type == APTTYPE_MTA ? ThreadCom::mta : ThreadCom::sta;
}

void expect_com_initialized(const char* what) {
    if (thread_com() == ThreadCom::none) {
        // A non-fatal failure: the test is marked failed, but the call being checked carries on.
        ADD_FAILURE() << what << " called on thread " << GetCurrentThreadId() << ", which has not initialised COM";
    }
}

void leave_thread_error_info(const wchar_t* description) {
    ICreateErrorInfo* create = nullptr;
    if (FAILED(CreateErrorInfo(&create))) return;
    create->SetDescription(const_cast<LPOLESTR>(description));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(__uuidof(IErrorInfo), reinterpret_cast<void**>(&info)))) {
        SetErrorInfo(0, info);
        // SetErrorInfo holds its own reference, so both local ones are given up here.
        info->Release();
    }
    create->Release();
}

ULONG FakeObjectBase::add_reference() {
    expect_com_initialized(("AddRef of " + name_).c_str());
    return static_cast<ULONG>(++references_);
}

ULONG FakeObjectBase::release_reference() {
    expect_com_initialized(("Release of " + name_).c_str());
    const long left = --references_;
    // From a count of 1, two releases give 0 and then -1. The count goes back to 0 and the flag
    // stays set, so the ledger reports the extra release and not a negative count.
    if (left < 0) {
        over_released_ = true;
        references_ = 0;
        return 0;
    }
    if (left == 0) {
        if (FakeLedger* ledger = FakeLedger::current()) ledger->note("released " + name_);
    }
    return static_cast<ULONG>(left);
}

bool FakeObjectBase::scripted_query_failure(REFIID iid, void** out, HRESULT* hr) {
    expect_com_initialized(("QueryInterface of " + name_).c_str());
    // A result from the sweep wins over the failures listed for this object.
    if (CallSweep::take(hr)) {
        *out = nullptr;
        return true;
    }
    std::lock_guard guard(lock_);
    // Entries are not used up, and the first match wins, so a second failure added for the same
    // interface has no effect.
    for (const auto& [failing_iid, result] : query_failures_) {
        if (IsEqualIID(failing_iid, iid)) {
            *out = nullptr;
            *hr = result;
            return true;
        }
    }
    return false;
}

// Ledgers nest: each one puts back the ledger it replaced, so they must be destroyed in reverse
// order of their making.
FakeLedger::FakeLedger() : previous_(current_ledger.exchange(this)) {}

FakeLedger::~FakeLedger() {
    current_ledger = previous_;
}

FakeLedger* FakeLedger::current() {
    return current_ledger.load();
}

void FakeLedger::add(FakeObjectBase* object) {
    std::lock_guard guard(lock_);
    objects_.push_back(object);
}

void FakeLedger::remove(FakeObjectBase* object) {
    std::lock_guard guard(lock_);
    std::erase(objects_, object);
    // Called from the object's base destructor, while its name and count can still be read. The
    // findings are kept as text because the pointer is dropped.
    if (object->over_released()) departed_problems_ += object->name() + " released more often than referenced; ";
    if (object->references() != 0) {
        departed_problems_ += object->name() + " destroyed holding " + std::to_string(object->references()) +
                              " reference(s); ";
    }
}

void FakeLedger::note(std::string event) {
    std::lock_guard guard(lock_);
    events_.push_back(std::move(event));
}

std::vector<std::string> FakeLedger::events() const {
    std::lock_guard guard(lock_);
    return events_;
}

// An empty result means no problem was found, among destroyed objects or those still registered.
std::string FakeLedger::check() const {
    std::lock_guard guard(lock_);
    std::ostringstream problems;
    problems << departed_problems_;
    for (const FakeObjectBase* object : objects_) {
        if (object->over_released()) problems << object->name() << " released more often than referenced; ";
        if (object->references() != 0) {
            problems << object->name() << " still holds " << object->references() << " reference(s); ";
        }
    }
    return problems.str();
}
