#pragma once
// The text of a failed Windows call, built from the code and the message
// Windows gave for it (the shell finds the message).
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error_texts.h"

// "Windows returned an error: <message> (0xXXXXXXXX)", or the code alone when
// the message is empty after trailing white space is removed.
std::string format_windows_error(std::string_view message, uint32_t code);

// Where FormatMessage finds the text of a code: bit 0x10000000 marks an NTSTATUS
// (ntdll's table, without that bit); other codes come from the system table.
struct MessageSource {
    bool from_ntdll;
    uint32_t code;
};
MessageSource message_source_for(uint32_t code);

