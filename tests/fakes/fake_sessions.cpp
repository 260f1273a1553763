/*
 * Answers audio session calls and process listing calls from lists and scripts that a test sets. A
 * session takes its level from the volume store at start, reports successful changes to it and
 * leaves its last level there at end. In the enumerator, GetCount settles which sessions are
 * visible and GetSession indexes by that result, so a listing must count first. The process half
 * sends table entries through installed_processes to the live fake, which hands out real event
 * handles as snapshots so that closing them can be observed.
 */
#include "fakes/fake_sessions.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "windows/entry_points_win.h"

// --- FakeVolumeStore ---

void FakeVolumeStore::start(FakeSession& session) {
    // With not_persisting set, the session starts at that level and loses its link to the store,
    // so later changes are not recorded.
    if (not_persisting) {
        session.set_volume(*not_persisting);
        session.persisted = nullptr;
        return;
    }
    // An id the store has not seen starts at full volume, 1.0. Setting the level this way does not
    // write it back to the store.
    session.set_volume(kept(session.session_id).value_or(1.0f));
    session.persisted = this;
}

void FakeVolumeStore::end(const FakeSession& session) {
    if (!not_persisting) put(session.session_id, session.volume());
}

void FakeVolumeStore::changed(const std::u16string& session_id, float volume) {
    // Under any other setting a change is not stored as it happens, and the level reaches the
    // store when end is called.
    if (keeps == Keeps::every_change) put(session_id, volume);
}

std::optional<float> FakeVolumeStore::kept(const std::u16string& session_id) const {
    std::lock_guard guard(lock_);
    const auto found = levels_.find(session_id);
    if (found == levels_.end()) return std::nullopt;
    return found->second;
}

void FakeVolumeStore::put(const std::u16string& session_id, float volume) {
    std::lock_guard guard(lock_);
    levels_[session_id] = volume;
}

// --- FakeSession ---

FakeSession::FakeSession(std::string name, DWORD pid_value, std::u16string instance)
    : FakeUnknown(std::move(name)), pid(pid_value), instance_id(std::move(instance)) {}

float FakeSession::volume() const {
    std::lock_guard guard(lock_);
    return volume_;
}

void FakeSession::set_volume(float value) {
    // Leaves volume_changes_ and the store untouched, so a test can move the level without it
    // looking like a SetMasterVolume call.
    std::lock_guard guard(lock_);
    volume_ = value;
}

bool FakeSession::muted() const {
    std::lock_guard guard(lock_);
    return muted_;
}

void FakeSession::set_muted(bool value) {
    std::lock_guard guard(lock_);
    muted_ = value;
}

std::vector<FakeSession::VolumeChange> FakeSession::volume_changes() const {
    std::lock_guard guard(lock_);
    return volume_changes_;
}

HRESULT FakeSession::GetState(AudioSessionState* out) { return get_state.answer_value(out, state); }

HRESULT FakeSession::GetDisplayName(LPWSTR* out) {
    // Thrown before the script is asked, so the throwing call uses up no outcome.
    if (display_name_throws) throw std::bad_alloc();
    return get_display_name.answer_text(out, display_name);
}

HRESULT FakeSession::SetDisplayName(LPCWSTR, LPCGUID) {
    return E_NOTIMPL;
}

HRESULT FakeSession::GetIconPath(LPWSTR* out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
}

HRESULT FakeSession::SetIconPath(LPCWSTR, LPCGUID) {
    return E_NOTIMPL;
}

HRESULT FakeSession::GetGroupingParam(GUID*) {
    return E_NOTIMPL;
}

HRESULT FakeSession::SetGroupingParam(LPCGUID, LPCGUID) {
    return E_NOTIMPL;
}

HRESULT FakeSession::RegisterAudioSessionNotification(IAudioSessionEvents*) {
    return E_NOTIMPL;
}

HRESULT FakeSession::UnregisterAudioSessionNotification(IAudioSessionEvents*) {
    return E_NOTIMPL;
}

HRESULT FakeSession::GetSessionIdentifier(LPWSTR* out) {
    return get_session_id.answer_text(out, session_id);
}

HRESULT FakeSession::GetSessionInstanceIdentifier(LPWSTR* out) {
    return get_instance_id.answer_text(out, instance_id);
}

HRESULT FakeSession::GetProcessId(DWORD* out) { return get_process_id.answer_value(out, pid); }

HRESULT FakeSession::IsSystemSoundsSession() {
    expect_com_initialized("IsSystemSoundsSession");
    // The HRESULT is itself the answer: Windows gives S_OK for the system sounds session and
    // S_FALSE for others.
    return system_sounds;
}

