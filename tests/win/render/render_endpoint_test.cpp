// Render streams of the real DLL on the private PulseAudio server: what is
// written comes out of the sink's monitor, and a following stream notices a
// new default output.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_helpers.h"
#include "fixtures/wine_version.h"

namespace {

using namespace render_test;
using namespace std::chrono_literals;

// How far a recorded sample may lie from the one written, and the largest
// value that still counts as silence. Wine 8 hands the sink (16-bit samples)
// what was written sample for sample, and exact zeros after it; Wine 10's
// PulseAudio driver passes it through a conversion that leaves errors of
// about 7.5e-4 and a few such small values after the last sample.
bool converting_wine() { return wine_version().major >= 10; }
float sample_tolerance() { return converting_wine() ? 2e-3f : 2e-4f; }
float silence_level() { return converting_wine() ? 2e-3f : 0.0f; }

size_t count_above(const std::vector<float>& samples, float level, size_t from) {
    size_t n = 0;
    for (size_t i = from; i < samples.size(); ++i) n += std::fabs(samples[i]) > level;
    return n;
}

// Closes the stream at the end of the test, whatever happened.
struct Stream {
    const KeloAudio& audio;
    StreamHandle* handle;
    ~Stream() { audio.close(handle); }
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class RenderEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        audio = load_kelo_audio();
        ASSERT_NE(audio.module, nullptr);
        ASSERT_NE(audio.open_render, nullptr) << "ka_open_render is not exported";
        ASSERT_NE(audio.devices, nullptr);
        auto sink = find_by_name(audio, true, "KeloSinkA");
        auto monitor = find_by_name(audio, false, "Monitor of KeloSinkA");
        ASSERT_TRUE(sink && monitor) << "the private server's endpoints are missing";
        sink_a = *sink;
        monitor_a = *monitor;
    }

