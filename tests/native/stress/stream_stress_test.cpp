// Several threads on one stream handle at once while its worker moves
// sequence-numbered samples: nothing lost, nothing duplicated, order kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "exports/kelo_audio.h"
#include "errors/last_error.h"
#include "stress_workers.h"

namespace {

using namespace stress;

// Runs readers, writers, clears and error calls against one handle from several threads, and uses
// sample values as sequence numbers to prove what happened to them. The parameterised suites run
// at the two paces below: the producer or consumer worker moves the samples, the test threads
// collect or write them, and the totals are checked after the handle is closed. Polling threads
// run until an atomic flag or counter tells them to end, so the threads that do the counted work
// must finish first. The remaining tests cover a worker that fails, clears amid traffic, and the
// error slot alone.
struct Pace {
    const char* name;
    size_t block;
    std::chrono::microseconds period;
};

// Audio rate, and a worker that never sleeps so that the threads meet on the
// queue lock as often as possible.
const Pace kPaces[] = {{"audio_rate", 480, 10ms}, {"flat_out", 37, 0us}};

class CaptureSide : public testing::TestWithParam<Pace> {};

TEST_P(CaptureSide, ConcurrentReadersTogetherGetEverySampleOnce) {
    const Pace pace = GetParam();
    // At audio rate 96000 samples in blocks of 480 make 200 turns of 10 ms. The larger total of
    // 2,000,000 stays below 2^24, so a float still holds every sequence number exactly.
    const size_t total = pace.period.count() ? 96000 : 2000000;  // 2 s at audio rate
    StreamHandle* handle = open_stream(producer(total, pace.block, pace.period));
    ASSERT_NE(handle, nullptr);

    constexpr int kReaders = 3;
    std::atomic<size_t> taken{0};
    std::atomic<bool> done{false};
    // Sized before the threads start, and reader r appends to blocks[r] alone, so no lock is
    // needed.
    std::vector<std::vector<std::vector<float>>> blocks(kReaders);  // per reader, per call
    std::vector<std::thread> threads;
    for (int r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            std::mt19937 random(r);
            std::vector<float> buffer(2000);
            // The shared count ends the loop for all readers, whichever of them took the last
            // sample. A lost sample would keep it below total and the test would never finish.
            while (taken.load() < total) {
                // The range includes 0, so a read that asks for nothing is tried too and must
                // return 0.
                const size_t max = std::uniform_int_distribution<size_t>(0, buffer.size())(random);
                const intptr_t n = ka_read(handle, buffer.data(), max);
                ASSERT_GE(n, 0);
                ASSERT_LE(static_cast<size_t>(n), max);
                if (n > 0) {
                    blocks[r].emplace_back(buffer.begin(), buffer.begin() + n);
                    taken += static_cast<size_t>(n);
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    // Calls that must not disturb the samples: counting and the error slot.
    threads.emplace_back([&] {
        while (!done.load()) {
            EXPECT_LE(ka_queued(handle), total);
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        while (!done.load()) {
            ka_free(ka_error());
            std::this_thread::yield();
        }
    });
    // Readers come first in the vector and are joined first; the two polling threads loop until
    // done is set, so joining them earlier would hang.
    for (int r = 0; r < kReaders; ++r) threads[r].join();
    done = true;
    for (size_t t = kReaders; t < threads.size(); ++t) threads[t].join();
    EXPECT_EQ(ka_queued(handle), 0u);
    ka_close(handle);

    std::vector<float> all;
    for (const auto& reader : blocks) {
        // Samples are numbered from 0, so -1 lets a first block that starts with sample 0 pass.
        float last = -1;
        for (const auto& block : reader) {
            // One call gets a run of consecutive samples, later than its previous call's.
            EXPECT_GT(block.front(), last);
            for (size_t i = 1; i < block.size(); ++i) ASSERT_EQ(block[i], block[i - 1] + 1);
            last = block.back();
            all.insert(all.end(), block.begin(), block.end());
        }
    }
    // After sorting, sample i must sit at index i: a lost or doubled sample would shift the ones
    // behind it.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), total);
    for (size_t i = 0; i < total; ++i) ASSERT_EQ(all[i], static_cast<float>(i)) << "sample " << i;
}

class RenderSide : public testing::TestWithParam<Pace> {};

TEST_P(RenderSide, ConcurrentWritersAreEachPlayedInOrderWithoutLoss) {
    const Pace pace = GetParam();
    constexpr int kWriters = 3;
    const size_t per_writer = pace.period.count() ? 24000 : 1000000;
    // The + 1 keeps writer 0 from sending a 0, which the consumer would skip as silence. The
    // highest value, 2 * 4,000,000 + 1,000,000 = 9,000,000, is below 2^24 and so exact in a float.
    constexpr float kWriterBase = 4'000'000;  // writer w numbers its samples w * base + k + 1
    auto played = std::make_shared<std::vector<float>>();
    StreamHandle* handle = open_stream(consumer(pace.block, pace.period, played));
    ASSERT_NE(handle, nullptr);

    std::atomic<int> writing{kWriters};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            std::mt19937 random(100 + w);
            std::vector<float> block;
            for (size_t k = 0; k < per_writer;) {
                // The draw may be 0, which tries an empty write; the minimum trims the last block
                // so that a writer sends exactly per_writer samples.
                const size_t n = std::min<size_t>(std::uniform_int_distribution<size_t>(0, 700)(random), per_writer - k);
                block.resize(n);
                for (size_t i = 0; i < n; ++i) block[i] = w * kWriterBase + static_cast<float>(k + i + 1);
                ASSERT_EQ(ka_write(handle, block.data(), n), 0);
                k += n;
                if (pace.period.count()) std::this_thread::sleep_for(2ms);
            }
            --writing;
        });
    }
    // This thread ends when the last writer has counted itself out, so it can be joined in the
    // same loop as the writers.
    threads.emplace_back([&] {
        while (writing.load() > 0) {
            EXPECT_LE(ka_queued(handle), kWriters * per_writer);
            std::this_thread::yield();
        }
    });
    for (auto& thread : threads) thread.join();
    // Everything written is played before the stream stops; a turn that has
    // taken samples records them before it looks at the stop flag again.
    while (ka_queued(handle) > 0) std::this_thread::sleep_for(1ms);
    // The worker appends to played without a lock, so the vector may be read only after the close
    // has ended the worker.
    ka_close(handle);

    std::vector<size_t> next(kWriters, 1);
    for (float sample : *played) {
        // Dividing by the base and cutting off the fraction gives the writer back: 8,000,005 /
        // 4,000,000 is just over 2, so writer 2, whose count at that point must be 5.
        const int w = static_cast<int>(sample / kWriterBase);
        ASSERT_GE(w, 0);
        ASSERT_LT(w, kWriters);
        ASSERT_EQ(sample, w * kWriterBase + static_cast<float>(next[w])) << "writer " << w;
        ++next[w];
    }
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w] - 1, per_writer) << "writer " << w;
}

