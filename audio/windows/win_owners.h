#pragma once
// RAII owners for Windows resources: COM references (ComPtr), kernel handles,
// texts that Windows allocates (CoTaskMem, BSTR, LocalAlloc) and PROPVARIANTs.
// Nothing is released by hand elsewhere.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <propidl.h>
#include <wrl/client.h>

#include <string>
#include <string_view>

using Microsoft::WRL::ComPtr;

// A kernel handle (event, snapshot, process); null and INVALID_HANDLE_VALUE are empty.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    void reset(HANDLE handle = nullptr) {
        if (valid()) CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// A UTF-16 text that a Windows call allocated, freed by Free when the owner
// goes or is reset.
template <class Free>
class WindowsText {
public:
    WindowsText() = default;
    WindowsText(const WindowsText&) = delete;
    WindowsText& operator=(const WindowsText&) = delete;
    ~WindowsText() { reset(); }

    const wchar_t* get() const { return text_; }
    explicit operator bool() const { return text_ != nullptr; }
    void reset() {
        if (text_) Free{}(text_);
        text_ = nullptr;
    }
    // For the out-parameter of a call: the text is owned as soon as the call returns.
    LPWSTR* out() {
        reset();
        return &text_;
    }

private:
    LPWSTR text_ = nullptr;
};
template <class Free>
LPWSTR* out_param(WindowsText<Free>& owner) {
    return owner.out();
}

struct CoTaskMemFreeText {
    void operator()(LPWSTR text) const { CoTaskMemFree(text); }
};
struct SysFreeStringText {
    void operator()(LPWSTR text) const { SysFreeString(text); }
};
struct LocalFreeText {
    void operator()(LPWSTR text) const { LocalFree(text); }
};
// Texts from COM calls (GetId, GetDisplayName, ...).
using CoTaskMemText = WindowsText<CoTaskMemFreeText>;
// A BSTR (IErrorInfo::GetDescription).
using BstrText = WindowsText<SysFreeStringText>;
// A buffer FormatMessage allocated (FORMAT_MESSAGE_ALLOCATE_BUFFER).
using LocalText = WindowsText<LocalFreeText>;

inline std::u16string_view as_u16(const wchar_t* text) {
    return text ? std::u16string_view(reinterpret_cast<const char16_t*>(text)) : std::u16string_view();
}
inline const wchar_t* as_wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

// A PROPVARIANT cleared with PropVariantClear.
class PropVariant {
public:
    PropVariant() { PropVariantInit(&value_); }
    PropVariant(const PropVariant&) = delete;
    PropVariant& operator=(const PropVariant&) = delete;
    ~PropVariant() { PropVariantClear(&value_); }
    PROPVARIANT* get() { return &value_; }
    const PROPVARIANT& operator*() const { return value_; }

private:
    PROPVARIANT value_;
};
