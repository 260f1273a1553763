#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// A run of passes, each a list of sessions (instance id, session id, the
// volume it reports now), through remember_session: what is saved, and
// which sessions were read.
TEST(DuckMemory, ANewInstanceOfASessionLoweredInAnEarlierPassTakesItsSavedVolume) {
    struct Seen {
        std::string instance, session;
        std::optional<float> reads;  // nothing: the read fails
    };
    struct Case {
        const char* what;
        std::vector<std::vector<Seen>> passes;
        SavedVolumes by_instance;
        std::vector<std::pair<std::string, float>> by_session;
        int reads;
    };
    const std::vector<Case> cases = {
        {"instances of one session in one pass keep their own volumes",
         {{{"a1", "A", 0.8f}, {"a2", "A", 0.5f}}},
         {{"a1", 0.8f}, {"a2", 0.5f}},
         {{"A", 0.8f}},
         2},
        {"a later instance takes the first one's volume, unread",
         {{{"a1", "A", 0.8f}}, {{"a1", "A", 0.2f}, {"a2", "A", 0.2f}}},
         {{"a1", 0.8f}, {"a2", 0.8f}},
         {{"A", 0.8f}},
         1},
        {"the first saved under the identifier stays, also after it ends",
         {{{"a1", "A", 0.8f}, {"a2", "A", 0.5f}}, {}, {{"a3", "A", 0.2f}}},
         {{"a1", 0.8f}, {"a2", 0.5f}, {"a3", 0.8f}},
         {{"A", 0.8f}},
         2},
        {"a failed read saves 1.0 under both",
         {{{"a1", "A", std::nullopt}}, {{"a2", "A", 0.2f}}},
         {{"a1", 1.0f}, {"a2", 1.0f}},
         {{"A", 1.0f}},
         1},
        {"an empty session identifier matches nothing",
         {{{"a1", "", 0.8f}}, {{"a2", "", 0.3f}}},
         {{"a1", 0.8f}, {"a2", 0.3f}},
         {},
         2},
        {"other identifiers do not mix",
         {{{"a1", "A", 0.8f}, {"b1", "B", 0.6f}}, {{"b2", "B", 0.2f}, {"c1", "C", 0.4f}}},
         {{"a1", 0.8f}, {"b1", 0.6f}, {"b2", 0.6f}, {"c1", 0.4f}},
         {{"A", 0.8f}, {"B", 0.6f}, {"C", 0.4f}},
         3},
        {"an instance seen again is neither read nor changed",
         {{{"a1", "A", 0.8f}}, {{"a1", "B", 0.1f}}, {{"a1", "A", 0.9f}}},
         {{"a1", 0.8f}},
         {{"A", 0.8f}},
         1},
    };
    for (const Case& c : cases) {
        SavedSessions saved;
        int reads = 0;
        for (const auto& pass : c.passes) {
            begin_pass(saved);
            for (const Seen& seen : pass) {
                const bool first = !saved.by_instance.contains(seen.instance);
                EXPECT_EQ(remember_session(saved, seen.instance, seen.session, [&] {
                              ++reads;
                              return seen.reads;
                          }),
                          first)
                    << c.what << ": " << seen.instance;
            }
        }
        EXPECT_EQ(saved.by_instance, c.by_instance) << c.what;
        EXPECT_EQ(saved.by_session.size(), c.by_session.size()) << c.what;
        for (const auto& [session, volume] : c.by_session) {
            ASSERT_TRUE(saved.by_session.contains(session)) << c.what << ": " << session;
            EXPECT_EQ(saved.by_session.at(session).volume, volume) << c.what << ": " << session;
        }
        EXPECT_EQ(reads, c.reads) << c.what;
    }
}

}  // namespace
