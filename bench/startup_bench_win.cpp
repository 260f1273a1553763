// Under Wine: how long a stream worker's report_ready() takes while many
// openers wait for their workers at once. The workers report as soon as they
// run (no audio objects), so what is measured is the start-up channel alone:
// the send and the wake of the one opener that waits for it. Prints
// "key=value" lines for scripts/bench.sh.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "exports/kelo_audio.h"
#include "streams/startup.h"

namespace {

using Clock = std::chrono::steady_clock;

double percentile(std::vector<double>& values, double p) {
    std::sort(values.begin(), values.end());
    if (values.empty()) return 0;
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    const int openers = argc > 1 ? std::atoi(argv[1]) : 64;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
    std::vector<double> report_ms(static_cast<size_t>(openers) * rounds, 0.0);
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round) {
        std::atomic<int> waiting{openers};
        std::vector<std::thread> threads;
        for (int o = 0; o < openers; ++o) {
            double* slot = &report_ms[static_cast<size_t>(round) * openers + o];
            threads.emplace_back([&, slot] {
                // All openers start together, so that their waits overlap.
                waiting.fetch_sub(1);
                while (waiting.load() > 0) std::this_thread::yield();
                StreamHandle* handle = open_stream([slot](WorkerContext& context) -> Result<void> {
                    const auto before = Clock::now();
                    context.report_ready();
                    *slot = std::chrono::duration<double, std::milli>(Clock::now() - before).count();
                    return {};
                });
                if (handle == nullptr) {
                    ++failed;
                    return;
                }
                ka_close(handle);
            });
        }
        for (std::thread& thread : threads) thread.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("report_ready_openers=%d\n", openers);
    std::printf("report_ready_reports=%zu\n", report_ms.size());
    std::printf("report_ready_failed=%d\n", failed.load());
    std::printf("report_ready_opens_per_s=%.0f\n", static_cast<double>(report_ms.size()) / seconds);
    std::printf("report_ready_p50_ms=%.3f\n", percentile(report_ms, 0.50));
    std::printf("report_ready_p90_ms=%.3f\n", percentile(report_ms, 0.90));
    std::printf("report_ready_p99_ms=%.3f\n", percentile(report_ms, 0.99));
    std::printf("report_ready_max_ms=%.3f\n", percentile(report_ms, 1.0));
    return failed.load() == 0 ? 0 : 1;
}
