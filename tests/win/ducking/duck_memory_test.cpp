// ka_duck when memory runs out, and a ducking worker that meets a fault: the
// host gets null or an error text, "falha interna no áudio", never the end
// of its process. This program replaces the global allocation functions, so
// a test can refuse the allocations of one thread, or of every other thread.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "duck_world.h"
#include "fixtures/replaced_allocation.h"
#include "exports/kelo_audio.h"
#include "errors/last_error.h"

namespace {

// Allocations on this thread before the one refused; -1: none refused.
thread_local int allowed_before_refusal = -1;
// Refuses every allocation on threads other than the test's own.
std::atomic<bool> refuse_other_threads{false};
std::atomic<DWORD> test_thread{0};
std::atomic<int> refused{0};

}  // namespace

void* test_allocate(std::size_t size) {
    if (allowed_before_refusal == 0) {
        allowed_before_refusal = -1;
        ++refused;
        return nullptr;
    }
    if (allowed_before_refusal > 0) --allowed_before_refusal;
    if (refuse_other_threads.load() && GetCurrentThreadId() != test_thread.load()) {
        ++refused;
        return nullptr;
    }
    return std::malloc(size == 0 ? 1 : size);
}

namespace {

class DuckWithoutMemory : public ::testing::Test {
protected:
    void SetUp() override {
        test_thread = GetCurrentThreadId();
        folder = scratch_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        path = folder + "\\state.json";
    }
    void TearDown() override { remove_tree(folder); }
    std::string folder, path;
};

// Each allocation of ka_duck refused in turn, the thread's own creation
// among them: every one gives null with the internal-fault text, until the
// call needs no more than it got and ducks.
TEST_F(DuckWithoutMemory, EachRefusedAllocationGivesNullWithTheInternalFault) {
    int nulls = 0;
    bool ducked = false;
    for (int allowed = 0; allowed < 500 && !ducked; ++allowed) {
        SCOPED_TRACE(allowed);
        set_last_error("before");
        refused = 0;
        allowed_before_refusal = allowed;
        DuckHandle* handle = ka_duck(0, 0.2f, path.c_str());
        const bool was_refused = refused.load() > 0;
        allowed_before_refusal = -1;
        if (handle == nullptr) {
            ++nulls;
            EXPECT_TRUE(was_refused);
            EXPECT_EQ(last_error_text(), "falha interna no áudio");
        } else {
            ka_unduck(handle);
            ducked = !was_refused;
        }
    }
    EXPECT_TRUE(ducked) << "ka_duck never got through";
    EXPECT_GT(nulls, 0);
}

// A worker whose every allocation fails ends its passes and says so in
// LastError; ka_unduck still joins it.
TEST_F(DuckWithoutMemory, AFaultInTheWorkerIsStoredInLastError) {
    set_last_error("before");
    refused = 0;
    refuse_other_threads = true;
    DuckHandle* handle = ka_duck(0, 0.2f, path.c_str());
    ASSERT_NE(handle, nullptr);
    const bool faulted = eventually([] { return refused.load() > 0; });
    Sleep(200);  // the worker's stop sequence after the fault
    refuse_other_threads = false;
    ka_unduck(handle);
    EXPECT_TRUE(faulted);
    EXPECT_EQ(last_error_text(), "falha interna no áudio");
}

}  // namespace
