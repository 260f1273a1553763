#pragma once
// Fake audio-session objects (manager, enumerator, one object per session
// answering IAudioSessionControl, IAudioSessionControl2 and
// ISimpleAudioVolume) and a fake process snapshot behind the entry-point
// table. Each method can be scripted through its MethodScript.
#include <windows.h>
#include <audiopolicy.h>
#include <tlhelp32.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_com.h"

class FakeSession;

// Models what Windows does with a render session's volume: "by default, the
// volume level and muting state for a rendering session are persistent"
// (AUDCLNT_STREAMFLAGS_XXX constants, Remarks), kept per session identifier
// across restarts of the application. A new session starts at the level kept
// for its identifier. Whether Windows keeps a volume at each change or only
// when the session ends is not documented; `keeps` chooses. An application
// that opens its streams with AUDCLNT_STREAMFLAGS_NOPERSIST (many Store
// apps) starts each session at a volume of its own, and nothing of it is
// kept. Wine keeps nothing of the kind.
class FakeVolumeStore {
public:
    enum class Keeps { every_change, at_end };
    Keeps keeps = Keeps::every_change;
    // Set: the application does not persist, and starts at this volume.
    std::optional<float> not_persisting;

    // A new session of the application: starts at the kept level, 1.0 when
    // none is kept (or at its own), and reports its sets here.
    void start(FakeSession& session);
    // The session ends: its last volume is kept for the next start.
    void end(const FakeSession& session);
    // An accepted set of the session's volume.
    void changed(const std::u16string& session_id, float volume);
    std::optional<float> kept(const std::u16string& session_id) const;
    void put(const std::u16string& session_id, float volume);

private:
    mutable std::mutex lock_;
    std::map<std::u16string, float> levels_;
};

class FakeSession : public FakeUnknown<ChainInterfaces<IAudioSessionControl2, IAudioSessionControl>, ISimpleAudioVolume> {
public:
    FakeSession(std::string name, DWORD pid, std::u16string instance_id);

    // What the getters report (a text may hold an unpaired surrogate).
    DWORD pid;
    std::u16string instance_id;
    // What GetSessionIdentifier reports: on Windows the same for every
    // instance of one application's session on one device. Empty unless a
    // test sets it.
    std::u16string session_id;
    std::u16string display_name;
    AudioSessionState state = AudioSessionStateInactive;
    // What IsSystemSoundsSession returns: S_OK marks the system sounds session.
    HRESULT system_sounds = S_FALSE;

    // GetDisplayName throws std::bad_alloc, standing in for an internal fault
    // of the library's code while it holds the session.
    bool display_name_throws = false;

    // Where accepted sets are kept per session identifier (FakeVolumeStore::start).
    FakeVolumeStore* persisted = nullptr;
    // The enumerator misses the session in this many listings (GetCount
    // calls): a session created a moment ago that it has not caught up with.
    std::atomic<int> listings_missed{0};
    std::atomic<bool> missed_now{false};
    // Called with the level at the start of every SetMasterVolume, before
    // the script is consulted: a test learns of a lowering as it begins.
    std::function<void(float)> before_set;

    MethodScript get_display_name, get_state, get_instance_id, get_process_id, get_master_volume,
        set_master_volume, get_mute, set_mute;
    MethodScript get_session_id;

    // The volume and mute flag; SetMasterVolume and SetMute change them.
    float volume() const;
    void set_volume(float value);
    bool muted() const;
    void set_muted(bool value);

    // Every accepted SetMasterVolume call, in order.
    struct VolumeChange {
        float level;
        GUID context;
        bool context_given;
    };
    std::vector<VolumeChange> volume_changes() const;

    // IAudioSessionControl
    HRESULT STDMETHODCALLTYPE GetState(AudioSessionState* state) override;
    HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR* name) override;
    HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR name, LPCGUID context) override;
    HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR* path) override;
    HRESULT STDMETHODCALLTYPE SetIconPath(LPCWSTR path, LPCGUID context) override;
    HRESULT STDMETHODCALLTYPE GetGroupingParam(GUID* grouping) override;
    HRESULT STDMETHODCALLTYPE SetGroupingParam(LPCGUID grouping, LPCGUID context) override;
    HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents* events) override;
    HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents* events) override;
    // IAudioSessionControl2
    HRESULT STDMETHODCALLTYPE GetSessionIdentifier(LPWSTR* id) override;
    HRESULT STDMETHODCALLTYPE GetSessionInstanceIdentifier(LPWSTR* id) override;
    HRESULT STDMETHODCALLTYPE GetProcessId(DWORD* pid) override;
    HRESULT STDMETHODCALLTYPE IsSystemSoundsSession() override;
    HRESULT STDMETHODCALLTYPE SetDuckingPreference(BOOL opt_out) override;
    // ISimpleAudioVolume
    HRESULT STDMETHODCALLTYPE SetMasterVolume(float level, LPCGUID context) override;
    HRESULT STDMETHODCALLTYPE GetMasterVolume(float* level) override;
    HRESULT STDMETHODCALLTYPE SetMute(BOOL mute, LPCGUID context) override;
    HRESULT STDMETHODCALLTYPE GetMute(BOOL* mute) override;

private:
    mutable std::mutex lock_;
    float volume_ = 1.0f;
    bool muted_ = false;
    std::vector<VolumeChange> volume_changes_;
};

class FakeSessionEnumerator : public FakeUnknown<IAudioSessionEnumerator> {
public:
    explicit FakeSessionEnumerator(std::string name, std::vector<FakeSession*> sessions = {})
        : FakeUnknown(std::move(name)), sessions(std::move(sessions)) {}

