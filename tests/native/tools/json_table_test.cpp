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
    for (const char* text : {"", "{}", "[", "[{\"id\":}]", "[1,]", "[\"abc]", "[\"\\q\"]", "[] x", "[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]"}) {
        auto table = devices_table(text);
        EXPECT_FALSE(table.has_value()) << text;
        if (!table) {
            EXPECT_TRUE(table.error().starts_with("unreadable JSON")) << table.error();
        }
    }
}

}  // namespace
