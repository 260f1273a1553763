#pragma once
// The process snapshot and the audio sessions of every active output endpoint.
#include <windows.h>
#include <audiopolicy.h>

#include <optional>
#include <string>
#include <vector>

#include "sessions/process_table.h"
#include "errors/result.h"
#include "windows/win_owners.h"

struct AudioSession {
    std::string instance_id;  // empty when it could not be read: it then names no session
    // Shared by every instance of one application's session on one device;
    // may be empty.
    std::string session_id;
    uint32_t pid = 0;         // never 0
    // False when several processes share the session (pid is then the one
    // that created it): setting its volume sets theirs too.
    bool single_process = true;
    ComPtr<IAudioSessionControl> session_control;
    ComPtr<ISimpleAudioVolume> volume_control;
};

// The session's master volume, or nothing when the read fails.
std::optional<float> read_master_volume(const AudioSession& session);

// Never fails: an empty table when no snapshot can be taken. Creation times
// are read for the listed processes right after the snapshot; a time later
// than the snapshot belongs to a process that took a listed id since, and
// is left unknown.
ProcessTable snapshot_processes();

// When the process was created (100 ns units), or nothing when it cannot
// be opened.
std::optional<uint64_t> read_process_created(uint32_t pid);
// A session that Windows handed over by itself (a new-session report), read
// with the steps of a listed one: nothing where a listing would drop it.
std::optional<AudioSession> read_reported_session(IAudioSessionControl* control);

// Ordered by endpoint, then session index. Failure texts carry the contexts
// "enumerar dispositivos", "listar saídas de áudio" or "contar saídas".
// `complete`, when given, tells whether every session of every active output
// is in the list with its instance identifier: false once an endpoint or a
// session was passed over, or an instance identifier could not be read.
Result<std::vector<AudioSession>> list_audio_sessions(bool* complete = nullptr);