    // Waits until the stream's queue is empty; false on the time-out.
    bool wait_drained(StreamHandle* handle, std::chrono::seconds timeout) {
        const auto deadline = Clock::now() + timeout;
        while (audio.queued(handle) != 0) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    KeloAudio audio;
    DeviceEntry sink_a, monitor_a;
};

std::vector<float> concat(std::vector<float> first, const std::vector<float>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST_F(RenderEndpoint, PlaysWhatWasWrittenThenSilenceAtTheDevicePace) {
    MonitorRecorder monitor(audio, monitor_a.id);
    ASSERT_TRUE(monitor.ok()) << monitor.error();
    Stream render{audio, audio.open_render(sink_a.id.c_str())};
    ASSERT_NE(render.handle, nullptr) << audio.error_text();

    // Nothing queued: the stream plays silence and the queue stays empty.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(audio.queued(render.handle), 0u);
    const size_t before = monitor.count();
    ASSERT_GT(before, 4800u);

    // Half a second of 375 Hz at 0.25, then half a second of 1 kHz at 0.5.
    const std::vector<float> signal = concat(tone(375.0, 0.25, 24000), tone(1000.0, 0.5, 24000));
    const auto written_at = Clock::now();
    ASSERT_EQ(audio.write(render.handle, signal.data(), signal.size()), 0);

    // The queue falls as the device drains it, never faster than real time,
    // and then stays empty.
    size_t last = audio.queued(render.handle);
    bool never_rose = true;
    while (last != 0 && seconds_since(written_at) < 5.0) {
        std::this_thread::sleep_for(10ms);
        const size_t now = audio.queued(render.handle);
        never_rose = never_rose && now <= last;
        last = now;
    }
    const double drained_after = seconds_since(written_at);
    EXPECT_TRUE(never_rose);
    ASSERT_EQ(last, 0u) << "the queue did not drain";
    EXPECT_GT(drained_after, 0.9) << "one second of samples left the queue faster than it plays";
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(10ms);
        ASSERT_EQ(audio.queued(render.handle), 0u);
    }
    ASSERT_TRUE(monitor.wait_for(before + signal.size() + 24000, 5000ms));
    monitor.stop();
    const std::vector<float> recorded = monitor.samples();

    EXPECT_EQ(count_nonzero(std::vector<float>(recorded.begin(), recorded.begin() + before)), 0u)
        << "an empty queue must play zeros";
    const size_t onset = first_above(recorded, 1e-3f, before);
    ASSERT_LT(onset + signal.size(), recorded.size()) << "the signal did not reach the monitor";

    // Sample for sample what was written (the sink stores 16-bit samples),
    // and nothing but zeros after it.
    float worst = 0.0f;
    for (size_t i = 0; i < signal.size(); ++i) worst = std::max(worst, std::fabs(recorded[onset + i] - signal[i]));
    EXPECT_LT(worst, sample_tolerance());
    EXPECT_EQ(count_above(recorded, silence_level(), onset + signal.size()), 0u);

    const size_t low_begin = onset + 2400, low_end = onset + 21600;
    const size_t high_begin = onset + 26400, high_end = onset + 45600;
    EXPECT_NEAR(rms(recorded, low_begin, low_end), 0.25 / std::sqrt(2.0), 0.005);
    EXPECT_NEAR(frequency(recorded, low_begin, low_end), 375.0, 1.0);
    EXPECT_NEAR(rms(recorded, high_begin, high_end), 0.5 / std::sqrt(2.0), 0.005);
    EXPECT_NEAR(frequency(recorded, high_begin, high_end), 1000.0, 2.0);

    const auto arrived = monitor.arrival_of(onset);
    ASSERT_TRUE(arrived.has_value());
    const double delay_ms = std::chrono::duration<double, std::milli>(*arrived - written_at).count();
    std::printf("render -> monitor capture delay: %.1f ms (queue drained after %.3f s)\n", delay_ms, drained_after);
    EXPECT_GT(delay_ms, 0.0);
}

TEST_F(RenderEndpoint, ClearLetsAtMost384QueuedSamplesThroughFadedOut) {
    MonitorRecorder monitor(audio, monitor_a.id);
    ASSERT_TRUE(monitor.ok()) << monitor.error();
    Stream render{audio, audio.open_render(sink_a.id.c_str())};
    ASSERT_NE(render.handle, nullptr) << audio.error_text();
    std::this_thread::sleep_for(200ms);
    const size_t before = monitor.count();

    const std::vector<float> signal = tone(1000.0, 0.5, 5 * 48000);
    ASSERT_EQ(audio.write(render.handle, signal.data(), signal.size()), 0);
    std::this_thread::sleep_for(300ms);
    const size_t queued_before = audio.queued(render.handle);
    audio.clear(render.handle);
    const size_t queued_after = audio.queued(render.handle);
    EXPECT_LE(queued_after, 384u);
    ASSERT_TRUE(wait_drained(render.handle, 2s));
    std::this_thread::sleep_for(400ms);
    monitor.stop();
    const std::vector<float> recorded = monitor.samples();

    // What played is the tone up to some point m, then n <= 384 samples of it
    // faded by 1 - k/n, then zeros: everything already taken still plays, and
    // the clear lets only the kept samples through.
    const size_t onset = first_above(recorded, 1e-3f, before);
    size_t end = recorded.size();
    while (end > onset && std::fabs(recorded[end - 1]) <= silence_level()) --end;
    ASSERT_GT(end, onset) << "nothing played";
    const size_t played = end - onset;
    ASSERT_LT(played, signal.size()) << "the clear cut nothing";
    EXPECT_GE(played, signal.size() - queued_before);
    // Where values below the silence level count as silence, the last faded
    // samples may be among them: the fade may end a few samples later, and
    // then a shorter fade fits too, so the longest one that fits is taken.
    const size_t slack = converting_wine() ? 16 : 0;
    std::optional<size_t> faded;
    for (size_t n = std::min<size_t>(384, played + slack); n >= 1 && !faded; --n) {
        for (size_t length = std::max(played, n); length <= played + slack && length < recorded.size() - onset && !faded;
             ++length) {
            const size_t m = length - n;
            bool fits = true;
            for (size_t i = 0; i < length && fits; ++i) {
                const float factor = i < m ? 1.0f : 1.0f - static_cast<float>(i - m) / static_cast<float>(n);
                fits = std::fabs(recorded[onset + i] - signal[i] * factor) < sample_tolerance();
            }
            if (fits) faded = n;
        }
    }
    ASSERT_TRUE(faded.has_value()) << "what played is not the tone followed by at most 384 faded samples";
    EXPECT_EQ(*faded, std::min<size_t>(384, queued_before));
    std::printf("clear: %zu samples queued at the clear, %zu faded ones played after it\n", queued_before, *faded);
}

TEST_F(RenderEndpoint, RefusesWhatIsNoOutput) {
    struct Case {
        std::string id;
        std::string error_prefix;
        bool exact;
    };
    const Case cases[] = {
        {monitor_a.id, "iniciar saída: Cant render to a capture device", true},
        {"default", "dispositivo não encontrado: Windows returned an error: ", false},
    };
    for (const Case& c : cases) {
        StreamHandle* handle = audio.open_render(c.id.c_str());
        EXPECT_EQ(handle, nullptr) << c.id;
        audio.close(handle);
        const std::string error = audio.error_text();
        if (c.exact) {
            EXPECT_EQ(error, c.error_prefix);
        } else {
            EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
        }
    }
}

// Wine's default output follows the winepulse registry value, set here from
// another process as the system settings would.
class DefaultOutputSwitch {
public:
    explicit DefaultOutputSwitch(const std::string& id)
        : ok_(run_command(L"reg.exe add " + kKey + L" /v DefaultOutput /t REG_SZ /d \"" + widen(id) + L"\" /f") == 0) {}
    ~DefaultOutputSwitch() { run_command(L"reg.exe delete " + kKey + L" /v DefaultOutput /f"); }
    bool ok() const { return ok_; }

private:
    static inline const std::wstring kKey = L"\"HKCU\\Software\\Wine\\Drivers\\winepulse.drv\"";
    bool ok_;
};

TEST_F(RenderEndpoint, FollowingStreamEndsWhenTheDefaultOutputChanges) {
    const auto old_default = current_default(audio);
    const auto sink_b = find_by_name(audio, true, "KeloSinkB");
    ASSERT_TRUE(old_default && sink_b);
    ASSERT_NE(old_default->id, sink_b->id);

    Stream following{audio, audio.open_render("")};
    ASSERT_NE(following.handle, nullptr) << audio.error_text();
    Stream pinned{audio, audio.open_render(old_default->id.c_str())};
    ASSERT_NE(pinned.handle, nullptr) << audio.error_text();
    const std::vector<float> signal = tone(1000.0, 0.1, 10 * 48000);
    ASSERT_EQ(audio.write(following.handle, signal.data(), signal.size()), 0);
    ASSERT_EQ(audio.write(pinned.handle, signal.data(), signal.size()), 0);

    // Checks that find the same default change nothing.
    std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(audio.write(following.handle, signal.data(), 0), 0) << audio.error_text();

    DefaultOutputSwitch to_b(sink_b->id);
    ASSERT_TRUE(to_b.ok());
    const auto switched_at = Clock::now();
    const auto now_default = current_default(audio);
    ASSERT_TRUE(now_default && now_default->id == sink_b->id) << "Wine's default did not move";

    double failed_after = -1.0;
    while (seconds_since(switched_at) < 6.0) {
        if (audio.write(following.handle, signal.data(), 0) == -1) {
            failed_after = seconds_since(switched_at);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::printf("following stream failed %.3f s after the default changed\n", failed_after);
    ASSERT_GE(failed_after, 0.0) << "the following stream kept playing";
    EXPECT_LT(failed_after, 3.5);
    EXPECT_EQ(audio.error_text(), "dispositivo padrão trocado");
    EXPECT_EQ(audio.write(following.handle, signal.data(), signal.size()), -1);
    EXPECT_EQ(audio.error_text(), "dispositivo padrão trocado");

    // A failed stream no longer drains; the pinned one keeps playing.
    const size_t following_left = audio.queued(following.handle);
    const size_t pinned_left = audio.queued(pinned.handle);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(audio.queued(following.handle), following_left);
    EXPECT_LT(audio.queued(pinned.handle), pinned_left);
    EXPECT_EQ(audio.write(pinned.handle, signal.data(), 0), 0) << audio.error_text();
}

}  // namespace
