/*
 * Checks the JSON escaping of one string that mixes escaped and unescaped bytes.
 */
#include <gtest/gtest.h>

#include "text/json_text.h"

TEST(JsonString, EscapesQuotesBackslashesAndControlsOnly) {
    std::string out;
    // The explicit length of 18 keeps the embedded NUL and the z after it.
    append_json_string(out, std::string("a\"b\\c/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9\0z", 18));
    EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\\u0000z\"");
}
