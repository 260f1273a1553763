#pragma once
// The fifteen exports as a program holds them when it loads kelo_audio.dll at
// run time, as the host does: one pointer each, resolved by name. Windows-free:
// the caller hands in its lookup (GetProcAddress on the loaded module).
#include <type_traits>

#include "exports/kelo_audio.h"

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

// Calls visit(pointer, name) for each of the fifteen, in the order of the
// header: the one list of their names.
template <class Api, class Visit>
void for_each_export(Api& api, Visit visit) {
    visit(api.open_capture, "ka_open_capture");
    visit(api.open_render, "ka_open_render");
    visit(api.open_app, "ka_open_app");
    visit(api.read, "ka_read");
    visit(api.write, "ka_write");
    visit(api.queued, "ka_queued");
    visit(api.clear, "ka_clear");
    visit(api.close, "ka_close");
    visit(api.error, "ka_error");
    visit(api.free, "ka_free");
    visit(api.devices, "ka_devices");
    visit(api.apps, "ka_apps");
    visit(api.duck, "ka_duck");
    visit(api.unduck, "ka_unduck");
    visit(api.recover, "ka_recover");
}

// lookup(name) gives the address of the export of that name as a void*, or
// null when the DLL lacks it; that export then stays null.
template <class Lookup>
void resolve_exports(KaApi& api, Lookup lookup) {
    for_each_export(api, [&lookup](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(lookup(name));
    });
}

// The name of the first export that did not resolve, or null when all did.
inline const char* missing_export(const KaApi& api) {
    const char* missing = nullptr;
    for_each_export(api, [&missing](const auto& function, const char* name) {
        if (!function && !missing) missing = name;
    });
    return missing;
}
