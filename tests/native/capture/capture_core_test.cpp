/*
 * Checks the arithmetic of audio capture with fixed inputs and no device. Elapsed nanoseconds
 * decide whether silence is owed and how many samples of it, at 48000 a second. Captured bytes go
 * into a CaptureFifo, which converts whole frames to mono floats in a SampleQueue and keeps an
 * incomplete frame for the next append. The queue is then capped by dropping its oldest samples.
 * The sample values used are exact in binary, so the tests compare floats for equality.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "capture/capture_core.h"

namespace {

std::vector<uint8_t> bytes_of(const std::vector<float>& samples) {
    std::vector<uint8_t> bytes(samples.size() * 4);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

// Empties the queue as well as reading it, so a second drain in the same test sees only what was
// converted since.
std::vector<float> drain(SampleQueue& queue) {
    std::vector<float> out(queue.length());
    queue.take_oldest(out.data(), out.size());
    return out;
}

}  // namespace

TEST(Silence, OwedOnlyAfterMoreThan80Milliseconds) {
    EXPECT_FALSE(silence_due(0));
    EXPECT_FALSE(silence_due(79'999'999));
    // The bound itself is not yet owed; one nanosecond more is.
    EXPECT_FALSE(silence_due(80'000'000));
    EXPECT_TRUE(silence_due(80'000'001));
    EXPECT_TRUE(silence_due(5'000'000'000));
}

TEST(Silence, AsMuchAsTheElapsedTimeAtMostOneSecond) {
    struct Case {
        int64_t ns;
        size_t samples;
    };
    // A sample lasts 20833.33 ns, so the count changes between 80'020'833 and 80'020'834.
    // Uncapped, 1.5 seconds would give 72000.
    const Case cases[] = {
        {80'000'001, 3840},         // 3840.000048 truncated
        {80'020'833, 3840},         // 3840.99998
        {80'020'834, 3841},         // just past the next sample
        {100'000'000, 4800},
        {999'999'999, 47999},       // 47999.999952
        {1'000'000'000, 48000},
        {1'500'000'000, 48000},     // capped
        {3'600'000'000'000, 48000},
        {20'833, 0},                // below one sample
        {0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(silence_samples(c.ns), c.samples) << c.ns;
}

TEST(CaptureFifo, MonoBytesBecomeSamplesAndPartialFramesWait) {
    CaptureFifo fifo(1);
    SampleQueue queue;
    const std::vector<uint8_t> bytes = bytes_of({0.5f, -0.25f, 1.0f});
    EXPECT_FALSE(fifo.holds_frame());
    fifo.append(bytes.data(), 6);  // one frame and half of the next
    EXPECT_TRUE(fifo.holds_frame());
    EXPECT_EQ(fifo.convert_into(queue), 1u);
    EXPECT_EQ(fifo.size(), 2u);
    EXPECT_FALSE(fifo.holds_frame());
    // The two bytes left over join these six to make eight, which is two whole samples; losing or
    // reordering them would garble both.
    fifo.append(bytes.data() + 6, 6);
    EXPECT_EQ(fifo.convert_into(queue), 2u);
    EXPECT_EQ(fifo.size(), 0u);
    EXPECT_EQ(drain(queue), (std::vector<float>{0.5f, -0.25f, 1.0f}));
}

TEST(CaptureFifo, StereoFramesAreAveraged) {
    CaptureFifo fifo(2);
    SampleQueue queue;
    EXPECT_EQ(fifo.frame_bytes(), 8u);
    const std::vector<uint8_t> bytes = bytes_of({1.0f, 0.0f, 0.5f, 0.25f, -1.0f, -0.5f, 0.75f});
    fifo.append(bytes.data(), bytes.size());  // three frames and a lone left sample
    EXPECT_EQ(fifo.convert_into(queue), 3u);
    EXPECT_EQ(fifo.size(), 4u);
    // Each result is half the sum of left and right, as in (0.5 + 0.25) / 2 = 0.375. The lone 0.75
    // waits for its right sample, 0.25, and then gives 0.5.
    EXPECT_EQ(drain(queue), (std::vector<float>{0.5f, 0.375f, -0.75f}));
    const std::vector<uint8_t> right = bytes_of({0.25f});
    fifo.append(right.data(), right.size());
    EXPECT_EQ(fifo.convert_into(queue), 1u);
    EXPECT_EQ(drain(queue), (std::vector<float>{0.5f}));
}

TEST(CaptureFifo, ZerosAndLargeBulksConvertInOrder) {
    CaptureFifo fifo(1);
    SampleQueue queue;
    std::vector<float> ramp(100000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    const std::vector<uint8_t> bytes = bytes_of(ramp);
    // The count is in bytes: eight zero bytes are two mono samples of 0.0, hence the + 2 below.
    fifo.append_zeros(8);
    fifo.append(bytes.data(), bytes.size());  // beyond the initial 64 KiB
    EXPECT_EQ(fifo.convert_into(queue), ramp.size() + 2);
    std::vector<float> out = drain(queue);
    ASSERT_EQ(out.size(), ramp.size() + 2);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 0.0f);
    for (size_t i = 0; i < ramp.size(); ++i) ASSERT_EQ(out[i + 2], ramp[i]) << i;
}

TEST(CaptureQueue, CapKeepsTheNewest480000) {
    SampleQueue queue;
    std::vector<float> samples(480005);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    queue.append(samples.data(), 480000);
    // A queue exactly at the limit loses nothing. Five more samples then push out 0 to 4, so the
    // front becomes 5.
    cap_capture_queue(queue);
    EXPECT_EQ(queue.length(), 480000u);
    queue.append(samples.data() + 480000, 5);
    cap_capture_queue(queue);
    ASSERT_EQ(queue.length(), 480000u);
    std::vector<float> out = drain(queue);
    EXPECT_EQ(out.front(), 5.0f);
    EXPECT_EQ(out.back(), 480004.0f);
}
