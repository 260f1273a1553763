// Once a worker thread exists, open_stream must not need memory: an exception
// there would destroy a joinable std::thread and end the process instead of
// reporting a failure. This program replaces the global allocation functions,
// so a test can make every allocation on the opening thread fail from the
// moment the worker thread has been created.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/eventually.h"
#include "fixtures/taken_error.h"
#include "fixtures/replaced_allocation.h"
#include "exports/export_guard.h"
#include "exports/kelo_audio.h"
#include "errors/last_error.h"
#include "streams/startup.h"

namespace {

thread_local bool refuse_allocations = false;
// Refuses only this many more allocations on this thread.
thread_local int refusals_left = 0;
std::atomic<int> refused{0};

}  // namespace

void* test_allocate(std::size_t size) {
    if (refuse_allocations || refusals_left > 0) {
        if (refusals_left > 0) --refusals_left;
        ++refused;
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

namespace {

using namespace std::chrono_literals;

// Each way a start can end, with every allocation on the opening thread
// refused from the creation of the worker thread on: the outcome is the
// same as with memory to spare, and nothing was even asked for.
TEST(OpenStreamWithoutMemory, EveryOutcomeAfterTheWorkerStartsNeedsNoMemory) {
    struct Case {
        const char* what;
        StreamWorkerBody body;
        std::chrono::milliseconds startup_wait;
        bool opened;
        std::string error;  // LastError afterwards
    };
    const auto ready = [](WorkerContext& context) -> Result<void> {
        context.report_ready();
        while (!context.shared.stop_requested()) std::this_thread::sleep_for(1ms);
        return {};
    };
    const auto fails = [](WorkerContext&) -> Result<void> {
        return failure("iniciar captura: Windows returned an error: 0x88890008");
    };
    const auto late = [](WorkerContext& context) -> Result<void> {
        for (int i = 0; i < 2000 && !context.shared.stop_requested(); ++i) std::this_thread::sleep_for(1ms);
        context.report_ready();
        return {};
    };
    const auto faults = [](WorkerContext&) -> Result<void> { throw std::runtime_error("fault"); };
    const Case cases[] = {
        {"ready", ready, 8000ms, true, "before"},
        {"failed", fails, 8000ms, false, "iniciar captura: Windows returned an error: 0x88890008"},
        {"timed out", late, 50ms, false, "o dispositivo de áudio não respondeu"},
        {"worker gone", faults, 8000ms, false, "o dispositivo de áudio não respondeu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenOptions options;
        options.startup_wait = c.startup_wait;
        options.start_thread = [](std::function<void()> body) {
            std::thread worker(std::move(body));
            refuse_allocations = true;
            return worker;
        };
        set_last_error("before");
        refused = 0;
        const auto start = std::chrono::steady_clock::now();
        StreamHandle* handle =
            guarded_export<StreamHandle*>(nullptr, [&] { return open_stream(c.body, options); });
        const auto waited = std::chrono::steady_clock::now() - start;
        refuse_allocations = false;
        EXPECT_EQ(refused.load(), 0) << "allocations asked for after the worker started";
        EXPECT_EQ(handle != nullptr, c.opened);
        EXPECT_EQ(take_error(), c.error);
        // A worker that failed or is gone is known at once: the opener does
        // not wait out the 8 s meant for a worker still setting up.
        if (c.startup_wait == 8000ms) {
            EXPECT_LT(waited, 2s) << "the opener waited out the start-up wait";
        }
        ka_close(handle);
        EXPECT_TRUE(eventually([] { return join_ended_and_count_parked_workers() == 0; }, 3000ms));
    }
}

// The replacement itself works: a refused allocation is a bad_alloc that the
// exports' guard turns into "falha interna no áudio".
TEST(OpenStreamWithoutMemory, ARefusedAllocationIsAnInternalFault) {
    // Refuses allocations on this thread for its lifetime; it ends while the
    // exception unwinds, before the guard stores its text.
    struct Refusal {
        Refusal() { refuse_allocations = true; }
        ~Refusal() { refuse_allocations = false; }
    };
    set_last_error("before");
    refused = 0;
    StreamHandle* handle = guarded_export<StreamHandle*>(nullptr, [&] {
        Refusal refusal;
        return open_stream([](WorkerContext&) -> Result<void> { return {}; });
    });
    EXPECT_EQ(handle, nullptr);
    EXPECT_GT(refused.load(), 0);
    EXPECT_EQ(take_error(), "falha interna no áudio");
}

// The queue calls that need memory (a queue that grows, the copy of a failed
// stream's text) report a refusal as the internal fault and go on working.
TEST(QueueCallsWithoutMemory, ARefusedAllocationIsAnInternalFaultNotTheEnd) {
    struct Case {
        const char* what;
        bool failed_stream;
        std::function<intptr_t(StreamHandle*)> call;
    };
    const std::vector<float> samples(100000, 0.25f);  // beyond the queue's first capacity
    const Case cases[] = {
        {"ka_write that grows the queue", false,
         [&](StreamHandle* h) { return intptr_t{ka_write(h, samples.data(), samples.size())}; }},
        {"ka_read on a failed stream", true,
         [](StreamHandle* h) { float b[8]; return ka_read(h, b, 8); }},
        {"ka_write on a failed stream", true,
         [&](StreamHandle* h) { return intptr_t{ka_write(h, samples.data(), 8)}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StreamHandle* handle = open_stream([](WorkerContext& context) -> Result<void> {
            context.report_ready();
            while (!context.shared.stop_requested()) std::this_thread::sleep_for(1ms);
            return {};
        });
        ASSERT_NE(handle, nullptr);
        if (c.failed_stream) {
            stream_shared(handle)->store_error(
                "dispositivo removido: Windows returned an error: 0x88890004 and a text too long to fit in place");
        }
        set_last_error("before");
        refused = 0;
        refusals_left = 1;
        const intptr_t result = c.call(handle);
        refusals_left = 0;
        EXPECT_EQ(refused.load(), 1);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(take_error(), "falha interna no áudio");
        if (!c.failed_stream) {
            EXPECT_EQ(c.call(handle), 0) << "the stream works again once memory is there";
            EXPECT_EQ(ka_queued(handle), samples.size());
        }
        ka_close(handle);
    }
}

}  // namespace
