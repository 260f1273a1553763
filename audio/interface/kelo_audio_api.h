#pragma once
// The fifteen exports as a program holds them when it loads kelo_audio.dll at
// run time, as the host does: one pointer each, resolved by name. Windows-free:
// the caller hands in its lookup (GetProcAddress on the loaded module).
#include <type_traits>

#include "kelo_audio.h"

struct KaApi {
    decltype(&ka_open_capture) open_capture = nullptr;
    decltype(&ka_open_render) open_render = nullptr;
    decltype(&ka_open_app) open_app = nullptr;
    decltype(&ka_read) read = nullptr;
    decltype(&ka_write) write = nullptr;
    decltype(&ka_queued) queued = nullptr;
    decltype(&ka_clear) clear = nullptr;
    decltype(&ka_close) close = nullptr;
    decltype(&ka_error) error = nullptr;
    decltype(&ka_free) free = nullptr;
    decltype(&ka_devices) devices = nullptr;
    decltype(&ka_apps) apps = nullptr;
    decltype(&ka_duck) duck = nullptr;
    decltype(&ka_unduck) unduck = nullptr;
    decltype(&ka_recover) recover = nullptr;
};

// lookup(name) gives the address of the export of that name as a void*, or
// null when the DLL lacks it; that export then stays null.
template <class Lookup>
void resolve_exports(KaApi& api, Lookup lookup) {
    auto resolve = [&lookup](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(lookup(name));
    };
    resolve(api.open_capture, "ka_open_capture");
    resolve(api.open_render, "ka_open_render");
    resolve(api.open_app, "ka_open_app");
    resolve(api.read, "ka_read");
    resolve(api.write, "ka_write");
    resolve(api.queued, "ka_queued");
    resolve(api.clear, "ka_clear");
    resolve(api.close, "ka_close");
    resolve(api.error, "ka_error");
    resolve(api.free, "ka_free");
    resolve(api.devices, "ka_devices");
    resolve(api.apps, "ka_apps");
    resolve(api.duck, "ka_duck");
    resolve(api.unduck, "ka_unduck");
    resolve(api.recover, "ka_recover");
}
