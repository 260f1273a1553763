/* kelo_audio: the C interface of the KELO Zizuzevaz audio library.
 *
 * Audio crosses this interface as mono 32-bit float samples at 48000 Hz,
 * counted in samples. Texts are NUL-terminated UTF-8. A failing call returns
 * null or -1 and leaves its reason in the process-wide error text (ka_error);
 * a successful call leaves that text alone.
 *
 * Threads: every export may be called from any thread, several at once.
 * - On one stream handle, ka_read, ka_write, ka_queued and ka_clear may run
 *   at the same time from any threads; each holds the queue for one short step.
 * - Stop and join the threads that use a handle before ka_close. One that is
 *   still inside a call is safe all the same: ka_close waits for calls in
 *   flight, and a call that begins after ka_close has begun fails as on a
 *   failed stream (ka_read and ka_write -1, ka_queued 0, ka_clear nothing)
 *   with "fluxo de áudio fechado". Handle values are never reused; a second
 *   ka_close, or a second ka_unduck, does nothing.
 * - The error text is one for the whole process: the last failure on any
 *   thread replaces it, a ducking worker's included.
 * - ka_close and ka_unduck wait at most 2 s for their worker (ka_unduck: the
 *   rest of the pass it is in, then the restore and the state file update);
 *   a worker still inside a Windows call by then ends by itself later, and
 *   the library then stays loaded for the life of the process. */
#ifndef KELO_AUDIO_H
#define KELO_AUDIO_H

#include <stddef.h>
#include <stdint.h>

/* No export lets an exception unwind into its caller: the opens, ka_devices,
 * ka_apps, ka_recover, ka_duck, ka_read and ka_write report an internal fault
 * (memory or a thread that cannot be had) as "falha interna no áudio" with
 * their failure result; ka_error hands out that same text, from memory
 * ka_free leaves alone, when it cannot make its copy. The others never need
 * memory to do their work.
 * To C++ callers and to the library itself every export is noexcept, so the
 * compiler holds each definition to this rule. */
#ifdef __cplusplus
#define KA_NOEXCEPT noexcept
extern "C" {
#else
#define KA_NOEXCEPT
#endif

typedef struct StreamHandle StreamHandle; /* a capture or render stream */
typedef struct DuckHandle DuckHandle;     /* a running ducking worker */

/* Opens a capture stream on an endpoint id from ka_devices (null or "" = the
 * default input, or the default output by loopback when loopback != 0).
 * Returns a handle to release with ka_close, or null. */
StreamHandle* ka_open_capture(const char* device_id, int32_t loopback) KA_NOEXCEPT;

/* Opens a playback stream on an output id (null or "" = the default output,
 * followed until it changes). Returns a handle to release with ka_close, or null. */
StreamHandle* ka_open_render(const char* device_id) KA_NOEXCEPT;

/* Opens a capture stream of what process pid and its descendants play.
 * Returns a handle to release with ka_close, or null. */
StreamHandle* ka_open_app(uint32_t pid) KA_NOEXCEPT;

/* Copies up to max queued samples into dst (room for max floats). Returns the
 * number copied, 0 when none is queued, or -1 when the stream has failed. */
intptr_t ka_read(StreamHandle* handle, float* dst, size_t max) KA_NOEXCEPT;

/* Queues count samples from src for playback. Returns 0, or -1 when the stream
 * has failed (nothing queued). */
int32_t ka_write(StreamHandle* handle, const float* src, size_t count) KA_NOEXCEPT;

/* Returns the number of samples waiting in the stream's queue. */
size_t ka_queued(StreamHandle* handle) KA_NOEXCEPT;

/* Cuts the queue to its 384 oldest samples and fades them out. */
void ka_clear(StreamHandle* handle) KA_NOEXCEPT;

/* Stops the stream, waits for the calls in flight on it and up to 2 s for its
 * worker, and frees the handle. Null, or a handle already closed, does nothing. */
void ka_close(StreamHandle* handle) KA_NOEXCEPT;

/* Returns a copy of the last error text ("" before any failure); never null.
 * Release it with ka_free. */
char* ka_error(void) KA_NOEXCEPT;

/* Releases a text returned by ka_error, ka_devices or ka_apps. Null does nothing. */
void ka_free(char* text) KA_NOEXCEPT;

/* Returns the active output (outputs != 0) or input endpoints as a JSON array
 * of {"id","name","default"}, or null. Release it with ka_free. */
char* ka_devices(int32_t outputs) KA_NOEXCEPT;

/* Returns the applications that have audio sessions as a JSON array, or null.
 * Release it with ka_free. */
char* ka_apps(void) KA_NOEXCEPT;

/* Starts lowering the sessions of target_pid's process tree to level (0..1);
 * a session already at or below the level, one whose volume cannot be read,
 * and one that several processes share are left as they are. The state file
 * at state_path holds every session of the target saved and not yet put
 * back, whether lowered or not; each is written there before its session is
 * lowered, and entries the file holds for the target's sessions are taken
 * over and given back too. Several workers, in one process or in several,
 * may share one path: each write keeps the others' entries, under a lock
 * named for the path. Returns at once with a handle to pass to ka_unduck,
 * or null with "falha interna no áudio" when the worker cannot be started. */
DuckHandle* ka_duck(uint32_t target_pid, float level, const char* state_path) KA_NOEXCEPT;

/* Stops ducking, restores the volumes and frees the handle. Its entries
 * leave the state file, which is deleted once nobody owes anything; what
 * could not be put back (an application closed while ducked, sessions that
 * could not be listed) stays in it for ka_recover, and so do the other
 * writers' entries. Null, or a handle already unducked, does nothing. */
void ka_unduck(DuckHandle* handle) KA_NOEXCEPT;

/* Restores the volumes recorded in a state file that a crashed host or a stop
 * left behind, except the sessions and entries of this process's running
 * ducking workers at that path. Entries put back leave the file, and it is
 * deleted once none remain; a volume saved for an application that is not
 * running stays until a call finds it started again, or started at a volume
 * of its own. A lock held elsewhere is waited for a bounded time only. */
void ka_recover(const char* state_path) KA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
