/*
 * Turns a failure code and its message into the reported text, and picks the message table for a
 * code.
 */
#include "errors/windows_error.h"

#include <cstdio>

std::string format_windows_error(std::string_view message, uint32_t code) {
    size_t end = message.size();
    while (end > 0 && (message[end - 1] == ' ' || message[end - 1] == '\t' || message[end - 1] == '\r' ||
                       message[end - 1] == '\n' || message[end - 1] == '\v' || message[end - 1] == '\f')) {
        --end;
    }
    // "0x" and eight digits need 11 bytes with the NUL.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    std::string text(kWindowsErrorPrefix);
    if (end == 0) return text + hex;
    text.append(message.substr(0, end)).append(" (").append(hex).append(")");
    return text;
}

MessageSource message_source_for(uint32_t code) {
    constexpr uint32_t kNtStatusBit = 0x10000000;
    // 0xD0000022 yields ntdll's 0xC0000022; 0x80070005 lacks the bit and passes unchanged.
    if (code & kNtStatusBit) return {true, code & ~kNtStatusBit};
    return {false, code};
}
