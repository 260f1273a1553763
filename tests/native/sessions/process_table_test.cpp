#include <gtest/gtest.h>

#include "sessions/process_table.h"

namespace {

// A chain of processes first + 1 -> first -> ... with the given executable;
// the top one's parent is top_parent.
void add_chain(ProcessTable& table, uint32_t first, int length, const std::string& exe, uint32_t top_parent) {
    for (int i = 0; i < length; ++i) {
        const uint32_t pid = first + static_cast<uint32_t>(i);
        table[pid] = {exe, i == 0 ? top_parent : pid - 1};
    }
}

ProcessTable browser_and_messenger() {
    ProcessTable table;
    table[4] = {"explorer.exe", 1};
    table[10] = {"chrome.exe", 4};
    table[11] = {"Chrome.exe", 10};
    table[12] = {"CHROME.EXE", 11};
    table[20] = {"ms-teams.exe", 4};
    table[21] = {"msedgewebview2.exe", 20};
    table[22] = {"msedgewebview2.exe", 21};
    table[30] = {"Ébrio.exe", 4};
    table[31] = {"ébrio.exe", 30};   // differs outside ASCII: no grouping
    table[32] = {"chrome.exe ", 10};  // differs in length
    table[40] = {"loop.exe", 40};     // its own parent
    table[50] = {"orphan.exe", 999};  // parent not in the table
    table[60] = {"zero.exe", 0};
    return table;
}

struct RootCase {
    uint32_t pid;
    uint32_t root;
};

TEST(RootProcess, FollowsParentsRunningTheSameExecutable) {
    const ProcessTable table = browser_and_messenger();
    const RootCase cases[] = {
        {10, 10}, {11, 10}, {12, 10},  // Chrome.exe under chrome.exe: ASCII case folded
        {20, 20}, {21, 21}, {22, 21},  // the WebView stops below the messenger
        {30, 30}, {31, 31}, {32, 32},
        {40, 40},                     // self-parent
        {50, 50}, {60, 60},
        {777, 777},                   // not in the table
        {4, 4},                       // parent 1 is missing
    };
    for (const RootCase& c : cases) EXPECT_EQ(root_process(table, c.pid), c.root) << "pid " << c.pid;
}

TEST(RootProcess, EmptyTableGivesTheProcessItself) {
    const ProcessTable empty;
    for (const uint32_t pid : {0u, 1u, 4242u, 0xFFFFFFFFu}) EXPECT_EQ(root_process(empty, pid), pid);
}

TEST(RootProcess, StopsAfter32Moves) {
    ProcessTable table;
    // 1000 is the top of a chain of 40; 1039 is 39 moves below it.
    add_chain(table, 1000, 40, "svc.exe", 1);
    EXPECT_EQ(root_process(table, 1039), 1039u - 32);
    EXPECT_EQ(root_process(table, 1032), 1000u);  // exactly 32 moves
    EXPECT_EQ(root_process(table, 1031), 1000u);
}

TEST(RootProcess, CyclesEndWhereThe32ndMoveLands) {
    ProcessTable two;
    two[1] = {"a.exe", 2};
    two[2] = {"A.EXE", 1};
    EXPECT_EQ(root_process(two, 1), 1u);
    EXPECT_EQ(root_process(two, 2), 2u);

    ProcessTable three;  // 1 -> 2 -> 3 -> 1; 32 moves = 10 rounds and 2 moves
    three[1] = {"a.exe", 2};
    three[2] = {"a.exe", 3};
    three[3] = {"a.exe", 1};
    EXPECT_EQ(root_process(three, 1), 3u);
    EXPECT_EQ(root_process(three, 2), 1u);
    EXPECT_EQ(root_process(three, 3), 2u);
}

struct DescendantCase {
    uint32_t pid;
    uint32_t ancestor;
    bool expected;
};

TEST(IsSelfOrDescendant, WalksParentsWhateverTheirNames) {
    const ProcessTable table = browser_and_messenger();
    const DescendantCase cases[] = {
        {12, 10, true}, {12, 4, true},  {12, 12, true}, {10, 12, false},
        {22, 20, true}, {22, 4, true},  {20, 21, false},
        {40, 40, true}, {40, 4, false},  // self-parent
        {50, 999, true},                 // the missing parent is still compared
        {50, 4, false},
        {60, 0, false},                  // parent 0 ends the walk
        {777, 777, true}, {777, 4, false},
        {4, 1, true}, {4, 2, false},
    };
    for (const DescendantCase& c : cases) {
        EXPECT_EQ(is_self_or_descendant(table, c.pid, c.ancestor), c.expected)
            << "pid " << c.pid << " ancestor " << c.ancestor;
    }
}

TEST(IsSelfOrDescendant, EmptyTableKnowsOnlyTheProcessItself) {
    const ProcessTable empty;
    EXPECT_TRUE(is_self_or_descendant(empty, 7, 7));
    EXPECT_FALSE(is_self_or_descendant(empty, 7, 8));
    EXPECT_FALSE(is_self_or_descendant(empty, 7, 0));
}

TEST(IsSelfOrDescendant, Compares64Ids) {
    ProcessTable table;
    // 5000 is the ancestor; 5000 + n lies n levels below it.
    add_chain(table, 5000, 100, "x.exe", 1);
    EXPECT_TRUE(is_self_or_descendant(table, 5000 + 63, 5000));
    EXPECT_FALSE(is_self_or_descendant(table, 5000 + 64, 5000));
    EXPECT_TRUE(is_self_or_descendant(table, 5000 + 64, 5001));
}

TEST(IsSelfOrDescendant, CyclesEnd) {
    ProcessTable table;
    table[1] = {"a.exe", 2};
    table[2] = {"b.exe", 1};
    EXPECT_FALSE(is_self_or_descendant(table, 1, 3));
    EXPECT_TRUE(is_self_or_descendant(table, 1, 2));
}

// A launcher (10) started app.exe (11) and ended; its id may have gone to a
// later process. The link counts unless the parent is the younger one.
TEST(ParentLinks, AParentYoungerThanItsChildIsAReusedId) {
    const struct {
        const char* what;
        std::optional<uint64_t> parent_created, child_created;
        bool linked;
    } cases[] = {
        {"an older parent", 100, 200, true},
        {"created in the same tick", 200, 200, true},
        {"a younger parent: a reused id", 300, 200, false},
        {"the parent's time unknown (a process we cannot open)", std::nullopt, 200, true},
        {"the child's time unknown", 300, std::nullopt, true},
    };
    for (const auto& c : cases) {
        ProcessTable table;
        table[1] = {"system", 0, 1};
        table[10] = {"app.exe", 1, c.parent_created};
        table[11] = {"app.exe", 10, c.child_created};
        table[12] = {"helper.exe", 11, 400};
        EXPECT_EQ(is_self_or_descendant(table, 11, 10), c.linked) << c.what;
        EXPECT_EQ(is_self_or_descendant(table, 12, 10), c.linked) << c.what << ", a grandchild";
        EXPECT_TRUE(is_self_or_descendant(table, 12, 11)) << c.what;
        EXPECT_EQ(root_process(table, 11), c.linked ? 10u : 11u) << c.what;
        EXPECT_EQ(root_process(table, 12), 12u) << c.what;
    }
}

// The ducking walk: the process asked for, known by its creation time, and
// only the links whose two times are known and in order.
TEST(ProcessOrDescendant, TheAncestorByItsCreationTimeAndOnlyLinksThatCanBeCompared) {
    ProcessTable table;
    table[1] = {"system", 0, 1};
    table[10] = {"app.exe", 1, 100};
    table[11] = {"app.exe", 10, 200};
    table[12] = {"helper.exe", 11, 300};
    table[13] = {"locked.exe", 10, std::nullopt};  // cannot be opened
    table[14] = {"helper.exe", 13, 400};
    table[15] = {"orphan.exe", 10, 50};  // its parent ended; 10 took the id later
    table[16] = {"helper.exe", 17, 500};  // its parent is not in the table
    const struct {
        const char* what;
        uint32_t pid, ancestor;
        std::optional<uint64_t> ancestor_created;
        bool expected;
    } cases[] = {
        {"the ancestor itself", 10, 10, 100, true},
        {"a child", 11, 10, 100, true},
        {"a grandchild", 12, 10, 100, true},
        {"a child that cannot be opened", 13, 10, 100, false},
        {"below a child that cannot be opened", 14, 10, 100, false},
        {"a child older than the ancestor: its parent's id reused", 15, 10, 100, false},
        {"a parent missing from the table", 16, 17, 100, false},
        {"the id taken by a later process", 10, 10, 90, false},
        {"a child of the later process", 11, 10, 90, false},
        {"a grandchild of the later process", 12, 10, 90, false},
        {"the ancestor's time never known", 10, 10, std::nullopt, false},
        {"an ancestor that cannot be opened now", 13, 13, 150, false},
        {"an ancestor missing from the table", 99, 99, 100, false},
        {"outside the tree", 1, 10, 100, false},
        {"ancestor 0", 11, 0, 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_process_or_descendant(table, c.pid, c.ancestor, c.ancestor_created), c.expected) << c.what;
    }
    // The looser walk of the application list still counts what it cannot
    // compare, and knows no creation time of the ancestor.
    EXPECT_TRUE(is_self_or_descendant(table, 14, 10));
    EXPECT_TRUE(is_self_or_descendant(table, 10, 10));
}

TEST(ProcessOrDescendant, Compares64Ids) {
    ProcessTable table;
    add_chain(table, 5000, 100, "x.exe", 1);
    for (auto& [pid, entry] : table) entry.created = 7;
    EXPECT_TRUE(is_process_or_descendant(table, 5000 + 63, 5000, 7));
    EXPECT_FALSE(is_process_or_descendant(table, 5000 + 64, 5000, 7));
    EXPECT_TRUE(is_process_or_descendant(table, 5000 + 64, 5001, 7));
    table[1] = {"a.exe", 2, 7};
    table[2] = {"b.exe", 1, 7};
    EXPECT_FALSE(is_process_or_descendant(table, 1, 3, 7)) << "a cycle ends";
    EXPECT_TRUE(is_process_or_descendant(table, 1, 2, 7));
}

}  // namespace
