#pragma once
// The capture loop both capture streams share: event, capture service, start,
// then drain the engine into the stream's queue until the stop flag.
#include "devices/core_audio_win.h"
#include "streams/startup.h"

// channels is the channel count the client was initialised with (1 or 2).
// Takes the client over and releases it before the event it registers is
// closed. Returns success when stopped by the stop flag, else the error text.
Result<void> run_capture_loop(StreamClient&& client, int channels, WorkerContext& context);
