#pragma once
// What tells a render stream that follows the default output, as soon as
// Windows says so, that the default has changed: an IMMNotificationClient
// registered on an enumerator of its own for the stream's life. It only
// raises a flag; the worker looks the default up and compares, as its 2 s
// fallback lookup does.
#include <windows.h>
#include <mmdeviceapi.h>

#include "windows/win_owners.h"

class DefaultOutputListener;

class DefaultOutputWatch {
public:
    // Watches nothing: take_change() never reports.
    DefaultOutputWatch();
    // Registers with a new enumerator (through the entry-point table). When
    // the enumerator or the registration is refused, the watch watches
    // nothing and the stream relies on its 2 s lookup alone.
    static DefaultOutputWatch start();

    DefaultOutputWatch(DefaultOutputWatch&& other) noexcept;
    DefaultOutputWatch& operator=(DefaultOutputWatch&&) = delete;
    DefaultOutputWatch(const DefaultOutputWatch&) = delete;
    DefaultOutputWatch& operator=(const DefaultOutputWatch&) = delete;
    // Unregisters on the thread that owns the watch, never from a callback.
    ~DefaultOutputWatch();

    // Whether Windows has reported a new default output (render, console
    // role) since the last call.
    bool take_change();

private:
    ComPtr<IMMDeviceEnumerator> enumerator_;
    ComPtr<DefaultOutputListener> listener_;
};
