// The sample queue through real stream handles (the exports the host calls),
// against the plain copies and the lock-free queue doing the same moves.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/lockfree/spsc_queue.hpp>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "exports/kelo_audio.h"
#include "streams/startup.h"

namespace {

// A stream whose worker only waits for its stop flag, so the benchmark owns the queue.
StreamHandle* open_idle_stream() {
    return open_stream([](WorkerContext& context) -> Result<void> {
        context.report_ready();
        while (!context.shared.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {};
    });
}

void BM_QueueOneThread(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<float> src(n, 0.25f), dst(n);
    StreamHandle* handle = open_idle_stream();
    for (auto _ : state) {
        ka_write(handle, src.data(), n);
        benchmark::DoNotOptimize(ka_read(handle, dst.data(), n));
        benchmark::ClobberMemory();
    }
    ka_close(handle);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n * sizeof(float)));
}

// The same bytes in and out of an intermediate buffer the size of the ring.
void BM_MemcpyInOut(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<float> src(n, 0.25f), ring(48000), dst(n);
    for (auto _ : state) {
        std::memcpy(ring.data(), src.data(), n * sizeof(float));
        benchmark::ClobberMemory();
        std::memcpy(dst.data(), ring.data(), n * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n * sizeof(float)));
}

// One copy of the same bytes.
void BM_Memcpy(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<float> src(n, 0.25f), dst(n);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), n * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n * sizeof(float)));
}

BENCHMARK(BM_QueueOneThread)->Arg(480)->Arg(960)->Arg(4800);
BENCHMARK(BM_MemcpyInOut)->Arg(480)->Arg(960)->Arg(4800);
BENCHMARK(BM_Memcpy)->Arg(480)->Arg(960)->Arg(4800);

// Two threads: a producer moves kTotal samples in blocks of n to a consumer,
// never more than kBound samples ahead (the lock-free queue's capacity).
constexpr size_t kTotal = 4'800'000;
constexpr size_t kBound = 48000;

void BM_QueueTwoThreads(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    StreamHandle* handle = open_idle_stream();
    std::vector<double> read_ns;
    for (auto _ : state) {
        std::thread consumer([&] {
            std::vector<float> dst(n);
            size_t got = 0;
            while (got < kTotal) {
                const intptr_t k = ka_read(handle, dst.data(), n);
                got += static_cast<size_t>(k);
                if (k == 0) std::this_thread::yield();
            }
        });
        std::vector<float> src(n, 0.5f);
        for (size_t sent = 0; sent < kTotal;) {
            if (ka_queued(handle) + n > kBound) {
                std::this_thread::yield();
                continue;
            }
            ka_write(handle, src.data(), n);
            sent += n;
        }
        consumer.join();
    }
    ka_close(handle);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kTotal));
}

void BM_SpscTwoThreads(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    boost::lockfree::spsc_queue<float> queue(kBound);
    for (auto _ : state) {
        std::thread consumer([&] {
            std::vector<float> dst(n);
            size_t got = 0;
            while (got < kTotal) {
                const size_t k = queue.pop(dst.data(), n);
                got += k;
                if (k == 0) std::this_thread::yield();
            }
        });
        std::vector<float> src(n, 0.5f);
        for (size_t sent = 0; sent < kTotal;) {
            const size_t k = queue.push(src.data(), n);
            sent += k;
            if (k < n) {
                // Full: push the rest of this block once there is room.
                size_t done = k;
                while (done < n) {
                    const size_t more = queue.push(src.data() + done, n - done);
                    done += more;
                    sent += more;
                    if (more == 0) std::this_thread::yield();
                }
            }
        }
        consumer.join();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kTotal));
}

BENCHMARK(BM_QueueTwoThreads)->Arg(960)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpscTwoThreads)->Arg(960)->UseRealTime()->Unit(benchmark::kMillisecond);

// The q-quantile of sorted waits.
double percentile(const std::vector<double>& sorted, double q) {
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

// Sorts the measured ka_read waits and reports their median, p99.9 and maximum.
void report_waits(benchmark::State& state, std::vector<double>& waits) {
    std::sort(waits.begin(), waits.end());
    state.counters["p50_ns"] = percentile(waits, 0.5);
    state.counters["p999_ns"] = percentile(waits, 0.999);
    state.counters["max_ns"] = waits.back();
}

// How long a reader's ka_read takes while a writer hammers the same handle:
// the time spent waiting for the lock plus the copy, per call.
void BM_ReaderLockWait(benchmark::State& state) {
    const size_t n = 960;
    StreamHandle* handle = open_idle_stream();
    std::vector<double> waits;
    waits.reserve(1 << 20);
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            std::vector<float> src(n, 0.5f);
            while (!stop.load(std::memory_order_relaxed)) {
                if (ka_queued(handle) < kBound) ka_write(handle, src.data(), n);
            }
        });
        std::vector<float> dst(n);
        for (int i = 0; i < 200000; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const intptr_t k = ka_read(handle, dst.data(), n);
            const auto took = std::chrono::steady_clock::now() - start;
            benchmark::DoNotOptimize(k);
            waits.push_back(std::chrono::duration<double, std::nano>(took).count());
        }
        stop = true;
        writer.join();
    }
    ka_close(handle);
    report_waits(state, waits);
    state.counters["p99_ns"] = percentile(waits, 0.99);
}
BENCHMARK(BM_ReaderLockWait)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The same measure at the rates of real use: a capture worker appending 480
// samples every 10 ms and a host polling with ka_read every 200 µs.
void BM_ReaderLockWaitAudioRate(benchmark::State& state) {
    StreamHandle* handle = open_idle_stream();
    std::vector<double> waits;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::thread writer([&] {
            std::vector<float> src(480, 0.5f);
            auto next = std::chrono::steady_clock::now();
            while (!stop.load()) {
                ka_write(handle, src.data(), src.size());
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
            }
        });
        std::vector<float> dst(960);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(ka_read(handle, dst.data(), dst.size()));
            waits.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        stop = true;
        writer.join();
    }
    ka_close(handle);
    report_waits(state, waits);
    state.counters["calls"] = static_cast<double>(waits.size());
}
BENCHMARK(BM_ReaderLockWaitAudioRate)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
