/*
 * Drives SampleQueue, a growing ring of float samples, through its public calls and compares what
 * comes out with plain containers. Most tests append ramps of consecutive numbers, so that a lost,
 * repeated or misplaced sample shows up as a wrong value. Several first take samples out to move
 * the head along the ring, because wrapping and growing depend on where the head stands. The last
 * tests cover the clear, which keeps a short run of the oldest samples and fades it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

#include "streams/sample_queue.h"

namespace {

// Empties the queue: length() sizes the buffer, so take_oldest removes everything in one call.
std::vector<float> drain(SampleQueue& queue) {
    std::vector<float> out(queue.length());
    queue.take_oldest(out.data(), out.size());
    return out;
}

// Returns start, start + 1 and so on, n values; a start equal to the number already appended
// continues an earlier ramp.
std::vector<float> ramp(size_t n, float start = 0) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
    return v;
}

// Growth as a caller sees it: every sample appended is still there, in
// order, however the appends cross the capacity, and the memory held stays
// within twice the most samples the queue ever held (one second at least).
TEST(SampleQueue, GrowingKeepsEverySampleAndMemoryProportional) {
    SampleQueue queue;
    std::vector<float> expected;
    size_t most = 0;
    // The running totals are 47000, 49000, 49001, 349001, 397001, 397001 and 597001. The 0 checks
    // that an empty append changes nothing.
    for (size_t count : {47000u, 2000u, 1u, 300000u, 48000u, 0u, 200000u}) {
        const std::vector<float> block = ramp(count, static_cast<float>(expected.size()));
        queue.append(block.data(), block.size());
        expected.insert(expected.end(), block.begin(), block.end());
        most = std::max(most, expected.size());
        ASSERT_EQ(queue.length(), expected.size());
        EXPECT_GE(queue.capacity(), queue.length());
        // After the second block, for example, most is 49000, so the capacity may lie between
        // 49000 and 98000.
        EXPECT_LE(queue.capacity(), std::max<size_t>(48000, 2 * most)) << "after " << count;
    }
    EXPECT_EQ(drain(queue), expected);
}

TEST(SampleQueue, ReadAcrossTheWrapReturnsSamplesInOrder) {
    SampleQueue queue;
    auto first = ramp(47950);
    queue.append(first.data(), first.size());
    std::vector<float> sink(47900);
    queue.take_oldest(sink.data(), sink.size());  // head now at 47900
    auto next = ramp(50, 47950);
    queue.append(next.data(), next.size());  // wraps to slots 0..
    std::vector<float> out(100);
    // The 50 samples left over and the 50 just appended come back as one run, 47900 to 47999.
    ASSERT_EQ(queue.take_oldest(out.data(), 100), 100u);
    EXPECT_EQ(out, ramp(100, 47900));
    EXPECT_EQ(queue.length(), 0u);
}

TEST(SampleQueue, GrowingAWrappedRingKeepsOrder) {
    SampleQueue queue;
    auto a = ramp(40000);
    queue.append(a.data(), a.size());
    std::vector<float> sink(30000);
    queue.take_oldest(sink.data(), sink.size());
    auto b = ramp(30000, 40000);  // wraps, then needs growth
    queue.append(b.data(), b.size());
    // In a ring of 48000, b took the last 8000 slots and the first 22000. These 10000 bring the
    // length from 40000 to 50000, so the ring must grow while wrapped and put both parts back in
    // order.
    auto c = ramp(10000, 70000);
    queue.append(c.data(), c.size());
    EXPECT_EQ(drain(queue), ramp(50000, 30000));
}

// Random operations against a deque: catches lost, duplicated or reordered samples.
TEST(SampleQueue, MatchesADequeUnderRandomOperations) {
    // The fixed seed gives the same sequence of operations on each run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    SampleQueue queue;
    std::deque<float> model;
    float next = 0;
    for (int step = 0; step < 20000; ++step) {
        // Two of the six values append and the other four each remove in a different way, so the
        // queue both fills and runs low.
        const int op = rng() % 6;
        const size_t n = rng() % 30000;
        if (op <= 1) {
            auto block = ramp(n, next);
            next += static_cast<float>(n);
            queue.append(block.data(), n);
            model.insert(model.end(), block.begin(), block.end());
        } else if (op == 2) {
            std::vector<float> out(n);
            // n is often more than the queue holds; take_oldest then returns just what was there.
            const size_t got = queue.take_oldest(out.data(), n);
            ASSERT_EQ(got, std::min(n, model.size()));
            for (size_t i = 0; i < got; ++i, model.pop_front()) ASSERT_EQ(out[i], model.front());
        } else if (op == 3) {
            queue.keep_newest(n);
            while (model.size() > n) model.pop_front();
        } else if (op == 4) {
            // An empty queue gives an empty optional rather than a sample.
            auto sample = queue.pop_oldest();
            ASSERT_EQ(sample.has_value(), !model.empty());
            if (sample) {
                ASSERT_EQ(*sample, model.front());
                model.pop_front();
            }
        } else {
            // Trims from the newest end. The limit runs from 20000 to 49999, and a queue already
            // within it keeps its samples.
            queue.keep_oldest(n + 20000);
            while (model.size() > n + 20000) model.pop_back();
        }
        ASSERT_EQ(queue.length(), model.size());
    }
    EXPECT_EQ(drain(queue), std::vector<float>(model.begin(), model.end()));
}

// Dropping the oldest samples can move the head exactly onto the end of the
// ring while samples still wait at its start: the head must wrap to 0.
TEST(SampleQueue, KeepNewestWrapsAHeadThatReachesTheCapacityExactly) {
    SampleQueue queue;
    const size_t capacity = queue.capacity();
    std::vector<float> fill = ramp(capacity, 0);
    queue.append(fill.data(), capacity);
    std::vector<float> out(capacity);
    // Leaves the head 10 slots before the end of the ring.
    ASSERT_EQ(queue.take_oldest(out.data(), capacity - 10), capacity - 10);
    // 10 samples sit at the end of the ring; 20 more wrap to its start.
    const std::vector<float> wrapped = ramp(20, 1'000'000);
    queue.append(wrapped.data(), wrapped.size());
    // The 30 waiting samples fit, so the ring must not have grown; growth could move the head and
    // the case under test would not arise.
    ASSERT_EQ(queue.capacity(), capacity);
    queue.keep_newest(20);  // drops exactly the 10 at the end
    // pop_oldest reads at the head, so a head left at the capacity instead of 0 would miss the
    // first wrapped sample.
    EXPECT_EQ(queue.pop_oldest(), wrapped.front());
    EXPECT_EQ(drain(queue), std::vector<float>(wrapped.begin() + 1, wrapped.end()));
}

// The fade spans the samples kept, not a fixed 384: a queue of 10 falls from 1.0 to 0.1 in steps
// of a tenth. The last sample kept is therefore quiet but not zero.
TEST(SampleQueue, ClearKeeps384OldestAndFadesInFloat) {
    struct Case {
        size_t length;
        size_t kept;
    } cases[] = {{1000, 384}, {384, 384}, {10, 10}, {1, 1}, {0, 0}};
    for (const Case& c : cases) {
        SampleQueue queue;
        std::vector<float> ones(c.length, 1.0f);
        queue.append(ones.data(), ones.size());
        queue.clear_with_fade();
        const auto out = drain(queue);
        ASSERT_EQ(out.size(), c.kept) << c.length;
        for (size_t i = 0; i < out.size(); ++i) {
            const float expected = 1.0f - static_cast<float>(i) / static_cast<float>(c.kept);
            ASSERT_EQ(out[i], expected) << "length " << c.length << " sample " << i;
        }
    }
    SampleQueue queue;
    // At a level of 2.0 the fade must multiply the samples: sample 1 is 2.0 * (1 - 1/10) = 1.8 and
    // sample 9 is 2.0 * (1 - 9/10) = 0.2.
    std::vector<float> ten(10, 2.0f);
    queue.append(ten.data(), ten.size());
    queue.clear_with_fade();
    const auto out = drain(queue);
    EXPECT_FLOAT_EQ(out[0], 2.0f);
    EXPECT_FLOAT_EQ(out[1], 1.8f);
    EXPECT_FLOAT_EQ(out[9], 0.2f);
}

TEST(SampleQueue, ClearKeepsTheOldestSamplesNotTheNewest) {
    SampleQueue queue;
    // Each sample equals its position, so keeping the newest 384 would put 616 first instead of 0.
    auto samples = ramp(1000);
    queue.append(samples.data(), samples.size());
    queue.clear_with_fade();
    const auto out = drain(queue);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 1.0f * (1.0f - 1.0f / 384.0f));
    EXPECT_EQ(out[383], 383.0f * (1.0f - 383.0f / 384.0f));
}

}  // namespace
