#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ducking/duck_decisions.h"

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

TEST(DuckVolumes, AFailedReadChangesNothing) {
    for (const float level : {0.0f, 0.5f, 1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        EXPECT_FALSE(needs_volume_change(std::nullopt, level)) << level;
    }
}

// Ducking lowers and never raises: only a volume above the level by more
// than the tolerance is set.
TEST(DuckVolumes, SetOnlyAboveTheLevelBeyondTheTolerance) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        float current, level;
        bool expected;
    } cases[] = {
        {0.5f, 0.5f, false},
        {1.0f, 0.2f, true},
        {1.0f, 0.25f, true},
        {0.10f, 0.25f, false},  // the user keeps it quieter than the level
        {0.0f, 0.25f, false},
        {0.0f, 0.2f, false},
        {0.2f, 0.0f, true},
        {0.005f, 0.0f, false},  // exactly the tolerance
        {std::nextafter(0.005f, 1.0f), 0.0f, true},
        {0.0f, std::nextafter(0.005f, 1.0f), false},
        {0.504f, 0.5f, false},
        {0.496f, 0.5f, false},
        {0.506f, 0.5f, true},
        {0.494f, 0.5f, false},
        {1.0f, 1.0f, false},
        // Just beyond the tolerance exactly, within it once the difference is
        // rounded to single precision.
        {std::nextafter(0.005f, 1.0f), 3e-10f, false},
        {nan, 0.5f, false},
        {0.5f, nan, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(needs_volume_change(c.current, c.level), c.expected) << c.current << " vs " << c.level;
    }
}

