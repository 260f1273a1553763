// The heap a long tone, play or record takes, against a short one: the tool
// keeps nothing per second of audio, so an hour needs what a minute needs.
// This program replaces the global operator new and delete to count the
// bytes held (its own program: the counting would slow every other test).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>

#include "commands.h"
#include "fixtures/test_folder.h"

namespace {

std::atomic<size_t> g_held{0}, g_most{0};
constexpr size_t kHeader = 16;  // keeps the alignment of max_align_t

void* counted_new(size_t size) {
    void* block = std::malloc(size + kHeader);
    if (!block) return nullptr;
    std::memcpy(block, &size, sizeof size);
    const size_t held = g_held.fetch_add(size) + size;
    for (size_t most = g_most.load(); held > most && !g_most.compare_exchange_weak(most, held);) {
    }
    return static_cast<char*>(block) + kHeader;
}

void counted_delete(void* p) noexcept {
    if (!p) return;
    void* block = static_cast<char*>(p) - kHeader;
    size_t size;
    std::memcpy(&size, block, sizeof size);
    g_held.fetch_sub(size);
    std::free(block);
}

}  // namespace

void* operator new(size_t size) {
    if (void* p = counted_new(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    if (void* p = counted_new(size)) return p;
    throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }
void operator delete(void* p) noexcept { counted_delete(p); }
void operator delete[](void* p) noexcept { counted_delete(p); }
void operator delete(void* p, size_t) noexcept { counted_delete(p); }
void operator delete[](void* p, size_t) noexcept { counted_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_delete(p); }

namespace {

// An engine that takes every sample at once and a capture that always has
// the next ones: the commands run as fast as they can, through every path
// of a real run, and keep nothing of the audio here.
StreamHandle* const kStream = reinterpret_cast<StreamHandle*>(0x1234);
StreamHandle* open_capture(const char*, int32_t) noexcept { return kStream; }
StreamHandle* open_render(const char*) noexcept { return kStream; }
intptr_t read(StreamHandle*, float* dst, size_t max) noexcept {
    std::fill_n(dst, max, 0.125f);
    return static_cast<intptr_t>(max);
}
int32_t write(StreamHandle*, const float*, size_t) noexcept { return 0; }
size_t queued(StreamHandle*) noexcept { return 0; }
void clear(StreamHandle*) noexcept {}
void close(StreamHandle*) noexcept {}
char* error() noexcept { return nullptr; }
void free_text(char*) noexcept {}

class Discard : public ConsoleOut {
public:
    void write(std::string_view) override {}
    bool is_terminal() const override { return false; }
};

// A 16-bit mono 48000 Hz WAV of the given length, written in pieces.
void write_pcm16(const std::filesystem::path& path, uint32_t seconds) {
    const uint32_t bytes = seconds * 48000 * 2;
    std::ofstream file(path, std::ios::binary);
    const auto u32 = [&](uint32_t v) { file.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&](uint16_t v) { file.write(reinterpret_cast<const char*>(&v), 2); };
    file.write("RIFF", 4);
    u32(36 + bytes);
    file.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(48000);
    u32(96000);
    u16(2);
    u16(16);
    file.write("data", 4);
    u32(bytes);
    std::vector<char> second(96000);
    for (size_t i = 0; i < second.size(); i += 2) second[i + 1] = char(i % 200);
    for (uint32_t s = 0; s < seconds; ++s) file.write(second.data(), std::streamsize(second.size()));
}

class ToolMemory : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test_folder("kelo_tool_memory_");
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // The most heap the command held above what was held before it.
    size_t heap_of(const std::vector<std::string>& args) {
        auto command = parse_arguments(args);
        EXPECT_TRUE(command.has_value()) << command.error();
        KaApi api{};
        api.open_capture = open_capture;
        api.open_render = open_render;
        api.read = read;
        api.write = write;
        api.queued = queued;
        api.clear = clear;
        api.close = close;
        api.error = error;
        api.free = free_text;
        Discard out, err;
        std::atomic<bool> stop{false};
        ToolContext context{.api = api, .out = out, .err = err, .stop = stop};
        context.poll_seconds = 0;
        context.drain_tail_seconds = 0;
        const size_t before = g_held.load();
        g_most = before;
        EXPECT_EQ(run_command(*command, context), kExitOk) << args[0];
        return g_most.load() - before;
    }
    std::string path(const char* name) const { return (dir_ / name).string(); }
    std::filesystem::path dir_;
};

TEST_F(ToolMemory, TenTimesLongerRunsHoldNoMoreHeap) {
    write_pcm16(dir_ / "short.wav", 12);
    write_pcm16(dir_ / "long.wav", 120);
    struct Case {
        const char* what;
        std::vector<std::string> short_run, long_run;
    } cases[] = {
        {"tone", {"tone", "--hz", "440", "--seconds", "12"}, {"tone", "--hz", "440", "--seconds", "120"}},
        {"sweep", {"tone", "--hz", "100", "--to-hz", "8000", "--seconds", "12"},
         {"tone", "--hz", "100", "--to-hz", "8000", "--seconds", "120"}},
        {"play", {"play", path("short.wav")}, {"play", path("long.wav")}},
        {"record", {"record", "--loopback", "--seconds", "12", path("short-rec.wav")},
         {"record", "--loopback", "--seconds", "120", path("long-rec.wav")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t short_heap = heap_of(c.short_run);
        const size_t long_heap = heap_of(c.long_run);
        EXPECT_GT(short_heap, 0u) << "the counting works";
        // Ten times the audio, and at most a page more heap (an allocator's rounding, a longer text).
        EXPECT_LE(long_heap, short_heap + 4096) << "12 s held " << short_heap << " bytes, 120 s " << long_heap;
    }
}

}  // namespace
