/*
 * Checks the level arithmetic, the progress line, the tone generator and the store of recent peaks
 * without any audio device. The display writes into a Capture, whose flag selects terminal or
 * plain output, and the test compares the collected text. Tones are generated whole, in pieces,
 * and then measured from their samples, so the checks do not rest on the generator's own figures
 * alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "levels.h"
#include "live_display.h"
#include "tone.h"

namespace {

TEST(Levels, PeakAndDbfs) {
    struct Case {
        std::vector<float> samples;
        float peak;
        const char* shown;
    };
    // The peak is the largest magnitude, so -0.5 gives 0.5 and 20*log10(0.5) = -6.02 shows as
    // -6.0. A NaN counts as full scale rather than vanishing in a comparison, and 0.99999, a hair
    // below 0 dB, must not show as "-0.0".
    const Case cases[] = {
        {{}, 0.0f, "-inf dBFS"},
        {{0.0f, -0.0f}, 0.0f, "-inf dBFS"},
        {{0.25f, -0.5f, 0.1f}, 0.5f, "-6.0 dBFS"},
        {{1.0f}, 1.0f, "0.0 dBFS"},
        {{0.99999f}, 0.99999f, "0.0 dBFS"},
        {{-2.0f}, 2.0f, "+6.0 dBFS"},
        {{0.001f}, 0.001f, "-60.0 dBFS"},
        {{0.1f, std::numeric_limits<float>::quiet_NaN()}, 1.0f, "0.0 dBFS"},
    };
    for (const Case& c : cases) {
        const float peak = peak_of(c.samples);
        EXPECT_FLOAT_EQ(peak, c.peak);
        EXPECT_EQ(format_dbfs(peak), c.shown);
    }
    EXPECT_TRUE(std::isinf(to_dbfs(0)) && to_dbfs(0) < 0);
    EXPECT_NEAR(from_dbfs(to_dbfs(0.3)), 0.3, 1e-12);
}

class Capture : public ConsoleOut {
public:
    explicit Capture(bool terminal) : terminal_(terminal) {}
    void write(std::string_view text) override { text_ += text; }
    bool is_terminal() const override { return terminal_; }
    std::string text_;
    bool terminal_;
};

TEST(LiveDisplay, RedrawsInPlaceOnATerminal) {
    Capture out(true);
    {
        LiveDisplay display(out);
        display.update(0.0, "long line 1");
        display.update(0.01, "short");
        display.update(0.02, "ação");
        display.finish("done");
    }
    EXPECT_EQ(out.text_, "\rlong line 1\rshort      \ração \rdone\n");
}

TEST(LiveDisplay, PrintsPlainLinesAtMostOncePerIntervalOtherwise) {
    Capture out(false);
    LiveDisplay display(out, 0.5);
    display.update(10.0, "a");
    display.update(10.2, "b");  // too soon
    // Exactly 0.5 s after "a", the last line printed, so the interval's end counts as due. The
    // dropped "b" is not printed later.
    display.update(10.5, "c");
    display.update(11.2, "d");
    display.finish("end");
    EXPECT_EQ(out.text_, "a\nc\nd\nend\n");
    EXPECT_EQ(out.text_.find('\r'), std::string::npos);
}

TEST(LiveDisplay, ProgressLine) {
    EXPECT_EQ(progress_line("record", 1.25, 2, 0.5), "record    1.2 s / 2.0 s  peak -6.0 dBFS");
    EXPECT_EQ(display_width("ação"), 4u);
}

// Frequency measured from upward zero crossings in a stretch of samples.
double measured_hz(const std::vector<float>& s, size_t from, size_t to) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            // The crossing is placed between the two samples by a straight line: -0.1 then 0.3
            // puts it 0.1 / 0.4 = 0.25 of a sample after i - 1.
            const double at = i - 1 + s[i - 1] / (s[i - 1] - s[i]);
            if (first < 0) first = at;
            else ++crossings;
            last = at;
        }
    }
    // The first crossing only opens the span, so crossings counts whole cycles between first and
    // last. With fewer than two crossings this is 0 / 0, a NaN, which fails the callers'
    // EXPECT_NEAR.
    return crossings * 48000.0 / (last - first);
}

std::vector<float> generate(ToneGenerator tone, size_t piece) {
    std::vector<float> out(tone.total() + 100);
    size_t at = 0;
    while (size_t n = tone.fill(out.data() + at, piece)) at += n;
    out.resize(at);
    return out;
}

TEST(Tone, SteadyToneHasItsFrequencyLevelAndFades) {
    const auto s = generate(ToneGenerator(440, 440, 1.0, 0.5), 1000);
    ASSERT_EQ(s.size(), 48000u);
    // The window leaves out 1000 samples at each end, more than the 480 of a fade.
    EXPECT_NEAR(measured_hz(s, 1000, 47000), 440, 0.05);
    EXPECT_NEAR(peak_of(std::span(s).subspan(1000, 46000)), 0.5f, 1e-3);
    // Faded in and out: the ends are silent and the fade is 10 ms long.
    EXPECT_EQ(s.front(), 0.0f);
    EXPECT_LT(std::fabs(s.back()), 1e-4f);
    // The first 1 ms of the fade. A straight ramp would fail: at the sine's first crest, near
    // sample 27, it would reach 27 / 480 * 0.5 = 0.028.
    EXPECT_LT(peak_of(std::span(s).first(48)), 0.01f);
    EXPECT_GT(peak_of(std::span(s).subspan(480, 480)), 0.49f);
}

TEST(Tone, SweepRisesExponentiallyWithoutBreaks) {
    ToneGenerator reference(200, 3200, 2.0, 1.0);
    const auto s = generate(ToneGenerator(200, 3200, 2.0, 1.0), 777);
    ASSERT_EQ(s.size(), 96000u);
    EXPECT_DOUBLE_EQ(reference.frequency_at(0), 200);
    EXPECT_NEAR(reference.frequency_at(95999), 3200, 1e-9);
    EXPECT_NEAR(reference.frequency_at(48000), 800, 0.1);  // half way: the geometric mean
    // One eighth, half and seven eighths of the way. The 2400 samples around each are 50 ms, in
    // which the frequency itself moves by about 7 %, hence the 1 % tolerance.
    for (size_t centre : {12000u, 48000u, 84000u}) {
        EXPECT_NEAR(measured_hz(s, centre - 1200, centre + 1200), reference.frequency_at(centre), reference.frequency_at(centre) * 0.01)
            << centre;
    }
    // A continuous phase: no step between neighbours beyond what the top frequency allows.
    float biggest = 0;
    for (size_t i = 1; i < s.size(); ++i) biggest = std::max(biggest, std::fabs(s[i] - s[i - 1]));
    // A full-scale sine changes by at most 2π * 3200 / 48000, about 0.42, per sample. A phase
    // restarted at the joins of the 777-sample pieces could exceed that.
    EXPECT_LT(biggest, 2 * M_PI * 3200 / 48000 * 1.01);
}

// The display's memory of recent block peaks: the highest over a range of
// block numbers, blocks older than it holds left out, however many came.
TEST(RecentPeaks, HighestOverTheHeldBlocks) {
    RecentPeaks peaks;
    EXPECT_EQ(peaks.highest(0, 10), 0.0f) << "none yet";
    // Goes round the store three times and stops off a multiple of its size, so the oldest held
    // block is not at its start.
    const size_t pushed = 3 * RecentPeaks::kHeld + 17;
    for (size_t b = 0; b < pushed; ++b) peaks.push(float(b % 100) / 100);  // block b holds (b % 100) / 100
    EXPECT_EQ(peaks.count(), pushed);
    const size_t oldest = pushed - RecentPeaks::kHeld;
    // Ranges run from first up to but not including last, so {oldest, oldest + 1} is one block and
    // {500, 500} none, which gives 0.
    struct Case {
        size_t first, last;
        float highest;
    } cases[] = {
        {pushed - 10, pushed, float((pushed - 1) % 100) / 100},
        {pushed - 1, pushed + 5, float((pushed - 1) % 100) / 100},  // beyond the last block: the ones there are
        {pushed, pushed + 5, 0},
        {oldest, oldest + 1, float(oldest % 100) / 100},
        {0, oldest, 0},                                            // all forgotten
        {oldest - 5, oldest + 1, float(oldest % 100) / 100},       // the forgotten part left out
        {oldest, pushed, 0.99f},
        {500, 500, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
        EXPECT_FLOAT_EQ(peaks.highest(c.first, c.last), c.highest);
    }
}

}  // namespace
