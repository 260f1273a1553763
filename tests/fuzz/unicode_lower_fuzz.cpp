// The lower-case mapping's decoder on raw bytes, not only on the sanitized
// texts its callers pass: it reads nothing past the input (ASan watches the
// exactly sized buffer), yields scalar values only, and reads each invalid or
// cut-off sequence as the one U+FFFD that sanitize_utf8 puts in its place.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "text/utf8.h"
#include "sessions/unicode_lower.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string sanitized = sanitize_utf8(bytes);

    const std::vector<char32_t> points = decode_code_points(bytes);
    std::string encoded;
    for (char32_t cp : points) {
        FUZZ_CHECK(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF));
        append_utf8(encoded, cp);
    }
    FUZZ_CHECK(encoded == sanitized);
    FUZZ_CHECK(decode_code_points(sanitized) == points);
    if (is_valid_utf8(bytes)) {
        size_t leads = 0;
        for (char c : bytes) leads += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        FUZZ_CHECK(points.size() == leads);
    }

    // Raw bytes lower exactly as their sanitized text does, into valid UTF-8;
    // ASCII alone lowers as A-Z folding.
    const std::string lower = unicode_lower(bytes);
    FUZZ_CHECK(is_valid_utf8(lower));
    FUZZ_CHECK(lower == unicode_lower(sanitized));
    bool ascii = true;
    for (char c : bytes) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) FUZZ_CHECK(lower == ascii_lower(bytes));
    return 0;
}
