#include "windows/com_thread_win.h"

#include <objbase.h>
#include <oleauto.h>

namespace {
// HostCallCom scopes alive on this thread.
thread_local int host_calls = 0;
}  // namespace

void ensure_com_initialized() {
    thread_local bool initialized = false;
    if (initialized || host_calls > 0) return;
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    initialized = true;
}

HostCallCom::HostCallCom() noexcept : balance_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    ++host_calls;
    SetErrorInfo(0, nullptr);
}

HostCallCom::~HostCallCom() {
    --host_calls;
    if (balance_) CoUninitialize();
}
