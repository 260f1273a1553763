#pragma once
// The application capture stream: process-loopback activation of one process
// tree, then the shared capture loop on its stereo client.
#include <cstdint>

#include "errors/result.h"
#include "streams/startup.h"

// The worker body of ka_open_app.
Result<void> run_app_capture(uint32_t pid, WorkerContext& context);
