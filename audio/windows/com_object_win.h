#pragma once
// IUnknown for the small COM objects the library hands to Windows to be
// called back on (the endpoint and session notification listeners).
//
// Windows calls them on threads of its own and may hold references past the
// caller's, so the count is atomic and the last Release deletes the object.
// A listener derives as
//     class Listener final : public ComObject<Listener, IAudioSessionNotification>
// and keeps its destructor private, with ComObject as a friend, so that only
// the last Release can end it.
#include <windows.h>
#include <unknwn.h>

#include <atomic>

template <typename Derived, typename Interface>
class ComObject : public Interface {
public:
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(iid, __uuidof(IUnknown)) && !IsEqualIID(iid, __uuidof(Interface))) return E_NOINTERFACE;
        *out = static_cast<Interface*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return references_.fetch_add(1) + 1; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = references_.fetch_sub(1) - 1;
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

protected:
    // Made with one reference, its maker's.
    ComObject() = default;
    ~ComObject() = default;

private:
    std::atomic<ULONG> references_{1};
};