HRESULT FakeSession::SetDuckingPreference(BOOL) {
    return E_NOTIMPL;
}

HRESULT FakeSession::SetMasterVolume(float level, LPCGUID context) {
    // The hook sees the level before the script and the range check, so it also runs for calls
    // that are then refused. It runs without the lock and may therefore read or set the volume.
    if (before_set) before_set(level);
    const MethodScript::Outcome outcome = set_master_volume.next();
    if (outcome.failed()) return outcome.hr;
    // Windows refuses levels outside 0..1.
    if (!(level >= 0.0f && level <= 1.0f)) return E_INVALIDARG;
    {
        std::lock_guard guard(lock_);
        volume_ = level;
        // A null context is stored as a zero GUID with the last field false, which tells it apart
        // from a zero GUID the caller did pass.
        volume_changes_.push_back({level, context ? *context : GUID{}, context != nullptr});
    }
    // Reached by accepted levels alone, and after lock_ is released, so the session's lock and the
    // store's are not held together.
    if (persisted) persisted->changed(session_id, level);
    return S_OK;
}

HRESULT FakeSession::GetMasterVolume(float* out) { return get_master_volume.answer_value(out, volume()); }

HRESULT FakeSession::SetMute(BOOL mute, LPCGUID) {
    const MethodScript::Outcome outcome = set_mute.next();
    if (outcome.failed()) return outcome.hr;
    // Any nonzero BOOL mutes, not just TRUE.
    set_muted(mute != FALSE);
    return S_OK;
}

HRESULT FakeSession::GetMute(BOOL* out) { return get_mute.answer_value(out, muted() ? TRUE : FALSE); }

// --- FakeSessionEnumerator ---

HRESULT FakeSessionEnumerator::GetCount(int* count) {
    // Each call is one listing. A session with listings_missed at 2 is hidden from the first two
    // calls, which count it down to 1 and 0, and appears in the third. The countdown runs even if
    // get_count is scripted to fail.
    int visible = 0;
    for (FakeSession* session : sessions) {
        int missed = session->listings_missed.load();
        // A failed exchange reloads missed, so listings at once each take one off and the counter
        // does not go below 0.
        while (missed > 0 && !session->listings_missed.compare_exchange_weak(missed, missed - 1)) {
        }
        session->missed_now = missed > 0;
        if (missed == 0) ++visible;
    }
    return get_count.answer_value(count, visible);
}

HRESULT FakeSessionEnumerator::GetSession(int index, IAudioSessionControl** out) {
    FakeSession* fake = nullptr;
    // The index runs over visible sessions. With A, B and C in the list and B missed, index 1
    // passes A, skips B and finds C. A negative index or one past the visible sessions leaves fake
    // null.
    for (int i = 0, visible = 0; index >= 0 && static_cast<size_t>(i) < sessions.size(); ++i) {
        if (sessions[i]->missed_now) continue;
        if (visible++ == index) {
            fake = sessions[i];
            break;
        }
    }
    IAudioSessionControl* control = fake ? static_cast<IAudioSessionControl*>(static_cast<IAudioSessionControl2*>(fake))
                                         : nullptr;
    // Scripts go by the index asked for, not by session, so the same script may meet another
    // session once one is hidden. An index without a script gets a fresh one, carrying nothing
    // over between calls.
    auto scripted = get_session_at.find(index);
    if (scripted != get_session_at.end()) return scripted->second.answer<IAudioSessionControl>(out, control, E_INVALIDARG);
    MethodScript plain;
    return plain.answer<IAudioSessionControl>(out, control, E_INVALIDARG);
}

// --- FakeSessionManager ---

HRESULT FakeSessionManager::GetAudioSessionControl(LPCGUID, DWORD, IAudioSessionControl** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
}

HRESULT FakeSessionManager::GetSimpleAudioVolume(LPCGUID, DWORD, ISimpleAudioVolume** out) {
    if (out) *out = nullptr;
    return E_NOTIMPL;
}

HRESULT FakeSessionManager::GetSessionEnumerator(IAudioSessionEnumerator** out) {
    return get_session_enumerator.answer<IAudioSessionEnumerator>(out, sessions, E_NOTIMPL);
}

HRESULT FakeSessionManager::RegisterSessionNotification(IAudioSessionNotification*) {
    return E_NOTIMPL;
}

HRESULT FakeSessionManager::UnregisterSessionNotification(IAudioSessionNotification*) {
    return E_NOTIMPL;
}

