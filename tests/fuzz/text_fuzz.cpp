// Text conversions against an independent decoder: a sequence is a character
// when it is the one canonical encoding of a scalar value; an invalid
// sequence is replaced as a whole maximal subpart (the longest prefix that
// some character's encoding starts with).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "text/utf8.h"

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length announced by a lead byte's bit pattern (0 for no lead byte).
size_t announced_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

// The code point of an n-byte pattern whose bytes after the given prefix
// are all `filler`.
char32_t pattern_value(std::string_view prefix, size_t n, unsigned char filler) {
    static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t cp = static_cast<unsigned char>(prefix[0]) & kLeadMask[n];
    for (size_t k = 1; k < n; ++k) {
        const unsigned char c = k < prefix.size() ? static_cast<unsigned char>(prefix[k]) : filler;
        cp = (cp << 6) | (c & 0x3F);
    }
    return cp;
}

// Whether some scalar value encoded in n bytes lies in [low, high].
bool scalar_in_range(size_t n, char32_t low, char32_t high) {
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    static constexpr char32_t kMax[] = {0, 0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
    low = std::max(low, kMin[n]);
    high = std::min(high, kMax[n]);
    if (low > high) return false;
    // Only surrogates in between?
    return !(low >= 0xD800 && high <= 0xDFFF);
}

// Whether prefix (lead byte plus continuations) starts some character's encoding.
bool starts_a_character(std::string_view prefix) {
    const size_t n = announced_length(static_cast<unsigned char>(prefix[0]));
    if (n == 0 || prefix.size() > n) return false;
    for (size_t k = 1; k < prefix.size(); ++k) {
        if (!is_continuation(static_cast<unsigned char>(prefix[k]))) return false;
    }
    return scalar_in_range(n, pattern_value(prefix, n, 0x80), pattern_value(prefix, n, 0xBF));
}

struct Reference {
    std::string sanitized;
    bool valid = true;
};

Reference reference_sanitize(std::string_view bytes) {
    Reference out;
    size_t i = 0;
    while (i < bytes.size()) {
        size_t k = 1;
        while (i + k < bytes.size() && k < 4 && starts_a_character(bytes.substr(i, k + 1))) ++k;
        const std::string_view run = bytes.substr(i, k);
        const size_t n = announced_length(static_cast<unsigned char>(run[0]));
        if (n == run.size() && starts_a_character(run)) {
            out.sanitized += run;
        } else {
            out.sanitized += "\xEF\xBF\xBD";
            out.valid = false;
        }
        i += k;
    }
    return out;
}

size_t unpaired_surrogates(std::u16string_view units) {
    size_t count = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            ++count;
        }
    }
    return count;
}

size_t count_replacements(std::string_view utf8) {
    size_t count = 0;
    for (size_t at = utf8.find("\xEF\xBF\xBD"); at != std::string_view::npos; at = utf8.find("\xEF\xBF\xBD", at + 3)) {
        ++count;
    }
    return count;
}

size_t count_unit(std::u16string_view units, char16_t unit) {
    size_t count = 0;
    for (char16_t u : units) count += u == unit;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // UTF-8 in: output always valid, valid input unchanged, same as the reference.
    const std::string sanitized = sanitize_utf8(bytes);
    const Reference reference = reference_sanitize(bytes);
    FUZZ_CHECK(sanitized == reference.sanitized);
    FUZZ_CHECK(is_valid_utf8(bytes) == reference.valid);
    FUZZ_CHECK(is_valid_utf8(sanitized));
    if (reference.valid) FUZZ_CHECK(sanitized == bytes);
    FUZZ_CHECK(sanitize_utf8(sanitized) == sanitized);

    // The C argument stops at the first NUL.
    const std::string c_text(bytes.substr(0, bytes.find('\0')));
    FUZZ_CHECK(convert_text_argument(c_text.c_str()) == sanitize_utf8(c_text));

    // Valid UTF-8 survives the trip through UTF-16.
    const std::u16string wide = utf8_to_utf16(sanitized);
    const std::optional<std::string> back = utf16_to_utf8_strict(wide);
    FUZZ_CHECK(back.has_value() && *back == sanitized);

    // UTF-16 in: strict fails exactly on an unpaired surrogate; lossy is
    // always valid and marks each unpaired surrogate with one U+FFFD.
    std::u16string units(size / 2, u'\0');
    for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | data[2 * i + 1] << 8);
    const std::optional<std::string> strict = utf16_to_utf8_strict(units);
    const std::string lossy = utf16_to_utf8_lossy(units);
    FUZZ_CHECK(is_valid_utf8(lossy));
    const size_t unpaired = unpaired_surrogates(units);
    FUZZ_CHECK(strict.has_value() == (unpaired == 0));
    FUZZ_CHECK(count_replacements(lossy) == unpaired + count_unit(units, u'\uFFFD'));
    if (strict) {
        FUZZ_CHECK(*strict == lossy);
        FUZZ_CHECK(utf8_to_utf16(*strict) == units);
    }

    // ASCII folding touches only A-Z.
    const std::string lower = ascii_lower(bytes);
    FUZZ_CHECK(lower.size() == bytes.size());
    for (size_t i = 0; i < size; ++i) {
        const char c = bytes[i];
        FUZZ_CHECK(lower[i] == ((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c));
    }
    return 0;
}
