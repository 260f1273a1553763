#pragma once
// "kelo-audio check": every capability of the library tried for real on this
// machine, one row per step. Windows-free: the library comes in as the
// resolved exports, child processes and the session probe through CheckHost.
#include "check/check_host.h"
#include "commands.h"

// "kelo-audio 1.0.0-beta+3f2a9c1, kelo_audio.dll 1.0.0-beta+3f2a9c1": each
// version with its build identifier, "(build 3f2a9c1)" after it where the
// version does not carry it; "unknown" for what cannot be read.
std::string versions_text(const BinaryVersions& versions);

int run_check(const ToolCommand& command, ToolContext& context, CheckHost& host);
