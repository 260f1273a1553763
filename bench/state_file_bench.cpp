// The volume state file's text: written and read back with n entries.
#include <benchmark/benchmark.h>

#include <string>

#include "ducking/state_file.h"

namespace {

// Puts the index i in each key, so no two entries collide and the result holds n of them. Entry
// 118 gets app16 (118 % 17) and volume 18/99, about 0.18; volumes run from 0 to 1 and repeat every
// 100 entries.
SavedVolumes make_volumes(size_t n) {
    SavedVolumes volumes;
    for (size_t i = 0; i < n; ++i) {
        volumes["{0.0.0.00000000}.{6f1a2b3c-" + std::to_string(i) + "}|\\Device\\HarddiskVolume3\\Program Files\\app" +
                std::to_string(i % 17) + ".exe%b{00000000-0000-0000-0000-000000000000}"] =
            static_cast<float>(i % 100) / 99.0f;
    }
    return volumes;
}

// The volumes are built before the loop, so only making and freeing the text is timed.
void BM_StateFileWrite(benchmark::State& state) {
    const SavedVolumes volumes = make_volumes(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        const std::string text = state_file_text(volumes);
        benchmark::DoNotOptimize(text.data());
    }
    // Counts entries, not files: at Arg(1000) one pass adds 1000, so rates compare across sizes.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Parses text that state_file_text wrote once, outside the timing; freeing each parsed result is
// timed too.
void BM_StateFileRead(benchmark::State& state) {
    const std::string text = state_file_text(make_volumes(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        auto volumes = parse_state_file(text);
        benchmark::DoNotOptimize(volumes);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_StateFileWrite)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_StateFileRead)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace
