/*
 * Feeds literal JSON to devices_table and apps_table and compares the whole text they return,
 * blanks included, so a changed column width fails here. A result carries either a table or an
 * error text, and the tests find out which before they read it. The refusal tests go through
 * devices_table, with texts that are broken JSON or not a list.
 */
#include <gtest/gtest.h>

#include "json_table.h"

namespace {

TEST(JsonTable, DevicesTableMarksTheDefault) {
    auto table = devices_table(
        R"([{"id":"{0.0.0.00000000}.{a}","name":"KeloSinkA","default":false},)"
        R"({"id":"{0.0.0.00000000}.{b}","name":"Alto-falantes \u00e9 \ud83d\ude00","default":true}])");
    ASSERT_TRUE(table.has_value()) << table.error();
    EXPECT_EQ(*table,
              "  name               id\n"
              "  KeloSinkA          {0.0.0.00000000}.{a}\n"
              "* Alto-falantes é 😀  {0.0.0.00000000}.{b}\n");
}

TEST(JsonTable, EmptyListsSaySo) {
    EXPECT_EQ(devices_table("[]").value(), "(no active endpoint)\n");
    EXPECT_EQ(apps_table(" [ ] ").value(), "(no application has an audio session)\n");
}

// A null volume shows as "-", and the line break inside the second display name becomes a blank,
// so that a session stays on one line. The unmuted session without a name keeps its trailing
// blanks.
TEST(JsonTable, AppsTableListsSessionsUnderTheirApplication) {
    auto table = apps_table(
        R"([{"root_pid":100,"exe":"chrome.exe","name":"Google Chrome","sessions":[)"
        R"({"session_id":"s1","pid":104,"display_name":"","active":true,"volume":0.5,"muted":false},)"
        R"({"session_id":"s2","pid":108,"display_name":"Tab\nTwo","active":false,"volume":null,"muted":true}]}])");
    ASSERT_TRUE(table.has_value()) << table.error();
    EXPECT_EQ(*table,
              "100       Google Chrome  (chrome.exe)\n"
              "    pid 104      active    volume 0.5     \n"
              "    pid 108      inactive  volume -      muted  Tab Two\n");
}

TEST(JsonTable, UnreadableTextsAreRefused) {
    // "{}" is sound JSON but not a list, and gets the same error prefix as the broken texts.
    for (const char* text : {"", "{}", "[", "[{\"id\":}]", "[1,]", "[\"abc]", "[\"\\q\"]", "[] x", "[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]"}) {
        auto table = devices_table(text);
        EXPECT_FALSE(table.has_value()) << text;
        if (!table) {
            EXPECT_TRUE(table.error().starts_with("unreadable JSON")) << table.error();
        }
    }
}

// What a lenient reader takes but JSON does not: numbers outside
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, raw control bytes and
// broken UTF-8 inside strings, lone surrogate escapes.
TEST(JsonTable, OnlyWellFormedJsonIsRead) {
    // Left open after "n": so that a number case supplies the value. The table does not show "n",
    // yet a malformed number there must still refuse the whole text.
    const std::string device = R"({"id":"a","name":"A","default":true,"n":)";
    // ED A0 80 has the shape of a three-byte character but decodes to the surrogate U+D800, which
    // UTF-8 forbids; C3 alone lacks its second byte.
    struct Case {
        std::string number_or_name;
        bool is_number;  // placed as the value of "n", else as the endpoint's name
        bool readable;
    } cases[] = {
        {"0", true, true},         {"-0", true, true},       {"12", true, true},      {"-1.5e+3", true, true},
        {"2E-2", true, true},      {"01", true, false},      {"-01", true, false},    {"+1", true, false},
        {".5", true, false},       {"1.", true, false},      {"1e", true, false},     {"1e+", true, false},
        {"--1", true, false},      {"1-2", true, false},     {"0x10", true, false},   {"1.2.3", true, false},
        {"Eee", true, false},
        {"\"plain\"", false, true},     {"\"tab\\tescaped\"", false, true},  {"\"\\u00e9\"", false, true},
        {"\"raw\ttab\"", false, false}, {"\"raw\x01byte\"", false, false},   {"\"raw\nline\"", false, false},
        {"\"\x7f is fine\"", false, true}, {"\"\xC3\xA9\"", false, true},    {"\"\xE9\"", false, false},
        {"\"\xC3\"", false, false},     {"\"\xED\xA0\x80\"", false, false}, {"\"\\ud800\"", false, false},
        {"\"\\udc00\\ud800\"", false, false},
    };
    for (const auto& c : cases) {
        const std::string text = c.is_number ? "[" + device + c.number_or_name + "}]"
                                             : R"([{"id":"a","default":true,"name":)" + c.number_or_name + "}]";
        SCOPED_TRACE(text);
        const auto table = devices_table(text);
        EXPECT_EQ(table.has_value(), c.readable) << (table ? *table : table.error());
        if (!table) {
            EXPECT_TRUE(table.error().starts_with("unreadable JSON: parse error at line ")) << table.error();
        }
    }
}

// 4294967295, the largest 32-bit unsigned value, pushes the name to the right instead of losing
// digits, and a volume of 1 gains no decimals.
TEST(JsonTable, NumbersShowAsJsonHasThem) {
    auto table = apps_table(
        R"([{"root_pid":4294967295,"exe":"a.exe","name":"A","sessions":[)"
        R"({"session_id":"s","pid":7,"display_name":"","active":true,"volume":1,"muted":false},)"
        R"({"session_id":"t","pid":8,"display_name":"","active":true,"volume":0.25,"muted":false}]}])");
    ASSERT_TRUE(table.has_value()) << table.error();
    EXPECT_EQ(*table,
              "4294967295  A  (a.exe)\n"
              "    pid 7        active    volume 1       \n"
              "    pid 8        active    volume 0.25    \n");
}

}  // namespace
