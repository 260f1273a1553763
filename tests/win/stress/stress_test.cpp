// Real render (and, where the build has it, capture) streams of the DLL used
// from several threads at once, and storms of opens and closes and of duck
// and unduck. Every call returns, the queues keep their bounds, and the
// process ends with as many threads as it started with.
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "endpoint_helpers.h"
#include "fixtures/library_loader.h"

namespace {

using namespace std::chrono_literals;

int thread_count() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == GetCurrentProcessId();
    }
    CloseHandle(snapshot);
    return count;
}

// Wine starts and ends helper threads of its own (audio, COM) as it likes,
// so a couple more than at the start are allowed; a stream or ducking worker
// left behind per open would show as dozens.
constexpr int kWineThreadSlack = 2;

// Threads may linger a moment after the last call.
int settled_thread_count(int expected) {
    int count = thread_count();
    for (int i = 0; i < 150 && count > expected; ++i) {
        std::this_thread::sleep_for(20ms);
        count = thread_count();
    }
    return count;
}

class Stress : public testing::Test {
protected:
    void SetUp() override {
        audio = load_kelo_audio();
        ASSERT_NE(audio.module, nullptr);
        ASSERT_NE(audio.open_render, nullptr);
        // One stream first, so that Wine's audio threads exist before counting.
        audio.close(audio.open_render(""));
        threads_at_start = settled_thread_count(0);
    }
    void TearDown() override {
        EXPECT_LE(settled_thread_count(threads_at_start), threads_at_start + kWineThreadSlack);
    }

    KeloAudio audio;
    int threads_at_start = 0;
};

TEST_F(Stress, RenderStreamWithWritersCountersAndClears) {
    StreamHandle* handle = audio.open_render("");
    ASSERT_NE(handle, nullptr) << audio.error_text();
    constexpr int kWriters = 3;
    constexpr size_t kBlock = 480;
    constexpr int kBlocks = 100;  // 3 x 100 x 10 ms: one second of sound
    // A writer that fails stops every writer, and each one counts itself out
    // however it ends, so the watcher never waits for a writer that is gone.
    std::atomic<int> writing{kWriters};
    std::atomic<bool> write_failed{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
            const std::vector<float> block(kBlock, 0.01f);
            for (int b = 0; b < kBlocks && !write_failed; ++b) {
                if (audio.write(handle, block.data(), block.size()) != 0) {
                    ADD_FAILURE() << "write " << b << " failed: " << audio.error_text();
                    write_failed = true;
                }
                std::this_thread::sleep_for(3ms);
            }
            --writing;
        });
    }
    threads.emplace_back([&] {
        while (writing.load() > 0) {
            EXPECT_LE(audio.queued(handle), kWriters * kBlocks * kBlock);
            audio.free(audio.error());
        }
    });
    for (auto& thread : threads) thread.join();
    if (write_failed) {
        audio.close(handle);
        return;
    }
    // The device plays the rest; nobody clears, so it drains to nothing.
    for (int i = 0; i < 400 && audio.queued(handle) > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(audio.queued(handle), 0u);

    // Clears amid writes: the queue never holds more than what was written since.
    // The writes are judged once the clearer has been joined.
    std::atomic<bool> done{false};
    std::thread clearer([&] {
        while (!done.load()) {
            audio.clear(handle);
            std::this_thread::sleep_for(1ms);
        }
    });
    const std::vector<float> block(kBlock, 0.01f);
    int failed_write = -1;
    for (int b = 0; b < 200 && failed_write < 0; ++b) {
        if (audio.write(handle, block.data(), block.size()) != 0) failed_write = b;
    }
    done = true;
    clearer.join();
    EXPECT_EQ(failed_write, -1) << audio.error_text();
    audio.clear(handle);
    EXPECT_LE(audio.queued(handle), 384u);
    audio.close(handle);
}

