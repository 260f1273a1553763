#include "windows/module_pin_win.h"

#include <windows.h>

#include <atomic>

namespace {
std::atomic<bool> pinned{false};
}  // namespace

void keep_module_loaded() noexcept {
    if (pinned.load()) return;
    // A pin is never undone: FreeLibrary no longer counts down to an unload.
    HMODULE module = nullptr;
    const BOOL done = GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                         reinterpret_cast<LPCWSTR>(&keep_module_loaded), &module);
    if (done) pinned.store(true);
}

bool module_pinned() noexcept {
    return pinned.load();
}
