#pragma once
// RAII owners for Windows resources: COM references (ComPtr), kernel handles,
// CoTaskMem texts and PROPVARIANTs. Nothing is released by hand elsewhere.
#include <windows.h>
#include <objbase.h>
#include <propidl.h>
#include <wrl/client.h>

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

// A UTF-16 text allocated by COM (GetId, GetDisplayName, ...), freed with CoTaskMemFree.
class CoTaskMemText {
public:
    CoTaskMemText() = default;
    CoTaskMemText(const CoTaskMemText&) = delete;
    CoTaskMemText& operator=(const CoTaskMemText&) = delete;
    ~CoTaskMemText() { reset(); }

    const wchar_t* get() const { return text_; }
    explicit operator bool() const { return text_ != nullptr; }
    void reset() {
        CoTaskMemFree(text_);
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
inline LPWSTR* out_param(CoTaskMemText& owner) { return owner.out(); }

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
