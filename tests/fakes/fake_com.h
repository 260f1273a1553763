#pragma once
// The base of every fake COM object: counts the references the library holds,
// flags a Release below zero, and answers QueryInterface for its interfaces.
// A fake lives as long as the test that made it; the library's references
// must all be given back by the end of the test (FakeLedger checks that).
//
// How to add a fake: derive from FakeUnknown<the interfaces it answers>; an
// interface whose bases must be answered too goes in as ChainInterfaces<it,
// its bases...> (IAudioSessionControl2 is an IAudioSessionControl). Give it
// a MethodScript per method the library calls, and implement each method as
// one call of the script: answer() for an out-object, answer_value() for a
// plain value, answer_text() for a CoTaskMem text, or next() where the
// method does more. The script then fails it, leaves out its object or
// counts its calls on demand, and the fault sweep reaches it. Methods the
// library never calls return E_NOTIMPL. Note in a comment which Windows
// behaviour a fake models where Wine lacks it.
#include <windows.h>
#include <unknwn.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

class FakeLedger;

// The calling thread's own COM state: none (CoInitializeEx was never called,
// or was balanced; a thread that only sits in the implicit MTA, which another
// thread keeps alive, has none of its own either), its MTA, or its STA. Read
// with CoGetApartmentType, which starts nothing (under Wine, initialising an
// STA just to test the state starts the desktop process).
enum class ThreadCom { none, mta, sta };
ThreadCom thread_com();

// Fails the running test when the calling thread has not initialised COM
// itself: every Windows COM object is used from an apartment, and a thread
// that only sits in the implicit MTA (another thread initialised it) has not
// called CoInitializeEx. A thread that is a single-threaded apartment counts
// as initialised. what names the call for the failure message.
void expect_com_initialized(const char* what);

// Sets the thread's COM error information to description, as a failing call
// of an object that supports ISupportErrorInfo does.
void leave_thread_error_info(const wchar_t* description);

// What a failing fake getter leaves in its out-parameter. Windows does not
// promise to leave it untouched, so code that used the value of a failed call
// must show up: an integer (a count, a pid, a BOOL, a state such as
// AudioSessionStateActive or DEVICE_STATE_ACTIVE) reads 1, a volume reads a
// level no test uses as a fallback.
template <class T>
T poison_value() {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(0.0625);
    } else {
        return static_cast<T>(1);
    }
}

// A CoTaskMem copy of text, as the real objects hand out their texts (null
// when the allocation fails).
LPWSTR co_task_copy(const std::u16string& text);

// What every fake shares, whatever its interfaces.
class FakeObjectBase {
public:
    explicit FakeObjectBase(std::string name);
    virtual ~FakeObjectBase();
    FakeObjectBase(const FakeObjectBase&) = delete;
    FakeObjectBase& operator=(const FakeObjectBase&) = delete;

    const std::string& name() const { return name_; }
    long references() const { return references_.load(); }
    bool over_released() const { return over_released_.load(); }

    // QueryInterface for iid fails with hr (E_NOINTERFACE, say), or succeeds
    // without an object when hr is S_OK.
    void fail_query_interface(REFIID iid, HRESULT hr);

protected:
    ULONG add_reference();
    ULONG release_reference();
    // The scripted failure of QueryInterface for iid, if any.
    bool scripted_query_failure(REFIID iid, void** out, HRESULT* hr);

private:
    std::string name_;
    std::atomic<long> references_{0};
    std::atomic<bool> over_released_{false};
    std::mutex lock_;
    std::vector<std::pair<IID, HRESULT>> query_failures_;
};

// Every fake made while a ledger is open registers with it; check() lists the
// fakes whose references are not back to zero or went below it.
class FakeLedger {
public:
    FakeLedger();
    ~FakeLedger();
    // "" when every fake is back to zero references, else a description.
    std::string check() const;
    static FakeLedger* current();
    void add(FakeObjectBase* object);
    // Also remembers a fake destroyed while still referenced or over-released.
    void remove(FakeObjectBase* object);

    // An ordered log of what happened to the fakes: "released <name>" each
    // time a fake's last reference goes, between the events tests note
    // themselves (such as a call of Stop), so that orders can be checked.
    void note(std::string event);
    std::vector<std::string> events() const;

private:
    mutable std::mutex lock_;
    std::vector<std::string> events_;
    std::vector<FakeObjectBase*> objects_;
    std::string departed_problems_;
    FakeLedger* previous_;
};

// An interface together with the interfaces it derives from, all answered
// by QueryInterface through it (as WRL's ChainInterfaces).
template <class Derived, class... Bases>
struct ChainInterfaces {};

// How FakeUnknown answers one entry of its list.
template <class Interface>
struct InterfaceEntry {
    using Most = Interface;
    static bool answer(REFIID iid, Interface* object, void** out) {
        if (iid != __uuidof(Interface)) return false;
        *out = object;
        return true;
    }
};
template <class Derived, class... Bases>
struct InterfaceEntry<ChainInterfaces<Derived, Bases...>> {
    using Most = Derived;
    static bool answer(REFIID iid, Derived* object, void** out) {
        if (InterfaceEntry<Derived>::answer(iid, object, out)) return true;
        return ((iid == __uuidof(Bases) ? (*out = static_cast<Bases*>(object), true) : false) || ...);
    }
};

template <class... Entries>
class FakeUnknown : public FakeObjectBase, public InterfaceEntry<Entries>::Most... {
public:
    using FakeObjectBase::FakeObjectBase;