// Blocks from several writers through a real render stream, recorded from
// the sink's monitor: every block arrives once, whole and in its own order.
// Each sample carries a code k / 32768 with k from -16383 to 16383 (0 is the
// silence between blocks), which the 16-bit null sink keeps exactly.
TEST_F(Stress, ConcurrentWritersReachTheSinkWholeAndOnce) {
    const auto sink = render_test::find_by_name(audio, true, "KeloSinkB");
    const auto monitor_id = render_test::find_by_name(audio, false, "Monitor of KeloSinkB");
    ASSERT_TRUE(sink && monitor_id) << "the private server's endpoints are missing";
    constexpr int kBlock = 480;
    constexpr int kBlocks = 68;  // 32640 codes
    const auto code_of = [](int block, int i) {
        const int n = block * kBlock + i;  // 0 .. 32639
        return n < 16383 ? n + 1 : -(n - 16383 + 1);
    };
    render_test::MonitorRecorder monitor(audio, monitor_id->id);
    ASSERT_TRUE(monitor.ok()) << monitor.error();
    StreamHandle* handle = audio.open_render(sink->id.c_str());
    ASSERT_NE(handle, nullptr) << audio.error_text();
    std::this_thread::sleep_for(200ms);  // past what Wine drops at a stream's start

    std::atomic<int> next_block{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&] {
            std::vector<float> block(kBlock);
            for (int b; (b = next_block++) < kBlocks;) {
                for (int i = 0; i < kBlock; ++i) block[i] = static_cast<float>(code_of(b, i)) / 32768.0f;
                ASSERT_EQ(audio.write(handle, block.data(), block.size()), 0) << audio.error_text();
                std::this_thread::sleep_for(std::chrono::milliseconds(b % 7));
            }
        });
    }
    for (auto& writer : writers) writer.join();
    for (int i = 0; i < 300 && audio.queued(handle) > 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);  // the monitor's latency
    audio.close(handle);
    monitor.stop();

    // Where each code was recorded.
    const std::vector<float> recorded = monitor.samples();
    std::vector<long> position(2 * 16384, -1);
    int strangers = 0, repeats = 0;
    for (size_t at = 0; at < recorded.size(); ++at) {
        const long code = std::lround(recorded[at] * 32768.0f);
        if (code == 0) continue;
        if (code < -16383 || code > 16383) {
            ++strangers;
            continue;
        }
        long& slot = position[code + 16384];
        if (slot >= 0) ++repeats;
        slot = static_cast<long>(at);
    }
    EXPECT_EQ(strangers, 0);
    EXPECT_EQ(repeats, 0) << "a sample was played twice";
    for (int b = 0; b < kBlocks; ++b) {
        const long first = position[code_of(b, 0) + 16384];
        ASSERT_GE(first, 0) << "block " << b << " never played";
        for (int i = 1; i < kBlock; ++i) {
            ASSERT_EQ(position[code_of(b, i) + 16384], first + i) << "block " << b << " broken at sample " << i;
        }
    }
}

// The same coded blocks played by one writer and taken from the monitor's
// capture stream by three readers at once: together they get every sample
// exactly once, and each reader gets its share of a block in order.
TEST_F(Stress, ConcurrentReadersOfARealCaptureStreamShareEverySampleOnce) {
    const auto sink = render_test::find_by_name(audio, true, "KeloSinkB");
    const auto monitor_id = render_test::find_by_name(audio, false, "Monitor of KeloSinkB");
    ASSERT_TRUE(sink && monitor_id) << "the private server's endpoints are missing";
    constexpr int kCodes = 32766;
    const auto code_of = [](int n) { return n < 16383 ? n + 1 : -(n - 16383 + 1); };  // n: 0 .. kCodes-1
    StreamHandle* capture = audio.open_capture(monitor_id->id.c_str(), 0);
    ASSERT_NE(capture, nullptr) << audio.error_text();
    StreamHandle* render = audio.open_render(sink->id.c_str());
    ASSERT_NE(render, nullptr) << audio.error_text();

    std::atomic<bool> done{false};
    std::vector<std::vector<long>> taken(3);
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            std::vector<float> buffer(700);
            while (!done.load()) {
                const intptr_t n = audio.read(capture, buffer.data(), buffer.size());
                ASSERT_GE(n, 0) << audio.error_text();
                for (intptr_t i = 0; i < n; ++i) {
                    const long code = std::lround(buffer[i] * 32768.0f);
                    if (code != 0) taken[r].push_back(code);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1 + r * 2));
            }
        });
    }
    std::vector<float> all(kCodes);
    for (int n = 0; n < kCodes; ++n) all[n] = static_cast<float>(code_of(n)) / 32768.0f;
    // Wine drops the first 2-4 ms a fresh render stream plays (the same Windows
    // calls made directly lose as many), so the codes follow some silence.
    std::this_thread::sleep_for(300ms);
    // Not ASSERT: the readers are still running.
    EXPECT_EQ(audio.write(render, all.data(), all.size()), 0) << audio.error_text();
    for (int i = 0; i < 300 && audio.queued(render) > 0; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(400ms);  // the monitor's latency
    done = true;
    for (auto& reader : readers) reader.join();
    audio.close(render);
    audio.close(capture);

    // Stream position of a code: its n.
    const auto n_of = [](long code) { return code > 0 ? code - 1 : 16383 - code - 1; };
    std::vector<int> seen(kCodes, 0);
    for (const auto& reader : taken) {
        long last = -1;
        for (long code : reader) {
            ASSERT_TRUE(code >= -16383 && code <= 16383) << "not a code: " << code;
            const long n = n_of(code);
            ASSERT_GT(n, last) << "a reader got samples out of order";
            last = n;
            ++seen[n];
        }
    }
    const size_t total = taken[0].size() + taken[1].size() + taken[2].size();
    for (int n = 0; n < kCodes; ++n) {
        ASSERT_EQ(seen[n], 1) << "sample " << n << " read " << seen[n] << " times; " << total << " codes read";
    }
}

