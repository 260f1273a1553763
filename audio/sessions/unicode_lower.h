#pragma once
// The full Unicode lower-case mapping (no language rules), with a capital
// sigma at the end of a word becoming the final sigma.
#include <string>
#include <string_view>
#include <vector>

// Lower case of a UTF-8 text; invalid sequences are read as U+FFFD first.
std::string unicode_lower(std::string_view text);

// The code points of any bytes: each invalid or cut-off sequence (maximal
// subpart) is one U+FFFD, as sanitize_utf8 replaces it.
std::vector<char32_t> decode_code_points(std::string_view utf8);

// The two properties of the final-sigma context.
bool is_cased(char32_t cp);
bool is_case_ignorable(char32_t cp);
