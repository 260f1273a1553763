// One capture-loop iteration's conversion: 20 ms of engine bytes into the
// byte FIFO and out as mono samples into the queue, against a memcpy of the
// same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "capture/capture_core.h"

namespace {

constexpr size_t kFrames = 960;  // 20 ms at 48 kHz

void BM_CaptureConversion(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    std::vector<float> engine(kFrames * channels, 0.25f);
    const auto* bytes = reinterpret_cast<const uint8_t*>(engine.data());
    const size_t count = engine.size() * sizeof(float);
    CaptureFifo fifo(channels);
    SampleQueue queue;
    for (auto _ : state) {
        fifo.append(bytes, count);
        benchmark::DoNotOptimize(fifo.convert_into(queue));
        queue.keep_oldest(0);  // the host's read, at no cost
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(count));
}

void BM_CaptureConversionMemcpy(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    std::vector<float> engine(kFrames * channels, 0.25f), copy(engine.size());
    for (auto _ : state) {
        std::memcpy(copy.data(), engine.data(), engine.size() * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(engine.size() * sizeof(float)));
}

BENCHMARK(BM_CaptureConversion)->Arg(1)->Arg(2);
BENCHMARK(BM_CaptureConversionMemcpy)->Arg(1)->Arg(2);

}  // namespace