TEST_F(Stress, CaptureStreamWithConcurrentReadersStaysUnderItsCap) {
    ASSERT_NE(audio.open_capture, nullptr) << "kelo_audio.dll exports no ka_open_capture";
    StreamHandle* handle = audio.open_capture("", 0);
    ASSERT_NE(handle, nullptr) << audio.error_text();
    std::atomic<bool> done{false};
    std::atomic<size_t> read{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 3; ++r) {
        threads.emplace_back([&] {
            std::vector<float> buffer(960);
            while (!done.load()) {
                const intptr_t n = audio.read(handle, buffer.data(), buffer.size());
                ASSERT_GE(n, 0) << audio.error_text();
                read += static_cast<size_t>(n);
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    threads.emplace_back([&] {
        while (!done.load()) {
            EXPECT_LE(audio.queued(handle), 480000u);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(1500ms);
    done = true;
    for (auto& thread : threads) thread.join();
    EXPECT_GT(read.load(), 0u);  // the stream moves: capture delivers samples or silence
    audio.close(handle);
}

TEST_F(Stress, OpenCloseStormFromSeveralThreads) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            std::vector<float> block(480, 0.0f);
            for (int round = 0; round < kRounds; ++round) {
                const bool capture = audio.open_capture && random() % 2;
                StreamHandle* handle = capture ? audio.open_capture("", 0) : audio.open_render("");
                ASSERT_NE(handle, nullptr) << audio.error_text();
                ++opened;
                const int calls = static_cast<int>(random() % 4);
                for (int c = 0; c < calls; ++c) {
                    if (capture) {
                        ASSERT_GE(audio.read(handle, block.data(), block.size()), 0);
                    } else {
                        ASSERT_EQ(audio.write(handle, block.data(), block.size()), 0);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 15));
                }
                audio.close(handle);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(opened.load(), kThreads * kRounds);
}

TEST_F(Stress, DuckUnduckStorm) {
    ASSERT_NE(audio.duck, nullptr) << "kelo_audio.dll exports no ka_duck";
    ASSERT_NE(audio.unduck, nullptr) << "kelo_audio.dll exports no ka_unduck";
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "kelo-stress-duck";
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            const std::string path = (folder / ("state" + std::to_string(t) + ".json")).string();
            for (int round = 0; round < 20; ++round) {
                DuckHandle* handle = audio.duck(GetCurrentProcessId(), 0.2f, path.c_str());
                ASSERT_NE(handle, nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 * 7));
                audio.unduck(handle);
                EXPECT_FALSE(std::filesystem::exists(path)) << "unduck left the state file";
            }
        });
    }
    for (auto& thread : threads) thread.join();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
