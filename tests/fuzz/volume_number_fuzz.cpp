// Every float formats and reads back to itself, as a JSON number in the
// notation the writer promises, with no digit more than needed.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "text/volume_number.h"

namespace {

// Compares floats by their bits, because == treats -0.0 and 0.0 as equal and a lost sign would go
// unnoticed.
uint32_t bits_of(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// JSON's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(const std::string& text) {
    size_t i = 0;
    // Advances i past a run of digits and returns its length, so a result of 0 means a required
    // digit is absent.
    const auto digits = [&] {
        const size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    if (i < text.size() && text[i] == '-') ++i;
    // A leading zero takes one character only: for "01" i stops at 1, and the length test at the
    // end refuses the text.
    if (i < text.size() && text[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return false;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == text.size();
}

// The parse has to consume the whole text, so trailing characters fail, as does a value out of
// float's range.
bool reads_back(const std::string& text, float value) {
    float read = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), read);
    return ec == std::errc() && end == text.data() + text.size() && bits_of(read) == bits_of(value);
}

// Significant digits of the text and its decimal exponent (of the first one).
void significant_digits(const std::string& text, std::string& digits, int& exponent) {
    // For "0.0125" the digits gathered are "00125" with point 1; the first nonzero one is at 2, so
    // the exponent is 1 - 1 - 2 = -2 and "125" remains.
    digits.clear();
    int point = -1;
    int written_exponent = 0;
    size_t i = text[0] == '-' ? 1 : 0;
    for (; i < text.size() && text[i] != 'e'; ++i) {
        if (text[i] == '.') {
            point = static_cast<int>(digits.size());
        } else {
            digits += text[i];
        }
    }
    if (i < text.size()) written_exponent = std::atoi(text.c_str() + i + 1);
    if (point < 0) point = static_cast<int>(digits.size());
    size_t first = digits.find_first_not_of('0');
    // Zero has no nonzero digit; keeping the last one leaves "0" rather than an empty string.
    if (first == std::string::npos) first = digits.size() - 1;
    exponent = point - 1 - static_cast<int>(first) + written_exponent;
    digits.erase(0, first);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    float value;
    std::memcpy(&value, data, sizeof value);
    const std::string text = format_volume(value);
    std::string appended = "x";
    append_volume(appended, value);
    FUZZ_CHECK(appended == "x" + text);

    // Infinities and NaN have no JSON number, so they leave before the grammar check.
    if (!std::isfinite(value)) {
        FUZZ_CHECK(text == "null");
        return 0;
    }
    FUZZ_CHECK(is_json_number(text));
    FUZZ_CHECK(reads_back(text, value));

    std::string digits;
    int exponent;
    significant_digits(text, digits, exponent);
    const bool fixed = text.find('e') == std::string::npos;
    if (value == 0.0f) {
        FUZZ_CHECK(text == (std::signbit(value) ? "-0.0" : "0.0"));
        return 0;
    }
    // The exponent belongs to the first significant digit: 0.000001 (-6) is still written out,
    // 1e13 is not.
    FUZZ_CHECK(fixed == (exponent >= -6 && exponent <= 12));
    if (fixed) FUZZ_CHECK(text.find('.') != std::string::npos && text.back() >= '0' && text.back() <= '9');

    // Shortest: no decimal with one significant digit fewer reads back.
    if (digits.size() > 1) {
        // The value lies between its digits cut by one and that number plus one, so if neither
        // reads back, no other decimal of that length can. For 0.125 the digits are "125" and the
        // exponent -1, which gives the candidates 12e-2 and 13e-2.
        const long long shorter = std::atoll(digits.substr(0, digits.size() - 1).c_str());
        for (long long candidate = shorter; candidate <= shorter + 1; ++candidate) {
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%s%llde%d", std::signbit(value) ? "-" : "", candidate,
                          exponent - static_cast<int>(digits.size()) + 2);
            FUZZ_CHECK(!reads_back(buffer, value));
        }
    }
    return 0;
}
