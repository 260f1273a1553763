// Handle count and private bytes over many cycles of the real exports. The
// first part of a run fills allocator pools and Wine's caches; the usage
// after it is the baseline, and the end must stay within a small tolerance
// of it. The figures are printed for the record.
#include <gtest/gtest.h>
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/library_loader.h"

namespace {

struct Usage {
    DWORD handles = 0;
    SIZE_T private_bytes = 0;
};

// Wine 8 answers GetProcessHandleCount with 0; there the open handles are
// counted one by one instead.
DWORD handle_count() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return count;
    DWORD flags;
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

// Wine leaves PrivateUsage at 0 but fills PagefileUsage, which Windows
// defines as the same commit charge.
SIZE_T private_bytes() {
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof counters);
    return counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage;
}

Usage current_usage() { return {handle_count(), private_bytes()}; }

// Cycles may be scaled down by KELO_LEAK_SCALE (a divisor) on slow machines.
int scaled(int cycles) {
    const char* scale = std::getenv("KELO_LEAK_SCALE");
    const int divisor = scale ? std::max(1, std::atoi(scale)) : 1;
    return std::max(10, cycles / divisor);
}

constexpr DWORD kHandleTolerance = 8;
// Wine 8 itself keeps about 200 bytes per audio client opened and released
// (the same Windows calls made directly grow alike), some 200 KiB over 1000
// streams; a leaked sample queue alone would be 192 KiB per stream.
constexpr SIZE_T kPrivateTolerance = 4 << 20;  // 4 MiB

// Runs cycles of one, the first fifth as warm-up, and checks the rest stays flat.
void expect_flat(const char* what, int cycles, const std::function<void(int)>& one) {
    const int warm_up = cycles / 5;
    for (int i = 0; i < warm_up; ++i) one(i);
    const Usage start = current_usage();
    Usage peak = start;
    for (int i = warm_up; i < cycles; ++i) {
        one(i);
        if ((i - warm_up) % std::max(1, cycles / 10) == 0) {
            const Usage now = current_usage();
            peak.handles = std::max(peak.handles, now.handles);
            peak.private_bytes = std::max(peak.private_bytes, now.private_bytes);
        }
    }
    const Usage end = current_usage();
    std::printf("%s: %d cycles; handles %lu -> %lu (peak %lu); private bytes %zu -> %zu (peak %zu)\n", what, cycles,
                start.handles, end.handles, peak.handles, start.private_bytes, end.private_bytes, peak.private_bytes);
    EXPECT_LE(end.handles, start.handles + kHandleTolerance) << what;
    EXPECT_LE(end.private_bytes, start.private_bytes + kPrivateTolerance) << what;
}

class Leaks : public testing::Test {
protected:
    void SetUp() override {
        audio = load_kelo_audio();
        ASSERT_NE(audio.module, nullptr);
    }
    // Unloaded again, so that each test starts with the DLL as a host finds it.
    void TearDown() override {
        if (audio.module) FreeLibrary(audio.module);
    }
    KeloAudio audio;
};

// What each load and unload of the DLL may keep: the process-wide objects of
// the C and C++ runtimes linked into it (winpthreads', libstdc++'s), which
// their copy in the DLL never gives back; 4 handles and about 75 KiB were
// measured with one stream per load. The README asks hosts to load the DLL
// once; a worker or thread handle left behind by a stream would add to this
// at every cycle.
constexpr DWORD kHandlesPerLoad = 6;
constexpr SIZE_T kPrivateBytesPerLoad = 128 << 10;

// A host that loads the DLL, opens and closes one stream and unloads it,
// again and again: the DLL really unloads each time (nothing pins it when no
// worker is parked), and what stays behind is bounded per cycle.
TEST(DllCycles, LoadOpenCloseUnload) {
    ASSERT_EQ(GetModuleHandleW(L"kelo_audio.dll"), nullptr) << "loaded before the cycles began";
    const int cycles = scaled(101);
    const int warm_up = cycles / 5;
    Usage start;
    for (int i = 0; i < cycles; ++i) {
        if (i == warm_up) start = current_usage();
        KeloAudio audio = load_kelo_audio();
        ASSERT_NE(audio.module, nullptr);
        ASSERT_NE(audio.open_render, nullptr);
        ASSERT_NE(audio.open_capture, nullptr);
        StreamHandle* handle = i % 2 ? audio.open_render("") : audio.open_capture("", 0);
        ASSERT_NE(handle, nullptr) << audio.error_text();
        audio.close(handle);
        FreeLibrary(audio.module);
        ASSERT_EQ(GetModuleHandleW(L"kelo_audio.dll"), nullptr) << "the DLL stayed loaded after cycle " << i;
    }
    const Usage end = current_usage();
    const int measured = cycles - warm_up;
    std::printf("load/open/close/unload: %d cycles; handles %lu -> %lu (%.2f a cycle); private bytes %zu -> %zu "
                "(%.1f KiB a cycle)\n",
                measured, start.handles, end.handles, double(end.handles - start.handles) / measured,
                start.private_bytes, end.private_bytes,
                double(end.private_bytes - start.private_bytes) / measured / 1024);
    EXPECT_LE(end.handles, start.handles + kHandlesPerLoad * measured);
    EXPECT_LE(end.private_bytes, start.private_bytes + kPrivateBytesPerLoad * measured);
}

TEST_F(Leaks, RenderStreamOpenCloseCycles) {
    ASSERT_NE(audio.open_render, nullptr) << "kelo_audio.dll exports no ka_open_render";
    std::vector<float> block(960, 0.0f);
    expect_flat("render open/close", scaled(1000), [&](int i) {
        StreamHandle* handle = audio.open_render("");
        ASSERT_NE(handle, nullptr) << audio.error_text();
        if (i % 2) {
            ASSERT_EQ(audio.write(handle, block.data(), block.size()), 0);
        }
        audio.close(handle);
    });
}

TEST_F(Leaks, CaptureStreamOpenCloseCycles) {
    ASSERT_NE(audio.open_capture, nullptr) << "kelo_audio.dll exports no ka_open_capture";
    std::vector<float> block(960);
    expect_flat("capture open/close", scaled(1000), [&](int i) {
        StreamHandle* handle = audio.open_capture("", 0);
        ASSERT_NE(handle, nullptr) << audio.error_text();
        if (i % 2) {
            ASSERT_GE(audio.read(handle, block.data(), block.size()), 0);
        }
        audio.close(handle);
    });
}

TEST_F(Leaks, ListingAndErrorCalls) {
    ASSERT_NE(audio.error, nullptr);
    expect_flat("ka_error", scaled(10000), [&](int) { audio.free(audio.error()); });
    ASSERT_NE(audio.devices, nullptr) << "kelo_audio.dll exports no ka_devices";
    expect_flat("ka_devices", scaled(10000), [&](int i) {
        char* list = audio.devices(i % 2);
        ASSERT_NE(list, nullptr) << audio.error_text();
        audio.free(list);
    });
    ASSERT_NE(audio.apps, nullptr) << "kelo_audio.dll exports no ka_apps";
    // Wine has no session enumeration: ka_apps may fail every time, which
    // must leak no more than a success.
    expect_flat("ka_apps", scaled(10000), [&](int) { audio.free(audio.apps()); });
}

}  // namespace
