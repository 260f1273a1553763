#include <gtest/gtest.h>

#include "text/utf8.h"

namespace {

struct Utf8Case {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(TextArgument, NullIsEmptyAndInvalidSequencesBecomeReplacementCharacters) {
    EXPECT_EQ(convert_text_argument(nullptr), "");
    const std::string fffd = "\xEF\xBF\xBD";
    const Utf8Case cases[] = {
        {"stray byte", "a\xFF" "b", "a" + fffd + "b"},
        {"valid copied", "ol\xC3\xA1 \xF0\x9F\x8E\xA4", "ol\xC3\xA1 \xF0\x9F\x8E\xA4"},
        {"truncated 3-byte is one maximal subpart", "\xE2\x82" "x", fffd + "x"},
        {"overlong 2-byte lead", "\xC0\xAF", fffd + fffd},
        {"surrogate encoded", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"truncated 4-byte at end", "\xF0\x9F\x8E", fffd},
        {"lone continuation", "\x80\x80", fffd + fffd},
    };
    for (const Utf8Case& c : cases) {
        EXPECT_EQ(convert_text_argument(c.input.c_str()), c.expected) << c.name;
        EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.input))) << c.name;
    }
    EXPECT_EQ(convert_text_argument("ab\0cd"), "ab");
}

TEST(Utf16, StrictRefusesUnpairedSurrogatesLossyReplacesThem) {
    // Pairs at both ends of the surrogate ranges and between them.
    struct PairCase {
        const char* name;
        std::u16string utf16;
        std::string utf8;
    };
    const PairCase pairs[] = {
        {"U+1F3A4 between letters", u"x\U0001F3A4y", "x\xF0\x9F\x8E\xA4y"},
        {"U+10000, the lowest pair", {char16_t(0xD800), char16_t(0xDC00)}, "\xF0\x90\x80\x80"},
        {"U+10FFFF, the highest pair", {char16_t(0xDBFF), char16_t(0xDFFF)}, "\xF4\x8F\xBF\xBF"},
        {"U+10FC00, highest high and lowest low", {char16_t(0xDBFF), char16_t(0xDC00)}, "\xF4\x8F\xB0\x80"},
        {"U+103FF, lowest high and highest low", {char16_t(0xD800), char16_t(0xDFFF)}, "\xF0\x90\x8F\xBF"},
    };
    for (const PairCase& c : pairs) {
        EXPECT_EQ(utf16_to_utf8_strict(c.utf16), c.utf8) << c.name;
        EXPECT_EQ(utf16_to_utf8_lossy(c.utf16), c.utf8) << c.name;
        EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16) << c.name;
    }
    const std::u16string lone_high{u'a', char16_t(0xD800), u'b'};
    const std::u16string lone_low{char16_t(0xDC00)};
    const std::u16string reversed{char16_t(0xDC00), char16_t(0xD800)};
    for (const auto& text : {lone_high, lone_low, reversed}) {
        EXPECT_FALSE(utf16_to_utf8_strict(text).has_value());
        EXPECT_TRUE(is_valid_utf8(utf16_to_utf8_lossy(text)));
    }
    EXPECT_EQ(utf16_to_utf8_lossy(lone_high), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_to_utf16("x\xF0\x9F\x8E\xA4y\xC3\xA9"), u"x\U0001F3A4y\u00E9");
}

TEST(AsciiLower, FoldsOnlyAsciiLetters) {
    EXPECT_EQ(ascii_lower("CHROME.EXE \xC3\x89"), "chrome.exe \xC3\x89");
}

}  // namespace
