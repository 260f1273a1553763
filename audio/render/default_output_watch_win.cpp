#include "render/default_output_watch_win.h"

#include <atomic>
#include <new>

#include "devices/core_audio_win.h"
#include "windows/com_object_win.h"
#include "windows/module_pin_win.h"
#include "errors/windows_error_win.h"

// Microsoft's rules for an IMMNotificationClient, and where each is kept:
// 1. Its methods run on a thread of Windows' own and must not block: each
//    method here stores one atomic flag at most; no lock, no wait, no call.
// 2. It must not register or unregister from inside a callback: only the
//    watch's destructor unregisters, on the stream worker's thread.
// 3. It must stay alive for as long as a callback may arrive, and
//    Register/UnregisterEndpointNotificationCallback do not count references
//    for it: the watch holds one reference for the registration and gives it
//    up only once the unregistration has succeeded.
// 4. After ka_close returns nothing of the stream is touched: the listener
//    holds no pointer into the stream (its flag is its own), and ka_close
//    joins the worker, whose watch has unregistered by then.
class DefaultOutputListener final : public ComObject<DefaultOutputListener, IMMNotificationClient> {
public:
    DefaultOutputListener() = default;

    bool take_change() { return changed_.exchange(false); }

    // Rule 1: a flag and nothing else. Only the console role of the render
    // flow is what a following stream compares with; Windows also reports the
    // multimedia and communications roles, and the capture flow.
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
        if (flow == eRender && role == eConsole) changed_.store(true);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    friend class ComObject<DefaultOutputListener, IMMNotificationClient>;
    ~DefaultOutputListener() = default;

    std::atomic<bool> changed_{false};
};

DefaultOutputWatch::DefaultOutputWatch() = default;
DefaultOutputWatch::DefaultOutputWatch(DefaultOutputWatch&& other) noexcept = default;

DefaultOutputWatch DefaultOutputWatch::start() {
    DefaultOutputWatch watch;
    Result<ComPtr<IMMDeviceEnumerator>> created = create_device_enumerator();
    if (!created) {
        discard_windows_error_info();
        return watch;
    }
    ComPtr<DefaultOutputListener> listener;
    // Adopted, not Attach'ed: MinGW's ComPtr::Attach adds a reference.
    *listener.ReleaseAndGetAddressOf() = new (std::nothrow) DefaultOutputListener();
    if (!listener) return watch;
    const HRESULT hr = (*created)->RegisterEndpointNotificationCallback(listener.Get());
    if (FAILED(hr)) {
        // Never registered: the listener goes with this function's reference.
        discard_windows_error_info();
        return watch;
    }
    // Rule 3: this reference is the registration's own.
    watch.enumerator_ = std::move(*created);
    watch.listener_ = std::move(listener);
    return watch;
}

DefaultOutputWatch::~DefaultOutputWatch() {
    if (!listener_) return;
    const HRESULT hr = enumerator_->UnregisterEndpointNotificationCallback(listener_.Get());
    if (FAILED(hr)) {
        // Rule 3: still registered as far as anyone can tell, so Windows may
        // call it yet. It holds nothing but its flag; it is left to Windows,
        // and so is our code: a later callback or Release must find it mapped.
        discard_windows_error_info();
        static_cast<void>(listener_.Detach());
        keep_module_loaded();
    }
    // The enumerator goes after the unregistration, never before it.
}

bool DefaultOutputWatch::take_change() {
    return listener_ && listener_->take_change();
}
