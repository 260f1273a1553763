#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ducking/restore_plan.h"

namespace {

SavedSessions owed_example() {
    SavedSessions owed;
    // "L" is a session identifier as files held them before left levels.
    owed.by_instance = {{"a1", 0.8f}, {"", 0.3f}, {"L", 0.7f}};
    owed.by_session = {{"A", {0.9f, 0, 0.25f}}};
    return owed;
}

TEST(RestorePlan, TheInstanceEntryElseASessionAtTheLevelLeft) {
    const SavedSessions owed = owed_example();
    const struct {
        const char* what;
        ListedVolume session;
        std::optional<float> expected;
    } cases[] = {
        {"the instance entry first", {"a1", "A", 0.25f}, 0.8f},
        {"a file from before session identifiers", {"a1", "", 0.5f}, 0.8f},
        {"started again at the level left", {"a2", "A", 0.25f}, 0.9f},
        {"within the tolerance of it", {"a2", "A", 0.254f}, 0.9f},
        {"at another volume: never lowered by us, or set since", {"a2", "A", 0.5f}, std::nullopt},
        {"its volume unreadable", {"a2", "A", std::nullopt}, std::nullopt},
        {"an empty session identifier matches nothing", {"a2", "", 0.25f}, std::nullopt},
        {"neither", {"a2", "B", 0.25f}, std::nullopt},
        {"a bare session identifier of an older file", {"a2", "L", 0.5f}, 0.7f},
        // One that could not be read names no session: an entry under it
        // would be restored onto every other such session.
        {"an empty instance id matches nothing, not even an entry of that name", {"", "B", 0.5f}, std::nullopt},
        {"nor its identifier's entry at the level left", {"", "A", 0.25f}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(restore_volume_for(owed, c.session), c.expected) << c.what;
}

std::set<std::string> names(const SavedVolumes& volumes) {
    std::set<std::string> out;
    for (const auto& entry : volumes) out.insert(entry.first);
    return out;
}

std::set<std::string> names(const std::unordered_map<std::string, SavedSessions::FirstSaved>& sessions) {
    std::set<std::string> out;
    for (const auto& entry : sessions) out.insert(entry.first);
    return out;
}

TEST(RestorePlan, AnEntryLeavesOnlyWhenPutBackOrWhenItCanNeverMatch) {
    SavedSessions owed;
    owed.by_instance = {{"a1", 0.8f}, {"a2", 0.6f}, {"gone", 0.5f}, {"refused", 2.5f}, {"L", 0.7f}};
    owed.by_session = {{"A", {0.8f, 0, 0.25f}}, {"C", {0.4f, 0, 0.25f}}};
    const std::vector<ListedVolume> listed = {{"a1", "A", 0.25f}, {"a2", "B", 0.25f}, {"x", "L", 0.25f}};
    const struct {
        const char* what;
        std::vector<bool> put_back;
        bool complete;
        std::set<std::string> instances, sessions;
    } cases[] = {
        {"all put back: the closed application's identifier waits for its next start",
         {true, true, true}, true, {}, {"C"}},
        {"none put back: the listed stay owed, the ended instance goes",
         {false, false, false}, true, {"a1", "a2", "L"}, {"A", "C"}},
        {"an incomplete listing proves no instance ended",
         {false, false, false}, false, {"a1", "a2", "gone", "L"}, {"A", "C"}},
        {"a session put back by its instance takes its identifier's entry along",
         {true, false, false}, false, {"a2", "gone", "L"}, {"C"}},
    };
    for (const auto& c : cases) {
        const SavedSessions still = still_owed(owed, listed, c.put_back, c.complete);
        EXPECT_EQ(names(still.by_instance), c.instances) << c.what;
        EXPECT_EQ(names(still.by_session), c.sessions) << c.what;
        // What stays keeps its volume.
        for (const auto& [name, volume] : still.by_instance) EXPECT_EQ(volume, owed.by_instance.at(name)) << c.what;
    }
    // The two ends of the range are volumes Windows takes: owed like any other.
    SavedSessions ends;
    ends.by_instance = {{"full", 1.0f}, {"silent", 0.0f}, {"full gone", 1.0f}, {"silent gone", 0.0f}};
    ends.by_session = {{"F", {1.0f, 0, 0.25f}}, {"S", {0.0f, 0, 0.0f}}};
    const std::vector<ListedVolume> ends_listed = {{"full", "F", 0.25f}, {"silent", "S", 0.0f}};
    const struct {
        const char* what;
        bool complete;
        std::set<std::string> instances;
    } end_cases[] = {
        {"none put back", true, {"full", "silent"}},
        {"an incomplete listing", false, {"full", "silent", "full gone", "silent gone"}},
    };
    for (const auto& c : end_cases) {
        const SavedSessions still = still_owed(ends, ends_listed, {false, false}, c.complete);
        EXPECT_EQ(names(still.by_instance), c.instances) << c.what;
        EXPECT_EQ(names(still.by_session), (std::set<std::string>{"F", "S"})) << c.what;
    }
    // A session identifier whose volume Windows would refuse can never be put back.
    SavedSessions unsettable;
    unsettable.by_session = {{"N", {-0.5f, 0, 0.25f}}};
    EXPECT_TRUE(still_owed(unsettable, {}, {}, true).empty());
}

// An entry named by an empty instance identifier (written by an earlier
// version for a session whose identifier could not be read) can never match:
// it leaves, whatever the listing; and such a session is never one of ours.
TEST(RestorePlan, AnEmptyInstanceIdentifierIsNeverOwed) {
    SavedSessions owed;
    owed.by_instance = {{"", 0.3f}, {"a1", 0.8f}};
    owed.by_session = {{"A", {0.8f, 1, 0.25f}}};
    const std::vector<ListedVolume> listed = {{"", "A", 0.6f}, {"a1", "A", 0.25f}};
    for (const bool complete : {true, false}) {
        const SavedSessions still = still_owed(owed, listed, {false, false}, complete);
        EXPECT_EQ(names(still.by_instance), (std::set<std::string>{"a1"})) << complete;
        EXPECT_EQ(names(still.by_session), (std::set<std::string>{"A"})) << complete;
    }
    SavedSessions unnamed;
    unnamed.by_instance = {{"", 0.3f}};
    EXPECT_TRUE(identifiers_with_ours_listed(unnamed, {{"", "A", 0.25f}}).empty());
    // Nor does it hide that an identifier was given a volume of its own.
    unnamed.by_session = {{"A", {0.8f, 1, 0.25f}}};
    forget_identifiers_given_a_volume(unnamed, {{"", "A", 0.6f}}, [](size_t) { return true; });
    EXPECT_FALSE(unnamed.by_session.contains("A"));
}

// An identifier's entry leaves once a session of it that we never saved sits
// away from the left level while none of ours is listed, and it can tell.
TEST(RestorePlan, AnIdentifierLeavesWhenAnotherSessionShowsAVolumeOfItsOwn) {
    const struct {
        const char* what;
        std::vector<ListedVolume> listed;
        bool witness;
        bool stays;
    } cases[] = {
        {"a new one away from the level", {{"a2", "A", 0.6f}}, true, false},
        {"one that cannot tell (it started beside ours)", {{"a2", "A", 0.6f}}, false, true},
        {"one at the level", {{"a2", "A", 0.25f}}, true, true},
        {"one at the saved volume, as one started beside ours", {{"a2", "A", 0.8f}}, true, true},
        {"its volume unreadable", {{"a2", "A", std::nullopt}}, true, true},
        {"one of ours still listed", {{"a1", "A", 0.25f}, {"a2", "A", 0.6f}}, true, true},
        {"another identifier's", {{"b1", "B", 0.6f}}, true, true},
    };
    for (const auto& c : cases) {
        SavedSessions owed;
        owed.by_instance = {{"a1", 0.8f}};
        owed.by_session = {{"A", {0.8f, 1, 0.25f}}};
        forget_identifiers_given_a_volume(owed, c.listed, [&](size_t) { return c.witness; });
        EXPECT_EQ(owed.by_session.contains("A"), c.stays) << c.what;
        EXPECT_TRUE(owed.by_instance.contains("a1")) << c.what;
    }
}

// A worker's passes: an instance listed beside one of ours, or when the
// identifier came to be owed, proves nothing later; a newcomer does.
TEST(RestorePlan, APassWatchesWhichInstancesCanTell) {
    SavedSessions owed;
    owed.by_instance = {{"a1", 0.8f}};
    owed.by_session = {{"A", {0.8f, 1, 0.25f}}};
    IdentifierWitnesses seen;
    // Pass 1: ours (a1) and an old instance elsewhere (x) at its own volume.
    watch_identifiers(owed, seen, {{"a1", "A", 0.25f}, {"x", "A", 0.4f}});
    ASSERT_TRUE(owed.by_session.contains("A"));
    // Pass 2: ours has ended; x proves nothing.
    watch_identifiers(owed, seen, {{"x", "A", 0.4f}});
    ASSERT_TRUE(owed.by_session.contains("A"));
    // Pass 3: a newcomer at the level left: Windows keeps ours.
    watch_identifiers(owed, seen, {{"x", "A", 0.4f}, {"a2", "A", 0.25f}});
    ASSERT_TRUE(owed.by_session.contains("A"));
    // Pass 4: a newcomer away from it: the identifier has a volume of its own.
    watch_identifiers(owed, seen, {{"x", "A", 0.4f}, {"a3", "A", 1.0f}});
    EXPECT_FALSE(owed.by_session.contains("A"));
    EXPECT_TRUE(seen.beside_ours.empty());
}

}  // namespace
