#include "text/volume_number.h"

#include <charconv>
#include <cmath>
#include <system_error>

void append_volume(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits in scientific form, e.g. "-1.5e-07", then
    // rewritten into the notation the readers of our JSON expect.
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) {
        out += "null";
        return;
    }
    const char* p = buffer;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    std::string digits;
    for (; p != end && *p != 'e'; ++p) {
        if (*p != '.') digits += *p;
    }
    int exponent = 0;
    if (p != end) {
        ++p;  // 'e'
        const bool negative = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        std::from_chars(p, end, exponent);
        if (negative) exponent = -exponent;
    }

    if (exponent >= -6 && exponent <= 12) {
        if (exponent >= 0) {
            const auto whole = static_cast<size_t>(exponent) + 1;
            if (digits.size() <= whole) {
                out += digits;
                out.append(whole - digits.size(), '0');
                out += ".0";
            } else {
                out.append(digits, 0, whole);
                out += '.';
                out.append(digits, whole);
            }
        } else {
            out += "0.";
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out += digits;
        }
        return;
    }
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(exponent < 0 ? -exponent : exponent);
}

std::string format_volume(float value) {
    std::string out;
    append_volume(out, value);
    return out;
}