HRESULT FakeSessionManager::RegisterDuckNotification(LPCWSTR, IAudioVolumeDuckNotification*) {
    return E_NOTIMPL;
}

HRESULT FakeSessionManager::UnregisterDuckNotification(IAudioVolumeDuckNotification*) {
    return E_NOTIMPL;
}

// --- ScopedFakeProcesses ---

namespace {
// The table takes plain functions, which have no object, so they find the fake here. With none
// installed they return the failure value of the call they stand for, or 0 for the process id.
std::atomic<ScopedFakeProcesses*> installed_processes{nullptr};

HANDLE fake_create_snapshot(DWORD flags, DWORD pid) {
    ScopedFakeProcesses* fake = installed_processes.load();
    return fake ? fake->create_snapshot(flags, pid) : INVALID_HANDLE_VALUE;
}
BOOL fake_process_first(HANDLE snapshot, PROCESSENTRY32W* entry) {
    ScopedFakeProcesses* fake = installed_processes.load();
    return fake ? fake->next_entry(snapshot, entry, true) : FALSE;
}
BOOL fake_process_next(HANDLE snapshot, PROCESSENTRY32W* entry) {
    ScopedFakeProcesses* fake = installed_processes.load();
    return fake ? fake->next_entry(snapshot, entry, false) : FALSE;
}
DWORD fake_current_process_id() {
    ScopedFakeProcesses* fake = installed_processes.load();
    return fake ? fake->current_process_id() : 0;
}
BOOL fake_creation_time(DWORD pid, FILETIME* created) {
    ScopedFakeProcesses* fake = installed_processes.load();
    return fake ? fake->creation_time(pid, created) : FALSE;
}
}  // namespace

// Holds the replaced table for as long as the fake lives; deleting it puts the table back.
struct ScopedFakeProcesses::Installed {
    explicit Installed(const WindowsEntryPoints& table) : scope(table) {}
    ScopedEntryPoints scope;
};

ScopedFakeProcesses::ScopedFakeProcesses(std::vector<FakeProcess> list, DWORD own)
    : processes(std::move(list)), own_pid(own) {
    // Set before the table is replaced, so the first call through the new entries already finds
    // the fake. The destructor goes the other way round.
    installed_processes = this;
    WindowsEntryPoints table = windows_entry_points();
    table.create_toolhelp32_snapshot = fake_create_snapshot;
    table.process32_first = fake_process_first;
    table.process32_next = fake_process_next;
    table.get_current_process_id = fake_current_process_id;
    table.process_creation_time = fake_creation_time;
    installed_ = new Installed(table);
}

ScopedFakeProcesses::~ScopedFakeProcesses() {
    delete installed_;
    installed_processes = nullptr;
    for (const Snapshot& snapshot : handles_) {
        // The handed-out value is closed only if it still names this snapshot's event, since by
        // now it may belong to an unrelated object. The keeper is the fake's own and is closed in
        // either case.
        if (snapshot.open()) CloseHandle(snapshot.handed_out);
        CloseHandle(snapshot.keeper);
    }
}

// A closed handle's value goes to the next new object at once, so a valid
// value alone does not mean the snapshot is still open: it must also name
// the event the keeper holds. CompareObjectHandles is in kernelbase.dll
// (Windows 10, Wine), not in MinGW's import libraries.
bool ScopedFakeProcesses::Snapshot::open() const {
    using Compare = BOOL(WINAPI*)(HANDLE, HANDLE);
    // Looked up once for the process. If the function is not found, open() answers false for every
    // snapshot.
    static const auto compare = reinterpret_cast<Compare>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
    DWORD flags;
    return GetHandleInformation(handed_out, &flags) && compare != nullptr && compare(handed_out, keeper);
}

int ScopedFakeProcesses::snapshots_taken() const {
    std::lock_guard guard(lock_);
    return snapshots_;
}

DWORD ScopedFakeProcesses::last_flags() const {
    std::lock_guard guard(lock_);
    return last_flags_;
}

DWORD ScopedFakeProcesses::last_pid() const {
    std::lock_guard guard(lock_);
    return last_pid_;
}

int ScopedFakeProcesses::own_pid_reads() const {
    std::lock_guard guard(lock_);
    return own_pid_reads_;
}

bool ScopedFakeProcesses::snapshots_closed() const {
    std::lock_guard guard(lock_);
    // Also true when no snapshot has been taken, so a test that expects one should look at
    // snapshots_taken as well.
    return std::none_of(handles_.begin(), handles_.end(), [](const Snapshot& snapshot) { return snapshot.open(); });
}

