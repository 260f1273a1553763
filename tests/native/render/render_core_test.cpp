/*
 * Checks the render side through its free functions: when the default output device is looked up
 * again, when its id counts as changed, how many frames are free, and how one write's scratch
 * buffer is filled. The fill tests share one path: ramp makes recognisable samples, queue_samples
 * appends them to a StreamShared under its queue_lock, fill_render_scratch moves them into the
 * scratch vector, and queued reports what is left. The last test runs that path from two threads
 * at once. The helpers take queue_lock themselves, and the tests call fill_render_scratch without
 * holding it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "render/render_core.h"

namespace {

using std::chrono::nanoseconds;

// The limit is strict: exactly 2,000,000,000 ns is not yet due and one nanosecond more is. A
// negative elapsed time must give false, so it may not be turned into a huge unsigned value.
TEST(DefaultCheck, DueOnlyAfterMoreThanTwoSeconds) {
    struct Case {
        nanoseconds elapsed;
        bool due;
    };
    const Case cases[] = {
        {nanoseconds(0), false},
        {nanoseconds(1'999'999'999), false},
        {nanoseconds(2'000'000'000), false},
        {nanoseconds(2'000'000'001), true},
        {std::chrono::seconds(60), true},
        {nanoseconds(-1), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(default_check_due(c.elapsed), c.due) << c.elapsed.count() << " ns";
    }
}

// A reported change is looked at on the turn that sees it, however recent
// the last lookup; without one the 2 s rule alone decides.
TEST(DefaultCheck, AReportedChangeIsLookedAtAtOnce) {
    struct Case {
        bool reported;
        nanoseconds elapsed;
        bool due;
    };
    const Case cases[] = {
        {true, nanoseconds(0), true},
        {true, nanoseconds(1'999'999'999), true},
        {true, nanoseconds(-1), true},
        {false, nanoseconds(0), false},
        {false, nanoseconds(2'000'000'000), false},
        {false, nanoseconds(2'000'000'001), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(default_lookup_due(c.reported, c.elapsed), c.due) << c.reported << " " << c.elapsed.count() << " ns";
    }
}

// An absent current id never counts as a change, not even against an empty opened id, so a failed
// lookup must stay distinct from an empty string. Once an id was read, any difference in length or
// bytes counts.
TEST(DefaultCheck, OnlyAReadableDifferentIdIsAChange) {
    struct Case {
        std::optional<std::string> current;
        std::string opened;
        bool changed;
    };
    const Case cases[] = {
        {std::nullopt, "{0.0.0.00000000}.{a}", false},  // lookup or id read failed
        {std::nullopt, "", false},
        {"{0.0.0.00000000}.{a}", "{0.0.0.00000000}.{a}", false},
        {"{0.0.0.00000000}.{b}", "{0.0.0.00000000}.{a}", true},
        {"{0.0.0.00000000}.{a}", "{0.0.0.00000000}.{a}x", true},  // length differs
        {"{0.0.0.00000000}.{a}", "", true},                        // opened id was unreadable
        {"", "", false},
        {std::string("a\0b", 3), std::string("a\0c", 3), true},  // bytes past a NUL still count
    };
    for (const Case& c : cases) {
        EXPECT_EQ(default_output_changed(c.current, c.opened), c.changed)
            << (c.current ? *c.current : "<none>") << " vs " << c.opened;
    }
}

// Padding above the buffer size must give 0. A plain unsigned 1440 - 2000 would wrap to 4294966736
// frames.
TEST(RenderFill, FreeFramesAreTheBufferLessItsPadding) {
    struct Case {
        uint32_t buffer, padding, free;
    };
    const Case cases[] = {{1440, 0, 1440}, {1440, 480, 960}, {1440, 1440, 0}, {1440, 2000, 0}, {0, 0, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(free_frames(c.buffer, c.padding), c.free) << c.buffer << " - " << c.padding;
    }
}

// Callers start at 1 or higher, so no queued sample equals the 0.0f used for silence. ramp(3,
// 1.0f) gives 1, 2, 3.
std::vector<float> ramp(size_t count, float start) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = start + static_cast<float>(i);
    return samples;
}

void queue_samples(StreamShared& shared, const std::vector<float>& samples) {
    std::lock_guard guard(shared.queue_lock);
    shared.queue.append(samples.data(), samples.size());
}

size_t queued(StreamShared& shared) {
    std::lock_guard guard(shared.queue_lock);
    return shared.queue.length();
}

TEST(RenderFill, QueuedSamplesFirstThenSilence) {
    struct Case {
        size_t queued;
        size_t frames;
    };
    // The pairs cover an empty queue, too few, just enough and too many samples, and writes of
    // zero frames. With 100 queued and 480 asked for, 100 samples and 380 zeros come out; with
    // 1000 queued, 520 stay behind.
    const Case cases[] = {{0, 480}, {100, 480}, {480, 480}, {1000, 480}, {5, 0}, {0, 0}, {1, 1}};
    for (const Case& c : cases) {
        StreamShared shared;
        const std::vector<float> samples = ramp(c.queued, 1.0f);
        queue_samples(shared, samples);
        // Seven values of -9 make leftovers visible: the fill has to resize the vector both up and
        // down and overwrite what it held, or a -9 shows up where a sample or a zero belongs.
        std::vector<float> scratch(7, -9.0f);  // stale content of an earlier write
        fill_render_scratch(shared, scratch, c.frames);

        ASSERT_EQ(scratch.size(), c.frames) << c.queued << "/" << c.frames;
        const size_t taken = std::min(c.queued, c.frames);
        for (size_t i = 0; i < c.frames; ++i) {
            const float expected = i < taken ? samples[i] : 0.0f;
            ASSERT_EQ(scratch[i], expected) << "sample " << i << " of " << c.queued << "/" << c.frames;
        }
        EXPECT_EQ(queued(shared), c.queued - taken);
    }
}

// Silence is not made up for later: after 1, 2, 3, 0, 0 the next fill starts at 10, with nothing
// dropped for the two zeros already played. The fill of 2 leaves 12 and 13 queued for the one
// after it.
TEST(RenderFill, SamplesWrittenLaterFollowTheSilence) {
    StreamShared shared;
    std::vector<float> scratch;
    queue_samples(shared, ramp(3, 1.0f));
    fill_render_scratch(shared, scratch, 5);
    EXPECT_EQ(scratch, (std::vector<float>{1, 2, 3, 0, 0}));
    queue_samples(shared, ramp(4, 10.0f));
    fill_render_scratch(shared, scratch, 2);
    EXPECT_EQ(scratch, (std::vector<float>{10, 11}));
    fill_render_scratch(shared, scratch, 4);
    EXPECT_EQ(scratch, (std::vector<float>{12, 13, 0, 0}));
    EXPECT_EQ(queued(shared), 0u);
}

TEST(RenderFill, WrappedQueueComesOutInOrder) {
    StreamShared shared;
    std::vector<float> scratch;
    // Move the ring's head near its end so the next samples wrap around.
    const size_t capacity = SampleQueue::kInitialCapacity;
    queue_samples(shared, std::vector<float>(capacity - 10, 0.5f));
    fill_render_scratch(shared, scratch, capacity - 10);
    // Ten slots are left before the ring's end, so the 30 samples split into 10 at the end and 20
    // at the start. Asking for 40 also checks that the zeros follow the wrapped part.
    queue_samples(shared, ramp(30, 100.0f));
    fill_render_scratch(shared, scratch, 40);
    const std::vector<float> expected = [] {
        std::vector<float> values = ramp(30, 100.0f);
        values.resize(40, 0.0f);
        return values;
    }();
    EXPECT_EQ(scratch, expected);
}

TEST(RenderFill, ScratchStopsAllocatingOnceAtItsLargestWrite) {
    StreamShared shared;
    std::vector<float> scratch;
    // The largest write comes first, so the storage and capacity noted below must serve all later
    // sizes, which are at most 1440. Shrinking to 0 and growing back may not give the memory up.
    fill_render_scratch(shared, scratch, 1440);
    const float* storage = scratch.data();
    const size_t capacity = scratch.capacity();
    const size_t sizes[] = {480, 1, 1440, 0, 960, 1440, 7};
    for (size_t frames : sizes) {
        // Half of each write is queued, rounded down (7 gives 3, 1 gives 0), so the fills mix
        // samples with silence and leave the queue empty for the next round.
        queue_samples(shared, ramp(frames / 2, 1.0f));
        fill_render_scratch(shared, scratch, frames);
        EXPECT_EQ(scratch.size(), frames);
        EXPECT_EQ(scratch.data(), storage) << frames;
        EXPECT_EQ(scratch.capacity(), capacity) << frames;
    }
}

// The worker drains while callers append from other threads: every sample
// comes out once, in order, with only zeros between runs of samples. The
// drain stops at the first sample out of place and is judged once the writer
// has been joined, so a failure never leaves a joinable thread behind.
TEST(RenderFill, ConcurrentWritersLoseNothing) {
    StreamShared shared;
    constexpr size_t kTotal = 200000;
    std::atomic<bool> written{false};
    std::thread writer([&] {
        // Counting from 1 keeps 0.0f free to mean silence. A float holds whole numbers exactly up
        // to 16,777,216, far above the 200,000 used here, so the comparison with expected can be
        // exact.
        float next = 1.0f;
        // kTotal has to stay a multiple of the chunk size of 250, or the writer would send more
        // samples than the count checked at the end.
        for (size_t count = 0; count < kTotal; count += 250) {
            std::vector<float> chunk(250);
            for (float& sample : chunk) sample = next++;
            queue_samples(shared, chunk);
            std::this_thread::yield();
        }
        written = true;
    });
    struct Misplaced {
        size_t at;
        float got, expected;
    };
    std::optional<Misplaced> misplaced;
    std::vector<float> scratch;
    float expected = 1.0f;
    size_t seen = 0;
    for (bool last_fill = false; !last_fill && !misplaced;) {
        // Read before the fill: once the writer is done, this fill and the
        // ones after it see all it wrote.
        const bool writer_done = written.load();
        // 441 is no multiple of 250, so fills end at shifting places inside the chunks: the first
        // full one takes 250 samples of one chunk and 191 of the next.
        fill_render_scratch(shared, scratch, 441);
        for (float sample : scratch) {
            if (sample == 0.0f) continue;
            if (sample != expected) {
                misplaced = Misplaced{seen, sample, expected};
                break;
            }
            expected += 1.0f;
            ++seen;
        }
        // Both conditions are needed: an empty queue alone may only mean that the writer is
        // behind, and a finished writer may leave samples for several more fills.
        last_fill = writer_done && queued(shared) == 0;
    }
    writer.join();
    // The message is built only when the assertion fails, so misplaced is dereferenced only when
    // it holds a value.
    ASSERT_FALSE(misplaced) << "sample " << misplaced->at << " is " << misplaced->got << ", expected "
                            << misplaced->expected;
    // Samples lost at the very end put no value out of place; only this count reveals them.
    EXPECT_EQ(seen, kTotal);
    EXPECT_EQ(queued(shared), 0u);
}

}  // namespace