    std::vector<FakeSession*> sessions;
    MethodScript get_count;
    // GetSession at index fails (or yields nothing) as scripted here.
    std::map<int, MethodScript> get_session_at;

    HRESULT STDMETHODCALLTYPE GetCount(int* count) override;
    HRESULT STDMETHODCALLTYPE GetSession(int index, IAudioSessionControl** session) override;
};

class FakeSessionManager : public FakeUnknown<ChainInterfaces<IAudioSessionManager2, IAudioSessionManager>> {
public:
    explicit FakeSessionManager(std::string name, FakeSessionEnumerator* sessions = nullptr)
        : FakeUnknown(std::move(name)), sessions(sessions) {}

    // What GetSessionEnumerator hands out (null: E_NOTIMPL, as Wine answers).
    FakeSessionEnumerator* sessions;
    MethodScript get_session_enumerator;

    // IAudioSessionManager
    HRESULT STDMETHODCALLTYPE GetAudioSessionControl(LPCGUID session, DWORD flags,
                                                     IAudioSessionControl** control) override;
    HRESULT STDMETHODCALLTYPE GetSimpleAudioVolume(LPCGUID session, DWORD flags, ISimpleAudioVolume** volume) override;
    // IAudioSessionManager2
    HRESULT STDMETHODCALLTYPE GetSessionEnumerator(IAudioSessionEnumerator** sessions) override;
    HRESULT STDMETHODCALLTYPE RegisterSessionNotification(IAudioSessionNotification* notification) override;
    HRESULT STDMETHODCALLTYPE UnregisterSessionNotification(IAudioSessionNotification* notification) override;
    HRESULT STDMETHODCALLTYPE RegisterDuckNotification(LPCWSTR session_id, IAudioVolumeDuckNotification* notification) override;
    HRESULT STDMETHODCALLTYPE UnregisterDuckNotification(IAudioVolumeDuckNotification* notification) override;
};

// One process of the fake snapshot. exe is copied into szExeFile as it is,
// at most 260 units: a NUL inside it ends the name, and 260 units leave no
// terminator.
struct FakeProcess {
    DWORD pid;
    DWORD parent_pid;
    std::u16string exe;
};

// Makes the library's process snapshot and GetCurrentProcessId answer from
// this object for the guard's lifetime (through ScopedEntryPoints). The
// snapshot handle is a real event handle, so that closing it can be checked.
// Only one may be alive at a time.
class ScopedFakeProcesses {
public:
    explicit ScopedFakeProcesses(std::vector<FakeProcess> processes = {}, DWORD own_pid = 0x7000);
    ~ScopedFakeProcesses();
    ScopedFakeProcesses(const ScopedFakeProcesses&) = delete;
    ScopedFakeProcesses& operator=(const ScopedFakeProcesses&) = delete;

    std::vector<FakeProcess> processes;
    DWORD own_pid;
    // CreateToolhelp32Snapshot returns this instead of a handle when set
    // (nullptr or INVALID_HANDLE_VALUE).
    bool snapshot_fails = false;
    HANDLE failed_snapshot = INVALID_HANDLE_VALUE;
    // Process32FirstW / Process32NextW fail on this call (0 = Process32FirstW);
    // -1 lets the list run to its end.
    int fail_at_call = -1;
    // The creation times (100 ns units) that GetProcessTimes reports. A
    // listed process without one set was created at kFakeCreated, as every
    // other (so every parent link holds); nothing (std::nullopt) gives it
    // that default back. A pid that is not listed cannot be opened: its
    // process has ended. Set a time on a parent later than its child's to
    // model a dead parent's id reused, or on a listed id later than the
    // snapshot (from after_snapshot) to model an id reused since. Safe to
    // change while a worker runs.
    static constexpr uint64_t kFakeCreated = 0x01D0000000000000ull;
    void set_created(DWORD pid, std::optional<uint64_t> created);
    // OpenProcess is refused for the process, even with
    // PROCESS_QUERY_LIMITED_INFORMATION (which protected processes grant):
    // as a process of another user or of the system may refuse it.
    void set_cannot_open(DWORD pid);
    // Runs once a snapshot's list has been read to its end, before the
    // library reads the creation times; outside the fake's lock.
    std::function<void()> after_snapshot;

    // What the library asked for.
    int snapshots_taken() const;
    DWORD last_flags() const;
    DWORD last_pid() const;
    int own_pid_reads() const;
    // Whether every handed-out snapshot handle has been closed.
    bool snapshots_closed() const;

    // The entry-point callbacks (public for the table; not for tests).
    HANDLE create_snapshot(DWORD flags, DWORD pid);
    BOOL next_entry(HANDLE snapshot, PROCESSENTRY32W* entry, bool first);
    DWORD current_process_id();
    BOOL creation_time(DWORD pid, FILETIME* created);
    // Replaces the process list while a worker runs.
    void set_processes(std::vector<FakeProcess> list);

private:
    BOOL list_entry(HANDLE snapshot, PROCESSENTRY32W* entry, bool first, bool& ended);

    struct Installed;
    Installed* installed_;
    // A handed-out snapshot handle and a duplicate that keeps its event
    // alive, with where its walk stands: as on Windows, each snapshot is
    // walked on its own, also while another thread walks another.
    struct Snapshot {
        HANDLE handed_out;
        HANDLE keeper;
        size_t cursor = 0;
        int calls = 0;
        bool open() const;
    };
    mutable std::mutex lock_;
    std::vector<Snapshot> handles_;
    int snapshots_ = 0;
    int own_pid_reads_ = 0;
    DWORD last_flags_ = 0;
    DWORD last_pid_ = 0;
    std::map<DWORD, std::optional<uint64_t>> created_;  // nothing: cannot be opened
};
