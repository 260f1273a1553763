#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/unicode_lower.h"

namespace {

struct Case {
    const char* text;
    const char* lower;
};

TEST(UnicodeLower, FullMapping) {
    const Case cases[] = {
        {"", ""},
        {"Spotify", "spotify"},
        {"VLC 3.0", "vlc 3.0"},
        {"ÀÉÎÕÜ Ç", "àéîõü ç"},
        {"ǅǄǈ", "ǆǆǉ"},               // title-case digraphs
        {"İstanbul", "i\u0307stanbul"},  // the one multi-letter lower case
        {"ΑΒΓ", "αβγ"},
        {"ДЖЕМ", "джем"},
        {"ẞ", "ß"},
        {"\u2126 \u212A \u212B", "ω k å"},  // OHM, KELVIN and ANGSTROM signs
        {"𐐀𞤀", "𐐨𞤢"},        // beyond the basic plane
        {"日本語 ß ﬃ", "日本語 ß ﬃ"},  // no lower case of their own
        {"a\xFF" "b", "a\uFFFD" "b"},  // invalid UTF-8 reads as U+FFFD
    };
    for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
}

// The decoder stops at the end of its bytes: each cut-off or invalid
// sequence is one U+FFFD (its maximal subpart), and nothing past the end is
// read (each text is copied into a block of exactly its size, for ASan).
TEST(UnicodeLower, CutOffAndInvalidSequencesDecodeAsOneReplacementEach) {
    struct DecodeCase {
        std::string bytes;
        std::u32string points;
        const char* lower;
    };
    const DecodeCase cases[] = {
        {"\xC3", U"\uFFFD", "\uFFFD"},
        {"A\xE2\x82", U"A\uFFFD", "a\uFFFD"},
        {"\xF0\x9F\x98", U"\uFFFD", "\uFFFD"},
        {"\xF0\x9F\x98\x80", U"\U0001F600", "\U0001F600"},
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"},  // a surrogate's encoding
        {"\xC0\xAF", U"\uFFFD\uFFFD", "\uFFFD\uFFFD"},                    // an overlong one
        {"\xE0\x80Z", U"\uFFFD\uFFFDZ", "\uFFFD\uFFFDz"},
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
        {"\xCE\xA3\xCE", U"\u03A3\uFFFD", "\u03C3\uFFFD"},
        {"\xCE\xB1\xCE\xA3\xCE", U"\u03B1\u03A3\uFFFD", "\u03B1\u03C2\uFFFD"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.lower);
        const auto block = std::make_unique<char[]>(c.bytes.size());
        std::copy(c.bytes.begin(), c.bytes.end(), block.get());
        const std::string_view exact(block.get(), c.bytes.size());
        const std::vector<char32_t> points = decode_code_points(exact);
        EXPECT_EQ(std::u32string(points.begin(), points.end()), c.points);
        EXPECT_EQ(unicode_lower(exact), c.lower);
    }
}

// A capital sigma becomes the final sigma after a cased letter (with
// case-ignorable letters between) and when no cased letter follows.
TEST(UnicodeLower, FinalSigma) {
    const Case cases[] = {
        {"Σ", "σ"},
        {"ΟΔΟΣ", "οδος"},
        {"ΟΔΟΣ ΟΔΟΣ", "οδος οδος"},
        {"ΑΣΒ", "ασβ"},
        {"ΑΣ.", "ας."},
        {"ΑΣ'Β", "ασ'β"},          // apostrophe is case-ignorable: a letter follows
        {"Α'Σ", "α'ς"},            // ... and is skipped before the sigma too
        {"Α\u0301Σ", "α\u0301ς"},  // combining accent
        {" Σ ", " σ "},
        {"1Σ", "1σ"},
        {"ΑΣΣ", "ασς"},
        {"ʰΣ", "ʰς"},                // U+02B0 is cased and case-ignorable
        {"ΑΣ\u0345", "ασ\u0345"},  // U+0345 after the sigma is a cased letter
        {"ΑΣ\u0345 ", "ασ\u0345 "},
    };
    for (const Case& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
}

TEST(UnicodeLower, Properties) {
    EXPECT_TRUE(is_cased(U'A'));
    EXPECT_TRUE(is_cased(U'ǅ'));
    EXPECT_TRUE(is_cased(0x02B0));
    EXPECT_FALSE(is_cased(U'1'));
    EXPECT_FALSE(is_cased(U'日'));
    EXPECT_TRUE(is_case_ignorable(U'\''));
    EXPECT_TRUE(is_case_ignorable(0x0301));
    EXPECT_TRUE(is_case_ignorable(0x00AD));
    EXPECT_FALSE(is_case_ignorable(U'A'));
    EXPECT_FALSE(is_case_ignorable(U' '));
}

}  // namespace