HANDLE ScopedFakeProcesses::create_snapshot(DWORD flags, DWORD pid) {
    std::lock_guard guard(lock_);
    ++snapshots_;
    last_flags_ = flags;
    last_pid_ = pid;
    // A failing call still counts and records its arguments.
    if (snapshot_fails) return failed_snapshot;
    HANDLE handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE keeper = nullptr;
    // The duplicate keeps the event alive after the caller closes its own handle, which leaves
    // open() something to compare with.
    if (handle && DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &keeper, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS)) {
        handles_.push_back({handle, keeper});
    }
    return handle;
}

BOOL ScopedFakeProcesses::next_entry(HANDLE snapshot, PROCESSENTRY32W* entry, bool first) {
    bool ended = false;
    const BOOL more = list_entry(snapshot, entry, first, ended);
    // Called after list_entry has released the lock, so the hook may use set_processes or
    // set_created. A bad handle or entry does not set ended and so does not trigger it.
    if (ended && after_snapshot) after_snapshot();
    return more;
}

BOOL ScopedFakeProcesses::list_entry(HANDLE snapshot, PROCESSENTRY32W* entry, bool first, bool& ended) {
    std::lock_guard guard(lock_);
    // Newest first: a closed handle's value goes to a later snapshot.
    const auto walked = std::find_if(handles_.rbegin(), handles_.rend(), [snapshot](const Snapshot& taken) {
        return taken.handed_out == snapshot && taken.open();
    });
    // As with the real call, the caller must set dwSize before asking for an entry.
    if (entry == nullptr || entry->dwSize != sizeof(PROCESSENTRY32W) || walked == handles_.rend()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // First and next calls share this number, and a new first call rewinds the cursor but not the
    // number.
    const int call = walked->calls++;
    if (first) walked->cursor = 0;
    // A scripted failure looks the same to the caller as the end of the list: FALSE with
    // ERROR_NO_MORE_FILES.
    if (call == fail_at_call || walked->cursor >= processes.size()) {
        ended = true;
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    // Read from the list as it is now, not as it was when the snapshot was taken.
    const FakeProcess& process = processes[walked->cursor++];
    entry->th32ProcessID = process.pid;
    entry->th32ParentProcessID = process.parent_pid;
    // Clears what an earlier, longer name left in a reused entry and ends a shorter one with
    // zeros.
    std::fill(std::begin(entry->szExeFile), std::end(entry->szExeFile), L'\0');
    const size_t units = std::min(process.exe.size(), std::size(entry->szExeFile));
    std::memcpy(entry->szExeFile, process.exe.data(), units * sizeof(wchar_t));
    return TRUE;
}

void ScopedFakeProcesses::set_created(DWORD pid, std::optional<uint64_t> created) {
    std::lock_guard guard(lock_);
    if (created) {
        created_[pid] = *created;
    } else {
        // No entry means the default time again, so passing nullopt also undoes set_cannot_open.
        created_.erase(pid);
    }
}

void ScopedFakeProcesses::set_cannot_open(DWORD pid) {
    std::lock_guard guard(lock_);
    // An entry without a value marks the process as one that cannot be opened, unlike a missing
    // entry.
    created_[pid] = std::nullopt;
}

void ScopedFakeProcesses::set_processes(std::vector<FakeProcess> list) {
    std::lock_guard guard(lock_);
    processes = std::move(list);
}

BOOL ScopedFakeProcesses::creation_time(DWORD pid, FILETIME* created) {
    std::lock_guard guard(lock_);
    uint64_t time = kFakeCreated;
    // The entries come before the list, so a pid with a time set has an answer even when no such
    // process is listed. A listed pid without an entry gets kFakeCreated, and a pid in neither
    // fails with ERROR_INVALID_PARAMETER.
    if (const auto found = created_.find(pid); found != created_.end()) {
        if (!found->second) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        time = *found->second;
    } else if (std::none_of(processes.begin(), processes.end(),
                            [pid](const FakeProcess& process) { return process.pid == pid; })) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // FILETIME holds the 64 bits in two halves: 0x0000000500000007 gives 7 in the low part and 5
    // in the high part.
    created->dwLowDateTime = static_cast<DWORD>(time);
    created->dwHighDateTime = static_cast<DWORD>(time >> 32);
    return TRUE;
}

DWORD ScopedFakeProcesses::current_process_id() {
    std::lock_guard guard(lock_);
    ++own_pid_reads_;
    return own_pid;
}