    ULONG STDMETHODCALLTYPE AddRef() override { return add_reference(); }
    ULONG STDMETHODCALLTYPE Release() override { return release_reference(); }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        HRESULT scripted;
        if (scripted_query_failure(iid, out, &scripted)) return scripted;
        if (iid == __uuidof(IUnknown)) {
            *out = static_cast<IUnknown*>(static_cast<First*>(this));
        } else {
            (InterfaceEntry<Entries>::answer(iid, static_cast<typename InterfaceEntry<Entries>::Most*>(this), out) || ...);
        }
        if (*out == nullptr) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

private:
    using First = typename InterfaceEntry<std::tuple_element_t<0, std::tuple<Entries...>>>::Most;
};

// Hands out an interface pointer with one reference counted for the caller.
template <class Interface, class Fake>
Interface* hand_out(Fake* fake) {
    if (fake == nullptr) return nullptr;
    Interface* pointer = static_cast<Interface*>(fake);
    pointer->AddRef();
    return pointer;
}

// A fault sweep over all fakes at once: from arm() on, every scripted call
// (each MethodScript::next and each QueryInterface of a fake) is counted, and
// call number k (0 = the first) fails with hr, or succeeds without an object
// when hr is S_OK. Process-wide; one sweep at a time.
class CallSweep {
public:
    static void arm(int k, HRESULT hr) {
        target_ = k;
        hr_ = hr;
        fired_ = false;
        counter_ = 0;
        active_ = true;
    }
    // Counts the calls of a path without failing any.
    static void count_only() { arm(-1, S_OK); }
    static void disarm() { active_ = false; }
    static int calls() { return counter_.load(); }
    static bool fired() { return fired_.load(); }

    // For the fakes: true when this call is the one to fail, with its hr.
    static bool take(HRESULT* hr) {
        if (!active_.load()) return false;
        if (counter_++ != target_.load()) return false;
        fired_ = true;
        *hr = hr_.load();
        return true;
    }

private:
    static inline std::atomic<bool> active_{false};
    static inline std::atomic<bool> fired_{false};
    static inline std::atomic<int> counter_{0};
    static inline std::atomic<int> target_{-1};
    static inline std::atomic<HRESULT> hr_{S_OK};
};

// The scripted outcome of one fake method: succeed (the default), fail with
// an HRESULT, or succeed without handing out the object. A failure can be
// held back for the first n calls. Safe to script while another thread calls.
class MethodScript {
public:
    struct Outcome {
        HRESULT hr = S_OK;
        bool without_object = false;
        bool failed() const { return FAILED(hr); }
    };

    // Every call from now on fails with hr (or, for S_OK, succeeds without an object).
    void fail(HRESULT hr) { fail_after(0, hr); }
    // The next n calls succeed, the ones after them fail with hr.
    void fail_after(int n, HRESULT hr) {
        std::lock_guard guard(lock_);
        script_ = {true, calls_ + n, hr};
    }
    void succeed_without_object() { fail(S_OK); }
    // Every call from now on succeeds with this success code (S_FALSE, say,
    // or AUDCLNT_S_NO_SINGLE_PROCESS) and hands out its value as usual.
    void succeed_with(HRESULT code) {
        std::lock_guard guard(lock_);
        script_ = {true, calls_, code, true};
    }
    void succeed() {
        std::lock_guard guard(lock_);
        script_ = {};
    }
    // A failing call also leaves description as the thread's COM error
    // information ("" leaves none).
    void leave_error_info_on_failure(std::wstring description) {
        std::lock_guard guard(lock_);
        error_description_ = std::move(description);
    }
    int calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

    // Called by the fake at the start of the method.
    Outcome next() {
        expect_com_initialized("a scripted fake method");
        const Outcome outcome = take_outcome();
        if (outcome.failed() && !error_description().empty()) leave_thread_error_info(error_description().c_str());
        return outcome;
    }

    // The usual out-parameter method: the scripted outcome, else object
    // (AddRef'ed for the caller), else missing (the fake has nothing to give).
    template <class Interface>
    HRESULT answer(Interface** out, Interface* object, HRESULT missing = E_NOINTERFACE) {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        const Outcome outcome = next();
        if (outcome.failed()) return outcome.hr;
        if (outcome.without_object) return S_OK;
        if (object == nullptr) return missing;
        object->AddRef();
        *out = object;
        return S_OK;
    }

    // The usual getter of a text: the scripted outcome, else a CoTaskMem
    // copy of text for the caller to free.
    HRESULT answer_text(LPWSTR* out, const std::u16string& text) {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        const Outcome outcome = next();
        if (outcome.failed()) return outcome.hr;
        if (outcome.without_object) return S_OK;
        *out = co_task_copy(text);
        return *out ? S_OK : E_OUTOFMEMORY;
    }

    // The usual getter of a plain value: the scripted failure (leaving the
    // poison value behind), else value with S_OK or the scripted success code.
    template <class T, class Value>
    HRESULT answer_value(T* out, const Value& value) {
        if (out == nullptr) return E_POINTER;
        const Outcome outcome = next();
        if (outcome.failed()) {
            *out = poison_value<T>();
            return outcome.hr;
        }
        *out = value;
        return outcome.hr;
    }

private:
    struct Script {
        bool active = false;
        int from_call = 0;
        HRESULT hr = S_OK;
        bool success_code = false;  // hr is a success code handed out with the value
    };
    Outcome take_outcome() {
        std::lock_guard guard(lock_);
        const int call = calls_++;
        HRESULT swept;
        if (CallSweep::take(&swept)) return {swept, swept == S_OK};
        if (!script_.active || call < script_.from_call) return {};
        if (script_.success_code) return {script_.hr, false};
        return {script_.hr, script_.hr == S_OK};
    }
    std::wstring error_description() const {
        std::lock_guard guard(lock_);
        return error_description_;
    }
    mutable std::mutex lock_;
    int calls_ = 0;
    Script script_;
    std::wstring error_description_;
};
