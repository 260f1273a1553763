#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "duck_decisions.h"

namespace {

TEST(DuckLevel, ClampedToTheVolumeRangeAndNaNKept) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float level, expected;
    } cases[] = {
        {0.3f, 0.3f}, {0.0f, 0.0f}, {1.0f, 1.0f}, {1.5f, 1.0f}, {-0.2f, 0.0f}, {inf, 1.0f}, {-inf, 0.0f},
        {std::nextafter(1.0f, 2.0f), 1.0f}, {std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::denorm_min()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::bit_cast<uint32_t>(clamp_duck_level(c.level)), std::bit_cast<uint32_t>(c.expected)) << c.level;
    }
    EXPECT_TRUE(std::isnan(clamp_duck_level(std::numeric_limits<float>::quiet_NaN())));
}

TEST(DuckVolumes, FailedReadsGiveTheFixedDefaults) {
    EXPECT_EQ(volume_before_ducking(std::nullopt), 1.0f);
    EXPECT_EQ(volume_before_ducking(0.35f), 0.35f);
    EXPECT_EQ(volume_before_ducking(0.0f), 0.0f);
    EXPECT_EQ(volume_for_comparison(std::nullopt), -1.0f);
    EXPECT_EQ(volume_for_comparison(0.35f), 0.35f);
    // A failed read is always far enough from any level to be set.
    for (const float level : {0.0f, 0.5f, 1.0f}) {
        EXPECT_TRUE(needs_volume_change(volume_for_comparison(std::nullopt), level));
    }
}

TEST(DuckVolumes, SetOnlyBeyondTheTolerance) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float current, level;
        bool expected;
    } cases[] = {
        {0.5f, 0.5f, false},
        {1.0f, 0.2f, true},
        {0.0f, 0.2f, true},
        {0.2f, 0.0f, true},
        {0.005f, 0.0f, false},  // exactly the tolerance
        {std::nextafter(0.005f, 1.0f), 0.0f, true},
        {0.0f, 0.005f, false},
        {0.0f, std::nextafter(0.005f, 1.0f), true},
        {0.504f, 0.5f, false},
        {0.496f, 0.5f, false},
        {0.506f, 0.5f, true},
        {0.494f, 0.5f, true},
        {-1.0f, 0.0f, true},
        // Just beyond the tolerance exactly, within it once the difference is
        // rounded to single precision.
        {std::nextafter(0.005f, 1.0f), 3e-10f, false},
        {3e-10f, std::nextafter(0.005f, 1.0f), false},
        {nan, 0.5f, false},
        {0.5f, nan, false},
        {-1.0f, nan, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(needs_volume_change(c.current, c.level), c.expected) << c.current << " vs " << c.level;
    }
}

TEST(DuckTarget, TheTargetTreeWithoutTheHostTree) {
    // 1 is the system root; 10 the target with children 11 (and its child 12);
    // 20 the host, itself below the target, with its child 21; 30 elsewhere.
    const ProcessTable table = {
        {1, {"system", 0}},  {10, {"app.exe", 1}},  {11, {"app.exe", 10}}, {12, {"helper.exe", 11}},
        {20, {"host.exe", 10}}, {21, {"child.exe", 20}}, {30, {"other.exe", 1}},
    };
    const uint32_t host = 20;
    const struct {
        uint32_t session_pid, target;
        bool expected;
    } cases[] = {
        {10, 10, true},  {11, 10, true},  {12, 10, true},   // the target tree
        {20, 10, false}, {21, 10, false},                   // the host's tree, although below the target
        {30, 10, false}, {1, 10, false},                    // outside the target tree
        {99, 10, false},                                    // not in the table
        {99, 99, true},                                     // the target itself, unknown to the table
        {20, 20, false}, {21, 21, false},                   // the host or its child as target
        {11, 1, true},   {30, 1, true},  {20, 1, false},    // an ancestor of the host as target
        {10, 0, false},                                     // target 0 lowers nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_duck_target(table, c.session_pid, host, c.target), c.expected)
            << "session of " << c.session_pid << ", target " << c.target;
    }
}

}  // namespace
