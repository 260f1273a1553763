// The table behind handle values: values are never handed out twice, a
// stale or made-up value finds nothing, a full table refuses, and a close
// takes the record only once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <set>
#include <thread>

#include "streams/handle_table.h"

namespace {

// Token is declared but not defined, as its pointers serve only as opaque values. The 2 is the
// number of slots, so two records fill the table.
struct Token;
using SmallTable = HandleTable<Token, int, 2>;

TEST(HandleTable, ValuesAreNeverReusedAndOldOnesFindNothing) {
    static SmallTable table;
    // The contents are never read; only the addresses are compared.
    int records[100];
    std::set<Token*> seen;
    Token* previous = nullptr;
    for (int i = 0; i < 100; ++i) {
        Token* value = table.publish(table.reserve(), &records[i]);
        EXPECT_TRUE(seen.insert(value).second) << "value handed out twice";
        {
            // The use must end before the close below. A close waits for calls in flight, and here
            // it would wait for its own thread.
            const SmallTable::Use use = table.use(value);
            ASSERT_TRUE(use);
            EXPECT_EQ(&*use, &records[i]);
        }
        // With two slots and 100 rounds, slots must be taken again, so a value has to tell its own
        // record from a later one in the same slot.
        if (previous != nullptr) EXPECT_FALSE(table.use(previous)) << "an old value found a newer record";
        EXPECT_EQ(table.close(value), &records[i]);
        EXPECT_EQ(table.close(value), nullptr) << "a record taken twice";
        EXPECT_FALSE(table.use(value));
        previous = value;
    }
    EXPECT_FALSE(table.use(nullptr));
    EXPECT_EQ(table.close(nullptr), nullptr);
    EXPECT_FALSE(table.use(reinterpret_cast<Token*>(uintptr_t{0x7FFFF})));  // a slot beyond the table
}

TEST(HandleTable, AFullTableRefusesAndAReservationNotPublishedIsGivenBack) {
    static SmallTable table;
    int a = 1, b = 2;
    Token* first = table.publish(table.reserve(), &a);
    {
        // One record and one unpublished reservation fill both slots, so the next reserve()
        // throws. When held goes out of scope its slot is free again, which the publish of b
        // relies on.
        SmallTable::Reservation held = table.reserve();
        EXPECT_THROW(table.reserve(), std::bad_alloc);
    }  // given back unpublished
    Token* second = table.publish(table.reserve(), &b);
    EXPECT_THROW(table.reserve(), std::bad_alloc);
    EXPECT_EQ(table.close(first), &a);
    // Closing first freed one slot, enough for a whole round of reserve, publish and close while
    // second stays open.
    EXPECT_NO_THROW(table.close(table.publish(table.reserve(), &a)));
    EXPECT_EQ(table.close(second), &b);
}

TEST(HandleTable, ACallInFlightKeepsTheRecordUntilItEnds) {
    static SmallTable table;
    int record = 7;
    Token* value = table.publish(table.reserve(), &record);
    std::atomic<bool> closed{false};
    // Declared outside the inner scope so that it is joined after the use has ended; a join inside
    // would wait for a close that is itself waiting for the use.
    std::thread closer;
    {
        const SmallTable::Use use = table.use(value);
        ASSERT_TRUE(use);
        closer = std::thread([&] {
            EXPECT_EQ(table.close(value), &record);
            closed = true;
        });
        // Gives the closer time to get into close(), which the refusal of a second use depends on.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(closed.load()) << "the close took the record while a call used it";
        EXPECT_FALSE(table.use(value)) << "a call began after the close had begun";
    }
    closer.join();
    EXPECT_TRUE(closed.load());
}

}  // namespace
