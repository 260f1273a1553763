#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "errors/windows_error.h"

namespace {

TEST(WindowsErrorText, MessageAndCodeOrTheCodeAlone) {
    struct Case {
        const char* message;
        uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {"Element not found.\r\n", 0x80070490, "Windows returned an error: Element not found. (0x80070490)"},
        {"Element not found.", 0x80070490, "Windows returned an error: Element not found. (0x80070490)"},
        {"", 0x88890004, "Windows returned an error: 0x88890004"},
        {" \t\r\n\v\f", 0x88890004, "Windows returned an error: 0x88890004"},
        {"a  b \n", 0x00000001, "Windows returned an error: a  b (0x00000001)"},
        {" leading stays", 0x80004005, "Windows returned an error:  leading stays (0x80004005)"},
        {"ok", 0x00000000, "Windows returned an error: ok (0x00000000)"},
        {"", 0xdeadbeef, "Windows returned an error: 0xDEADBEEF"},
        {"\xC3\xA9 \r\n", 0x0000000a, "Windows returned an error: \xC3\xA9 (0x0000000A)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_windows_error(c.message, c.code), c.text) << c.code;
    }
}

TEST(WindowsErrorText, TheNtStatusBitSendsTheCodeWithoutItToNtdll) {
    struct Case {
        uint32_t code;
        bool from_ntdll;
        uint32_t looked_up;
    };
    const Case cases[] = {
        {0xD0000022, true, 0xC0000022},
        {0x10000000, true, 0x00000000},
        {0x80070005, false, 0x80070005},
        {0x88890004, false, 0x88890004},
        {0xC0000005, false, 0xC0000005},
        {0x00000000, false, 0x00000000},
    };
    for (const Case& c : cases) {
        const MessageSource source = message_source_for(c.code);
        EXPECT_EQ(source.from_ntdll, c.from_ntdll) << std::hex << c.code;
        EXPECT_EQ(source.code, c.looked_up) << std::hex << c.code;
    }
}

}  // namespace
