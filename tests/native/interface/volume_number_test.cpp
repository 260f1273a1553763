#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "text/volume_number.h"

namespace {

float from_bits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

struct Case {
    float value;
    const char* text;
};

// The notation switches at decimal exponents -6 and 12; neighbours of both
// boundaries, whole values, signs and non-finite values.
TEST(VolumeNumber, NotationAndBoundaries) {
    const Case cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {0.5f, "0.5"},
        {0.25f, "0.25"},
        {0.1f, "0.1"},
        {0.123f, "0.123"},
        {-0.75f, "-0.75"},
        {2.5f, "2.5"},
        {100.0f, "100.0"},
        {123.456f, "123.456"},
        {1e-6f, "0.000001"},
        {1.5e-6f, "0.0000015"},
        {9.999999e-7f, "9.999999e-7"},
        {1e-7f, "1e-7"},
        {1.5e-7f, "1.5e-7"},
        {-1.5e-7f, "-1.5e-7"},
        {1e12f, "1000000000000.0"},
        {9.999999e12f, "9999999000000.0"},
        {1e13f, "1e+13"},
        {3e13f, "3e+13"},
        {1.25e20f, "1.25e+20"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {from_bits(0x3f800001), "1.0000001"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {-std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_volume(c.value), c.text) << "bits " << std::hex << std::bit_cast<uint32_t>(c.value);
    }
}

TEST(VolumeNumber, AppendsToExistingText) {
    std::string out = "{\"a\":";
    append_volume(out, 0.5f);
    out += ',';
    append_volume(out, std::numeric_limits<float>::infinity());
    EXPECT_EQ(out, "{\"a\":0.5,null");
}

// Every whole step of 1/1000 in the volume range reads back to its float.
TEST(VolumeNumber, VolumeRangeReadsBack) {
    for (int i = 0; i <= 1000; ++i) {
        const float value = static_cast<float>(i) / 1000.0f;
        const std::string text = format_volume(value);
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), value) << text;
        EXPECT_EQ(text.find('e'), std::string::npos) << text;
    }
}

}  // namespace
