// A render stream whose sink goes away while it plays, through the real DLL.
// Wine lists the endpoints a process sees once, at its first enumerator, so
// the sink to remove is loaded before any test runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_helpers.h"

namespace {

using namespace render_test;
using namespace std::chrono_literals;

std::unique_ptr<ExtraSink> gone_sink;

class GoneSinkEnvironment : public ::testing::Environment {
public:
    void SetUp() override { gone_sink = std::make_unique<ExtraSink>("KeloSinkGone"); }
    void TearDown() override { gone_sink.reset(); }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new GoneSinkEnvironment);

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(RenderRemoval, RemovedSinkFailsTheStreamForGood) {
    ASSERT_TRUE(gone_sink && gone_sink->loaded());
    KeloAudio audio = load_kelo_audio();
    ASSERT_NE(audio.module, nullptr);
    ASSERT_NE(audio.open_render, nullptr) << "ka_open_render is not exported";
    const auto sink = find_by_name(audio, true, "KeloSinkGone");
    ASSERT_TRUE(sink.has_value()) << "Wine does not list the sink";

    StreamHandle* handle = audio.open_render(sink->id.c_str());
    ASSERT_NE(handle, nullptr) << audio.error_text();
    const std::vector<float> signal = tone(1000.0, 0.1, 5 * 48000);
    ASSERT_EQ(audio.write(handle, signal.data(), signal.size()), 0);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(audio.write(handle, signal.data(), 0), 0) << audio.error_text();

    ASSERT_TRUE(gone_sink->unload());
    const auto removed_at = Clock::now();
    double failed_after = -1.0;
    while (seconds_since(removed_at) < 5.0) {
        if (audio.write(handle, signal.data(), 0) == -1) {
            failed_after = seconds_since(removed_at);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::printf("stream failed %.3f s after its sink was unloaded\n", failed_after);
    EXPECT_GE(failed_after, 0.0) << "the stream did not notice the removal";
    const std::string error = audio.error_text();
    EXPECT_EQ(error.rfind("dispositivo removido: Windows returned an error: ", 0), 0u) << error;
    EXPECT_NE(error.find("0x88890004"), std::string::npos) << error;
    // Failed for good: every later write fails with the same text, queues nothing.
    const size_t left = audio.queued(handle);
    EXPECT_EQ(audio.write(handle, signal.data(), 1), -1);
    EXPECT_EQ(audio.error_text(), error);
    EXPECT_EQ(audio.queued(handle), left);
    audio.close(handle);
}

}  // namespace
