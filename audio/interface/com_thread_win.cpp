/*
 * A thread-local flag limits each thread to one CoInitializeEx call.
 */
#include "com_thread_win.h"

#include <objbase.h>

void ensure_com_initialized() {
    thread_local bool initialized = false;
    if (initialized) return;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    initialized = true;
}