TEST(DuckVolumes, AVolumeCarriesTheLevelLeftWithinTheTolerance) {
    const struct {
        std::optional<float> current;
        float left;
        bool expected;
    } cases[] = {
        {0.25f, 0.25f, true},  {0.254f, 0.25f, true},       {0.246f, 0.25f, true}, {0.256f, 0.25f, false},
        {0.244f, 0.25f, false}, {0.8f, 0.25f, false},       {std::nullopt, 0.25f, false},
        {0.25f, std::numeric_limits<float>::quiet_NaN(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(carries_level(c.current, c.left), c.expected) << c.current.value_or(-1.0f) << " vs " << c.left;
    }
}

TEST(DuckTarget, TheTargetTreeWithoutTheHostTree) {
    // 1 is the system root; 10 the target with children 11 (and its child 12);
    // 20 the host, itself below the target, with its child 21; 30 elsewhere;
    // 13, a child of the target that cannot be opened, with its child 14.
    const ProcessTable table = {
        {1, {"system", 0, 1}},       {10, {"app.exe", 1, 10}},    {11, {"app.exe", 10, 11}},
        {12, {"helper.exe", 11, 12}}, {20, {"host.exe", 10, 20}}, {21, {"child.exe", 20, 21}},
        {30, {"other.exe", 1, 30}},   {13, {"locked.exe", 10}},   {14, {"helper.exe", 13, 14}},
    };
    const uint32_t host = 20;
    // The creation time noted for the target: its own in the table.
    const auto created_of = [&](uint32_t pid) -> std::optional<uint64_t> {
        const auto entry = table.find(pid);
        return entry == table.end() ? std::nullopt : entry->second.created;
    };
    const struct {
        uint32_t session_pid, target;
        bool expected;
    } cases[] = {
        {10, 10, true},  {11, 10, true},  {12, 10, true},   // the target tree
        {20, 10, false}, {21, 10, false},                   // the host's tree, although below the target
        {30, 10, false}, {1, 10, false},                    // outside the target tree
        {99, 10, false},                                    // not in the table
        {99, 99, false},                                    // the target unknown to the table: it has ended
        {13, 10, false}, {14, 10, false},                   // below the target, but not to be told apart
        {20, 20, false}, {21, 21, false},                   // the host or its child as target
        {11, 1, true},   {30, 1, true},  {20, 1, false},    // an ancestor of the host as target
        {10, 0, false},                                     // target 0 lowers nothing
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_duck_target(table, c.session_pid, host, c.target, created_of(c.target)), c.expected)
            << "session of " << c.session_pid << ", target " << c.target;
    }
    // The target's id taken by a later process: neither it nor anything
    // below it is the target.
    for (const uint32_t session_pid : {10u, 11u, 12u}) {
        EXPECT_FALSE(is_duck_target(table, session_pid, host, 10, 9)) << "session of " << session_pid;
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
        // What an earlier run left in the state file.
        SavedVolumes kept_instances = {};
        std::vector<std::pair<std::string, SavedSessions::FirstSaved>> kept_sessions = {};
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
        {"a failed read saves nothing; the first pass that reads saves",
         {{{"a1", "A", std::nullopt}}, {{"a1", "A", 0.7f}}, {{"a2", "A", 0.2f}}},
         {{"a1", 0.7f}, {"a2", 0.7f}},
         {{"A", 0.7f}},
         2},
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
        {"an application started again at the level an earlier run left takes the kept volume",
         {{{"a9", "A", 0.25f}}},
         {{"a9", 0.8f}},
         {{"A", 0.8f}},
         1,
         {},
         {{"A", {0.8f, 0, 0.25f}}}},
        {"one the user set to another volume since takes its own; the kept entry stays",
         {{{"a9", "A", 0.5f}}},
         {{"a9", 0.5f}},
         {{"A", 0.8f}},
         1,
         {},
         {{"A", {0.8f, 0, 0.25f}}}},
        {"one whose volume cannot be read saves nothing; the kept entry stays",
         {{{"a9", "A", std::nullopt}}},
         {},
         {{"A", 0.8f}},
         1,
         {},
         {{"A", {0.8f, 0, 0.25f}}}},
        {"a kept instance is neither read nor saved again",
         {{{"a1", "A", 0.25f}}},
         {{"a1", 0.8f}},
         {},
         0,
         {{"a1", 0.8f}}},
    };
    for (const Case& c : cases) {
        SavedSessions saved;
        saved.by_instance = c.kept_instances;
        for (const auto& [session, first] : c.kept_sessions) saved.by_session.emplace(session, first);
        int reads = 0;
        for (const auto& pass : c.passes) {
            begin_pass(saved);
            for (const Seen& seen : pass) {
                const bool first = !saved.by_instance.contains(seen.instance);
                const bool remembered = remember_session(saved, seen.instance, seen.session, [&] {
                    ++reads;
                    return seen.reads;
                });
                // True exactly when the instance is saved now and was not before.
                EXPECT_EQ(remembered, first && saved.by_instance.contains(seen.instance)) << c.what << ": " << seen.instance;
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

// The level a session identifier is left at follows the lowering, so that a
// file written before the set already holds it.
TEST(DuckMemory, ALoweringSetsTheLevelLeftAtTheSessionIdentifier) {
    SavedSessions saved;
    begin_pass(saved);
    ASSERT_TRUE(remember_session(saved, "a1", "A", [] { return std::optional<float>(0.8f); }));
    EXPECT_EQ(saved.by_session.at("A").left, 0.8f) << "left at its own volume until lowered";
    EXPECT_TRUE(note_lowering(saved, "A", 0.25f));
    EXPECT_EQ(saved.by_session.at("A").left, 0.25f);
    EXPECT_EQ(saved.by_session.at("A").volume, 0.8f);
    EXPECT_FALSE(note_lowering(saved, "A", 0.25f)) << "nothing new to write";
    EXPECT_FALSE(note_lowering(saved, "", 0.25f));
    EXPECT_FALSE(note_lowering(saved, "B", 0.25f));
    EXPECT_FALSE(saved.by_session.contains("B"));
}

// An instance identifier that could not be read is never saved, so the
// session it stands for is never put on record (nor lowered).
TEST(DuckMemory, AnEmptyInstanceIdentifierIsNeverSaved) {
    SavedSessions saved;
    begin_pass(saved);
    int reads = 0;
    const auto read = [&] {
        ++reads;
        return std::optional<float>(0.8f);
    };
    EXPECT_FALSE(remember_session(saved, "", "A", read));
    EXPECT_FALSE(remember_session(saved, "", "", read));
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(reads, 0);
}

// When none of the sessions saved under an identifier is listed any more,
// a new one tells what Windows now keeps for the identifier.
TEST(DuckMemory, WithNoneOfOursListedANewInstanceTellsWhatTheIdentifierHolds) {
    const struct {
        const char* what;
        uint64_t kept_pass;  // 0: from an earlier run's file
        bool ours_listed;
        std::optional<float> reads;
        float instance, identifier;
    } cases[] = {
        {"away from the left level: its own volume, and the identifier's", 1, false, 0.6f, 0.6f, 0.6f},
        {"at the left level: the identifier's volume", 1, false, 0.25f, 0.8f, 0.8f},
        {"kept from an earlier run, away from it: its own, and the identifier's", 0, false, 0.6f, 0.6f, 0.6f},
        {"kept from an earlier run, one of ours beside it: its own; it proves nothing", 0, true, 0.6f, 0.6f, 0.8f},
        {"beside one of ours lowered in this run: the identifier's, unread", 1, true, std::nullopt, 0.8f, 0.8f},
    };
    for (const auto& c : cases) {
        SavedSessions saved;
        saved.by_session.emplace("A", SavedSessions::FirstSaved{0.8f, c.kept_pass, 0.25f});
        begin_pass(saved);
        begin_pass(saved);
        EXPECT_TRUE(remember_session(saved, "a2", "A", [&] { return c.reads; }, c.ours_listed)) << c.what;
        EXPECT_EQ(saved.by_instance.at("a2"), c.instance) << c.what;
        EXPECT_EQ(saved.by_session.at("A").volume, c.identifier) << c.what;
    }
}

}  // namespace