// The lambda puts the pace's name into the test name in place of an index; gtest accepts only
// letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Paces, CaptureSide, testing::ValuesIn(kPaces),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Paces, RenderSide, testing::ValuesIn(kPaces),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FailingStream, EveryCallAfterTheFirstFailureFailsWithTheWorkerText) {
    const std::string text = "dispositivo removido: Windows returned an error: 0x88890004";
    set_last_error("");
    // The worker sends 100 blocks of 480 at one per millisecond and then fails, so the threads
    // make good calls for about a tenth of a second first.
    StreamHandle* handle = open_stream(producer(48000, 480, 1ms, text));
    ASSERT_NE(handle, nullptr);
    constexpr int kThreads = 4;
    std::atomic<int> failed_threads{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<float> buffer(512);
            bool failed = false;
            int calls_after_failure = 0;
            while (calls_after_failure < 200) {
                const bool reads = (t % 2) == 0;
                // The odd threads write zero samples: the call still reports the failure but adds
                // nothing to the queue.
                const intptr_t n = reads ? ka_read(handle, buffer.data(), buffer.size())
                                         : ka_write(handle, buffer.data(), 0);
                if (failed) {
                    ASSERT_EQ(n, -1) << "a failed stream came back";
                    ++calls_after_failure;
                } else if (n == -1) {
                    // Set before the text is checked, so the very call that first returned -1 must
                    // already find the worker's text.
                    failed = true;
                    ++failed_threads;
                }
                // Another thread may have met the failure first.
                const std::string seen = take_error();
                ASSERT_TRUE(seen == text || (!failed && seen.empty())) << seen;
                ka_queued(handle);
                std::this_thread::yield();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed_threads.load(), kThreads);
    ka_clear(handle);
    EXPECT_LE(ka_queued(handle), SampleQueue::kFadeLength);
    ka_close(handle);
}

TEST(ClearingStream, ClearsAmidWritesAndReadsOnlyEverFadeSamples) {
    // With a total of 0 the worker appends nothing, so what is read comes from the two writers or
    // from a clear's fade.
    StreamHandle* handle = open_stream(producer(0, 1, 10ms));
    ASSERT_NE(handle, nullptr);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            const std::vector<float> ones(500, 1.0f);
            for (int i = 0; i < 4000; ++i) ASSERT_EQ(ka_write(handle, ones.data(), ones.size()), 0);
        });
    }
    threads.emplace_back([&] {
        while (!done.load()) {
            ka_clear(handle);
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        std::vector<float> buffer(1000);
        while (!done.load()) {
            const intptr_t n = ka_read(handle, buffer.data(), buffer.size());
            ASSERT_GE(n, 0);
            for (intptr_t i = 0; i < n; ++i) {
                // The writers send only 1.0, so anything outside 0 to 1 would mean a fade that
                // overshoots or is added on top of samples.
                ASSERT_GE(buffer[i], 0.0f);
                ASSERT_LE(buffer[i], 1.0f);
            }
        }
    });
    threads[0].join();
    threads[1].join();
    done = true;
    threads[2].join();
    threads[3].join();
    ka_clear(handle);
    EXPECT_LE(ka_queued(handle), SampleQueue::kFadeLength);
    ka_close(handle);
}

TEST(LastErrorStorm, ReadersSeeOnlyWholeTexts) {
    // The texts differ in length and content, so a mixture of two of them would match none.
    const std::vector<std::string> texts = {"abrir captura: Windows returned an error: 0x80070490",
                                            "o dispositivo de áudio não respondeu", std::string(3000, 'x')};
    set_last_error("");  // earlier tests leave their texts behind
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (size_t w = 0; w < texts.size(); ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < 20000; ++i) set_last_error(texts[w]);
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (!done.load()) {
                const std::string seen = take_error();
                ASSERT_TRUE(seen.empty() || std::find(texts.begin(), texts.end(), seen) != texts.end()) << seen;
            }
        });
    }
    for (size_t w = 0; w < texts.size(); ++w) threads[w].join();
    done = true;
    for (size_t r = texts.size(); r < threads.size(); ++r) threads[r].join();
}

}  // namespace
