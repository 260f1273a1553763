/*
 * Converts between Windows UTF-16 and UTF-8 strings, with one API call to measure the result and a
 * second to fill it.
 */
#pragma once
// UTF-8 <-> UTF-16 for the tool's Windows shell.
#include <windows.h>

#include <string>
#include <string_view>

inline std::string to_utf8(const wchar_t* text, int length = -1) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    // Zero means the conversion failed or there was nothing to convert; both give an empty string.
    if (size <= 0) return {};
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    if (length < 0) out.pop_back();  // the terminator
    return out;
}

inline std::wstring to_wide(std::string_view text) {
    // MultiByteToWideChar reports an error for a zero length.
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}
