/*
 * Pins the exact JSON text of the device list, and the two decisions beside it: which endpoint
 * counts as the default, and which integer arguments ask for outputs.
 */
#include <gtest/gtest.h>

#include "devices/device_list.h"

TEST(DeviceList, EmptyListIsAnEmptyArray) {
    EXPECT_EQ(device_list_json({}), "[]");
}

TEST(DeviceList, CompactObjectsInOrderWithEscapedStrings) {
    const std::vector<DeviceInfo> devices = {
        {"{0.0.0.00000000}.{b}", "Alto-falantes \"Sala\" \xC3\xA9/\\", true},
        {"{0.0.0.00000000}.{a}", "Tab\there\x01", false},
    };
    EXPECT_EQ(device_list_json(devices),
              "[{\"id\":\"{0.0.0.00000000}.{b}\",\"name\":\"Alto-falantes \\\"Sala\\\" \xC3\xA9/\\\\\",\"default\":true},"
              "{\"id\":\"{0.0.0.00000000}.{a}\",\"name\":\"Tab\\there\\u0001\",\"default\":false}]");
}

TEST(DeviceList, DefaultIsByteForByteEqualityWithAKnownDefault) {
    struct Case {
        const char* id;
        std::optional<std::string> default_id;
        bool expected;
    };
    const Case cases[] = {
        {"abc", std::string("abc"), true},
        {"abc", std::string("ABC"), false},
        {"abc", std::string("abc "), false},
        {"abc", std::string("ab"), false},
        {"", std::nullopt, false},  // no default marks nothing, not even an empty id
        {"abc", std::nullopt, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_default_endpoint(c.id, c.default_id), c.expected) << c.id;
    }
}

TEST(DeviceList, AnyNonzeroArgumentListsOutputs) {
    // Negative and even values are included so that a test for 1, for a positive value or for the
    // lowest bit would fail.
    for (int32_t value : {1, -1, 2, INT32_MAX, INT32_MIN}) EXPECT_TRUE(lists_outputs(value)) << value;
    EXPECT_FALSE(lists_outputs(0));
}
