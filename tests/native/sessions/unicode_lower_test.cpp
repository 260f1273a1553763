#include <gtest/gtest.h>

#include "unicode_lower.h"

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
