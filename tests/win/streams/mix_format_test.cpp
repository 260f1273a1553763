// Every stream opens and moves samples on endpoints whose shared-mode mix
// format is not the 48 kHz mono float the library streams in: the fake client
// refuses such a stream, as Windows does, unless the engine converts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "fakes/fake_audio_client.h"
#include "fakes/fake_com.h"
#include "fakes/fake_endpoints.h"
#include "fixtures/eventually.h"
#include "fixtures/taken_error.h"
#include "windows/com_thread_win.h"
#include "exports/kelo_audio.h"

namespace {

using namespace std::chrono_literals;

// Crosses a table of mix formats with a table of stream kinds and moves one block of samples
// through the exported ka_ functions for each pair. The helper run() gives its verdict as a
// string, empty for success: render is judged by what the fake client recorded, the two captures
// by what ka_read handed back. Each pair has its own endpoints, which are destroyed before the
// ledger is checked. The second test goes round the library and calls Initialize on the fake
// client itself, because the first test proves something only if that client really refuses
// foreign formats.
struct Mix {
    const char* what;
    WAVEFORMATEXTENSIBLE format;
};

const Mix kMixes[] = {
    {"44.1 kHz stereo float", fake_mix_format(44100, 2, FakeSampleType::float32)},
    {"48 kHz 5.1 float", fake_mix_format(48000, 6, FakeSampleType::float32)},
    {"48 kHz stereo 16-bit PCM", fake_mix_format(48000, 2, FakeSampleType::pcm16)},
};

enum class Stream { render, device_capture, loopback_capture };

struct StreamCase {
    const char* what;
    Stream stream;
};

const StreamCase kStreams[] = {
    {"render", Stream::render},
    {"device capture", Stream::device_capture},
    {"loopback capture", Stream::loopback_capture},
};

// Distinct values, so that order and loss show.
std::vector<float> ramp(size_t count) {
    // For the 960 samples used here the values climb from 0.001 to 0.96: none is zero, so silence
    // cannot pass for part of the block, and all stay below full scale.
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = 0.001f * static_cast<float>(i + 1);
    return samples;
}

// Opens the stream, moves one block of samples through it and closes it;
// "" when the block arrived whole and in order, else what went wrong.
std::string run(Stream stream, FakeEndpoints& endpoints) {
    const std::vector<float> block = ramp(960);
    if (stream == Stream::render) {
        FakeAudioClient& client = endpoints.output_client();
        client.run_engine(10ms);
        StreamHandle* handle = ka_open_render("{out}");
        if (handle == nullptr) return "open: " + take_error();
        // The result is kept and not acted on at once, so that the handle is closed on every path
        // after a successful open.
        const bool queued = ka_write(handle, block.data(), block.size()) == 0;
        // The block may start at any offset, so silence before it does no harm, but its 960
        // samples must be adjacent and exactly equal: a gap, a repeat or a change of gain fails
        // the search.
        const bool played = eventually([&] {
            const std::vector<float> written = client.render.written();
            return std::search(written.begin(), written.end(), block.begin(), block.end()) != written.end();
        });
        ka_close(handle);
        if (!queued) return "write failed";
        return played ? "" : "the block never reached the endpoint";
    }
    const bool loopback = stream == Stream::loopback_capture;
    FakeAudioClient& client = loopback ? endpoints.output_client() : endpoints.input_client();
    std::atomic<bool> pushed{false};
    client.run_engine(10ms, [&](FakeAudioClient& c, UINT32) {
        // exchange returns the old value, so only the first callback pushes the block and later
        // ones add nothing.
        if (!pushed.exchange(true)) c.capture.push_samples(block);
    });
    // Loopback has no call of its own: it is the capture call given an output's id.
    StreamHandle* handle = ka_open_capture(loopback ? "{out}" : "{in}", 0);
    if (handle == nullptr) return "open: " + take_error();
    std::vector<float> got;
    const bool arrived = eventually([&] {
        std::vector<float> more(48000);
        const intptr_t n = ka_read(handle, more.data(), more.size());
        // Reads are joined before the search, so a block that arrives as 480 and 480 samples is
        // still found. A zero or negative result adds nothing and the next attempt reads again.
        if (n > 0) got.insert(got.end(), more.begin(), more.begin() + n);
        return std::search(got.begin(), got.end(), block.begin(), block.end()) != got.end();
    });
    ka_close(handle);
    return arrived ? "" : "the block never reached the queue";
}

TEST(MixFormats, EveryStreamOpensAndMovesSamplesThroughTheEnginesConversion) {
    for (const Mix& mix : kMixes) {
        for (const StreamCase& c : kStreams) {
            SCOPED_TRACE(testing::Message() << c.what << " on " << mix.what);
            FakeLedger ledger;
            {
                FakeEndpoints endpoints;
                endpoints.set_mix_format(mix.format);
                EXPECT_EQ(run(c.stream, endpoints), "");
            }
            EXPECT_EQ(ledger.check(), "");
        }
    }
}

// The fake's refusals themselves, on a client asked directly.
TEST(MixFormats, TheFakeClientRefusesWhatSharedModeRefuses) {
    ensure_com_initialized();
    const WAVEFORMATEXTENSIBLE mix = fake_mix_format(44100, 2, FakeSampleType::float32);
    const WAVEFORMATEXTENSIBLE same_layout_pcm = fake_mix_format(44100, 2, FakeSampleType::pcm16);
    const WAVEFORMATEXTENSIBLE other_rate = fake_mix_format(48000, 2, FakeSampleType::float32);
    const WAVEFORMATEXTENSIBLE other_channels = fake_mix_format(44100, 1, FakeSampleType::float32);
    struct Case {
        const char* what;
        EDataFlow flow;
        DWORD flags;
        const WAVEFORMATEXTENSIBLE* format;
        HRESULT expected;
    };
    const DWORD convert = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM;
    // Without the convert flag only rate and channel count decide: 16-bit PCM at 44100 Hz stereo
    // passes on the float mix, 48000 Hz does not. The last two rows differ only in the endpoint's
    // direction, since loopback exists on outputs alone.
    const Case cases[] = {
        {"the mix format", eRender, 0, &mix, S_OK},
        {"the mix layout in another sample type", eRender, 0, &same_layout_pcm, S_OK},
        {"another rate", eRender, 0, &other_rate, AUDCLNT_E_UNSUPPORTED_FORMAT},
        {"another channel count", eCapture, 0, &other_channels, AUDCLNT_E_UNSUPPORTED_FORMAT},
        {"another rate, converted", eRender, convert, &other_rate, S_OK},
        {"another channel count, converted", eCapture, convert, &other_channels, S_OK},
        {"loopback on an output", eRender, convert | AUDCLNT_STREAMFLAGS_LOOPBACK, &other_rate, S_OK},
        {"loopback on an input", eCapture, convert | AUDCLNT_STREAMFLAGS_LOOPBACK, &other_rate,
         AUDCLNT_E_WRONG_ENDPOINT_TYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeAudioClient client;
        client.endpoint_flow = c.flow;
        client.set_mix_format(mix);
        // The duration is in units of 100 ns, so 200000 asks for 20 ms; the period stays 0, as
        // shared mode requires.
        EXPECT_EQ(client.Initialize(AUDCLNT_SHAREMODE_SHARED, c.flags, 200000, 0, &c.format->Format, nullptr),
                  c.expected);
        // A refused call must leave no initialization recorded, or a failed stream would look like
        // an opened one.
        EXPECT_EQ(client.initialization().has_value(), c.expected == S_OK);
    }
}

}  // namespace
