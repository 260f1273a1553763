/*
 * Finds the words for a failed Windows call and hands them to format_windows_error. The thread's
 * COM description is tried first, then the message table for the code. The COM description belongs
 * to the calling thread, so the text must be built on the thread that saw the failure.
 */
#include "errors/windows_error_win.h"

#include <oleauto.h>

#include "errors/result.h"
#include "text/utf8.h"
#include "windows/win_owners.h"
#include "errors/windows_error.h"

namespace {

// The description the failing COM call left for this thread, if any. Reading
// it clears it, so a later failure never reports an old description.
std::string com_error_description() {
    ComPtr<IErrorInfo> info;
    // An absent error object gives S_FALSE, which a FAILED test would let through.
    if (GetErrorInfo(0, &info) != S_OK || !info) return {};
    BstrText description;
    if (FAILED(info->GetDescription(out_param(description))) || !description) return {};
    return utf16_to_utf8_lossy(as_u16(description.get()));
}

std::string system_message(HRESULT hr) {
    const MessageSource source = message_source_for(static_cast<uint32_t>(hr));
    // Inserts such as %1 stay as written, since no arguments are passed for them.
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
    HMODULE module = nullptr;
    if (source.from_ntdll) {
        module = GetModuleHandleW(L"ntdll.dll");
        flags |= FORMAT_MESSAGE_FROM_HMODULE;
    } else {
        flags |= FORMAT_MESSAGE_FROM_SYSTEM;
    }
    LocalText buffer;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument receives the text's address.
    const DWORD length = FormatMessageW(flags, module, source.code, 0, reinterpret_cast<LPWSTR>(out_param(buffer)), 0,
                                        nullptr);
    if (length == 0 || !buffer) return {};
    return utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(buffer.get()), length));
}

}  // namespace

std::string windows_error_text(HRESULT hr) {
    // Reading the description also consumes it, so a second call for the same failure falls back
    // to the system message.
    std::string message = com_error_description();
    if (message.empty()) message = system_message(hr);
    return format_windows_error(message, static_cast<uint32_t>(hr));
}

std::string windows_error(std::string_view context, HRESULT hr) {
    return with_context(context, windows_error_text(hr));
}

void discard_windows_error_info() {
    SetErrorInfo(0, nullptr);
}

std::nullopt_t passed_over() {
    discard_windows_error_info();
    return std::nullopt;
}

HRESULT last_error_hresult() {
    // Must run before another Win32 call replaces the thread's code.
    return HRESULT_FROM_WIN32(GetLastError());
}
