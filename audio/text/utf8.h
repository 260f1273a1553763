#pragma once
// Text conversions between the C arguments, Windows' UTF-16 and the library's
// UTF-8. Free of any Windows header: UTF-16 is handled as char16_t.
#include <optional>
#include <string>
#include <string_view>

// The conversion of a C text argument: null gives "", invalid UTF-8 sequences
// (maximal subparts) become U+FFFD.
std::string convert_text_argument(const char* text);

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

// Decodes the UTF-8 character at text[i] (i < text.size()), reading nothing
// beyond the text. Returns the code point and advances i; an invalid or cut-off
// sequence yields nothing and advances past its maximal subpart (the longest
// prefix of a would-be character, or one stray byte).
std::optional<char32_t> decode_utf8(std::string_view text, size_t& i);

// U+FFFD, what each invalid sequence reads as.
inline constexpr char32_t kReplacement = 0xFFFD;

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// UTF-16 to UTF-8: strict fails on an unpaired surrogate, lossy replaces it.
std::optional<std::string> utf16_to_utf8_strict(std::u16string_view text);
std::string utf16_to_utf8_lossy(std::u16string_view text);

// UTF-8 (valid, as produced by the conversions above) to UTF-16.
std::u16string utf8_to_utf16(std::string_view text);

// Appends code point cp as UTF-8.
void append_utf8(std::string& out, char32_t cp);

// "ABC" with A-Z folded to a-z; other bytes unchanged.
std::string ascii_lower(std::string_view text);
