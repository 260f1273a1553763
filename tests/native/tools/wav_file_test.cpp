/*
 * Checks that WAV images built in memory and files on disk come back as mono 48 kHz float samples,
 * and that unusable ones are refused with a telling reason. Small byte builders make or damage an
 * image, which goes to parse_wav directly; the file tests go through WavWriter and then
 * read_wav_file or WavReader. Writing must run open, append, finish, and the file is read back
 * after finish. Tables of cases carry most of the checks, with the case name traced so that a
 * failure names its row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>

#include "fixtures/test_folder.h"
#include "utf8_path.h"
#include "wav_file.h"

namespace {

// Builds the bytes that a finished recording of these samples should have, for comparing with a
// written file or for damaging. The samples are copied in host byte order, which matches the file
// on a little-endian machine.
std::vector<uint8_t> image_of(const std::vector<float>& samples) {
    // wav_header takes a count of samples, not bytes: 3 samples give a 58-byte header followed by
    // 12 bytes of data.
    std::vector<uint8_t> bytes = wav_header(samples.size());
    const auto* raw = reinterpret_cast<const uint8_t*>(samples.data());
    bytes.insert(bytes.end(), raw, raw + samples.size() * 4);
    return bytes;
}

// Overwrites two bytes in place, low byte first, so 0xFFFE is stored as FE FF. There is no bounds
// check: the vector must already reach at + 1.
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Same as put16 for four bytes: 48000 is 0xBB80 and is stored as 80 BB 00 00. The vector must
// already reach at + 3.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Binary mode keeps Windows from translating line endings inside the sample bytes. A file that
// cannot be opened gives an empty vector rather than an error, so the caller's comparison is what
// fails.
std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Gives a test its own folder and removes it with everything in it afterwards. Writers and readers
// are locals of the test body, so they are destroyed before TearDown deletes their files.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test_folder("kelo_wav_");
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

// Byte offsets in the header the tool writes.
constexpr size_t kFormatTag = 20, kChannels = 22, kRate = 24, kByteRate = 28, kAlign = 32, kBits = 34;
// The data chunk's id starts at 50, its size follows at 54 and the samples start at 58: 12 bytes
// of RIFF and WAVE, 8 + 18 of format, 8 + 4 of fact, 8 of data header.
constexpr size_t kDataSize = 54;

TEST(WavFile, HeaderDescribesMonoFloat48k) {
    const auto header = wav_header(1000);
    ASSERT_EQ(header.size(), 58u);
    EXPECT_EQ(std::memcmp(header.data(), "RIFF", 4), 0);
    EXPECT_EQ(std::memcmp(header.data() + 8, "WAVE", 4), 0);
    EXPECT_EQ(std::memcmp(header.data() + 12, "fmt ", 4), 0);
    EXPECT_EQ(std::memcmp(header.data() + 38, "fact", 4), 0);
    EXPECT_EQ(std::memcmp(header.data() + 50, "data", 4), 0);
    // The fields are copied out with memcpy because an offset such as 46 is not a multiple of
    // four, so reading through a cast pointer could be misaligned.
    auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, header.data() + at, 4); return v; };
    auto u16 = [&](size_t at) { uint16_t v; std::memcpy(&v, header.data() + at, 2); return v; };
    // The RIFF size leaves out its own 8 leading bytes: 58 - 8 + 1000 samples of 4 bytes is 4050.
    EXPECT_EQ(u32(4), 58u - 8 + 4000);
    EXPECT_EQ(u16(kFormatTag), 3);
    EXPECT_EQ(u16(kChannels), 1);
    EXPECT_EQ(u32(kRate), 48000u);
    EXPECT_EQ(u32(kByteRate), 192000u);
    EXPECT_EQ(u16(kAlign), 4);
    EXPECT_EQ(u16(kBits), 32);
    EXPECT_EQ(u32(46), 1000u);  // fact: sample count
    EXPECT_EQ(u32(kDataSize), 4000u);
}

TEST_F(TempDir, WrittenFileReadsBackIdentical) {
    std::vector<float> samples;
    for (int i = 0; i < 12345; ++i) samples.push_back(std::sin(i * 0.01f) * 0.7f);
    // Three values that a careless path would change: full scale, the smallest denormal, which
    // flushing to zero would lose, and negative zero, whose sign bit must survive.
    samples.push_back(-1.0f);
    samples.push_back(std::numeric_limits<float>::denorm_min());
    samples.push_back(-0.0f);
    const auto path = dir_ / "round.wav";
    WavWriter writer;
    ASSERT_TRUE(writer.open(path).has_value());
    // Appended in uneven pieces, as a recording arrives.
    ASSERT_TRUE(writer.append(std::span(samples).first(1)).has_value());
    // The pieces join without gap or overlap: 1 + 4799 samples end at 4800, where the last piece
    // starts and takes the remaining 7548 of 12348.
    ASSERT_TRUE(writer.append(std::span(samples).subspan(1, 4799)).has_value());
    ASSERT_TRUE(writer.append(std::span(samples).subspan(4800)).has_value());
    ASSERT_TRUE(writer.finish().has_value());

    // Comparing whole files covers the header too. open is given no length, so the sizes in the
    // header can be right only once the appended samples have been counted.
    EXPECT_EQ(read_bytes(path), image_of(samples));
    auto back = read_wav_file(path);
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ(back->size(), samples.size());
    // Compared as bytes, because float equality would take 0.0 for -0.0 and miss a lost sign.
    EXPECT_EQ(std::memcmp(back->data(), samples.data(), samples.size() * 4), 0);
}

TEST_F(TempDir, EmptyRecordingIsAValidFile) {
    const auto path = dir_ / "empty.wav";
    WavWriter writer;
    ASSERT_TRUE(writer.open(path).has_value());
    // finish without a single append must still leave a readable file; zero samples is a
    // successful, empty result and not an error.
    ASSERT_TRUE(writer.finish().has_value());
    auto back = read_wav_file(path);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(back->empty());
}

TEST_F(TempDir, FileErrorsNameTheFile) {
    auto missing = read_wav_file(dir_ / "none.wav");
    ASSERT_FALSE(missing.has_value());
    // Looks for the end of the path and the reason together, so the message may start with any
    // folder but must tie the failure to this file.
    EXPECT_NE(missing.error().find("none.wav: cannot open"), std::string::npos) << missing.error();
    WavWriter writer;
    // The parent folder does not exist, so this also holds open to reporting a failure instead of
    // creating folders itself.
    auto opened = writer.open(dir_ / "no-such-folder" / "x.wav");
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().find("x.wav: cannot create"), std::string::npos) << opened.error();
}

TEST_F(TempDir, NonAsciiPathWorks) {
    // The name goes through utf8_path because on Windows a path built from a narrow string is read
    // in the ANSI code page, which would garble these letters.
    const auto path = dir_ / utf8_path("gravação-ñ.wav");
    WavWriter writer;
    ASSERT_TRUE(writer.open(path).has_value());
    const float one = 0.5f;
    ASSERT_TRUE(writer.append(std::span(&one, 1)).has_value());
    ASSERT_TRUE(writer.finish().has_value());
    auto back = read_wav_file(path);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->size(), 1u);
}

// A WAVE_FORMAT_EXTENSIBLE header (40-byte fmt) with the given subtype tag.
std::vector<uint8_t> extensible(uint16_t subtype, uint16_t bits) {
    // 12 bytes of RIFF and WAVE, 8 + 40 of format chunk and 8 of data header make 68; the samples
    // are appended after that.
    std::vector<uint8_t> b(68, 0);
    std::memcpy(b.data(), "RIFF", 4);
    // The final size less 8: 60 for the header and 8 for the two floats added below.
    put32(b, 4, 60 + 8);
    std::memcpy(b.data() + 8, "WAVEfmt ", 8);
    put32(b, 16, 40);
    put16(b, 20, 0xFFFE);
    put16(b, 22, 1);
    put32(b, 24, 48000);
    put32(b, 28, 48000 * bits / 8);
    put16(b, 32, bits / 8);
    put16(b, 34, bits);
    // The extension's length: 40 bytes of format chunk less the 18 up to and including this field.
    put16(b, 36, 22);
    put16(b, 38, bits);
    put32(b, 40, 4);
    const uint8_t guid[16] = {0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    std::memcpy(b.data() + 44, guid, 16);
    // The tag fills the first two bytes of the GUID, so it must be written after the GUID is
    // copied or the copy would reset it to 0.
    put16(b, 44, subtype);
    std::memcpy(b.data() + 60, "data", 4);
    put32(b, 64, 8);
    // The data is two floats whatever bits says. With 8 bits the same 8 bytes count as eight
    // one-byte frames, so the data length still fits and the subtype is what gets refused.
    for (float f : {0.25f, -0.5f}) {
        const auto* raw = reinterpret_cast<const uint8_t*>(&f);
        b.insert(b.end(), raw, raw + 4);
    }
    return b;
}

TEST(WavFile, AcceptsOtherWritersLayouts) {
    // An extensible header with the float subtype, as sox writes it.
    auto ext = parse_wav(extensible(3, 32));
    ASSERT_TRUE(ext.has_value()) << ext.error();
    EXPECT_EQ(*ext, (std::vector<float>{0.25f, -0.5f}));

    // An odd-length chunk before the data is padded to an even length.
    const std::vector<float> samples{0.1f, 0.2f, 0.3f};
    auto image = image_of(samples);
    const std::vector<uint8_t> list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};
    // Offset 50 is where the data chunk begins, so the new chunk lands between fact and data. Its
    // size says 3 but it occupies 4 bytes; a reader that skipped just 3 would look for the next
    // chunk on the padding byte.
    image.insert(image.begin() + 50, list.begin(), list.end());
    // The insertion made the image 12 bytes longer, so the RIFF size is written again: 58 + 12 +
    // 12 - 8 = 74.
    put32(image, 4, static_cast<uint32_t>(image.size() - 8));
    auto padded = parse_wav(image);
    ASSERT_TRUE(padded.has_value()) << padded.error();
    EXPECT_EQ(*padded, samples);
}

TEST(WavFile, RefusesOtherFormatsAndMalformedHeaders) {
    const std::vector<float> samples{0.1f, 0.2f, 0.3f};
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* reason;
    };
    // Several rows leave other fields stale on purpose. Three channels keeps a 4-byte block align,
    // yet the expected reason is the unsupported format, so that must be judged before
    // consistency. For 16-bit PCM with 4-byte frames the format itself is fine and 1 * 16 / 8 = 2
    // contradicts 4. The huge chunk size starts from offset 46, where a 32-bit sum with 0xFFFFFFF0
    // would wrap to 30 and seem to fit.
    const Case cases[] = {
        {"empty file", [](auto& b) { b.clear(); }, "not a WAV file"},
        {"not RIFF", [](auto& b) { std::memcpy(b.data(), "RIFX", 4); }, "not a WAV file"},
        {"not WAVE", [](auto& b) { std::memcpy(b.data() + 8, "AVI ", 4); }, "not a WAV file"},
        {"8-bit PCM", [](auto& b) { put16(b, kFormatTag, 1); put16(b, kBits, 8); put16(b, kAlign, 1); },
         "WAV format not supported: 48000 Hz, 1 channel, 8-bit PCM"},
        {"three channels", [](auto& b) { put16(b, kChannels, 3); }, "48000 Hz, 3 channels, 32-bit float"},
        {"no channels", [](auto& b) { put16(b, kChannels, 0); }, "no channels"},
        {"44.1 kHz", [](auto& b) { put32(b, kRate, 44100); }, "44100 Hz, 1 channel"},
        {"44.1 kHz says how to convert", [](auto& b) { put32(b, kRate, 44100); }, "sox in.wav -r 48000 out.wav"},
        {"16-bit PCM claiming 4-byte frames", [](auto& b) { put16(b, kFormatTag, 1); put16(b, kBits, 16); },
         "inconsistent format chunk"},
        {"stereo claiming mono frames", [](auto& b) { put16(b, kChannels, 2); }, "inconsistent format chunk"},
        {"lying byte rate", [](auto& b) { put32(b, kByteRate, 96000); }, "inconsistent format chunk"},
        {"64-bit float", [](auto& b) { put16(b, kBits, 64); }, "64-bit float"},
        {"a-law", [](auto& b) { put16(b, kFormatTag, 6); }, "format 0x0006"},
        {"wrong block align", [](auto& b) { put16(b, kAlign, 8); }, "inconsistent format chunk"},
        {"short format chunk", [](auto& b) { put32(b, 16, 12); }, "format chunk"},
        {"data runs past the end", [](auto& b) { put32(b, kDataSize, 16); }, "runs past the end"},
        {"data of half a sample", [](auto& b) { put32(b, kDataSize, 6); b.resize(58 + 6); }, "not whole samples"},
        {"cut inside the header", [](auto& b) { b.resize(30); }, "format chunk"},
        {"huge chunk size", [](auto& b) { std::memcpy(b.data() + 38, "junk", 4); put32(b, 42, 0xFFFFFFF0u); }, "runs past the end"},
        {"no data chunk", [](auto& b) { std::memcpy(b.data() + 50, "date", 4); }, "no data chunk"},
        {"data before format", [](auto& b) { std::memcpy(b.data() + 12, "xxxx", 4); std::memcpy(b.data() + 38, "data", 4); },
         "data before the format chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh image for each row, so that one row's damage cannot be the cause of another's
        // refusal.
        auto image = image_of(samples);
        c.damage(image);
        auto parsed = parse_wav(image);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << parsed.error();
    }
    // The message must name the subtype 6 and not the outer 0xFFFE, which would tell the user
    // nothing about the real encoding.
    auto alaw_ext = parse_wav(extensible(6, 8));
    ASSERT_FALSE(alaw_ext.has_value());
    EXPECT_NE(alaw_ext.error().find("8-bit format 0x0006"), std::string::npos) << alaw_ext.error();
}

// A small WAV image: the format chunk (plain, or WAVE_FORMAT_EXTENSIBLE with
// the tag as its subtype and valid_bits), then the data bytes as given.
struct Fixture {
    // The tables below use designated initialisers, so this must stay an aggregate and the
    // initialisers must follow the order of these fields. Whatever a row leaves out stays mono
    // 16-bit PCM at 48 kHz.
    uint16_t tag = 1;
    uint16_t channels = 1;
    uint16_t bits = 16;
    bool extensible = false;
    uint16_t valid_bits = 0;  // extensible only; 0: as stored
    uint32_t rate = 48000;
    std::vector<uint8_t> data;

    std::vector<uint8_t> image() const {
        std::vector<uint8_t> b(12, 0);
        std::memcpy(b.data(), "RIFFxxxxWAVE", 12);
        const uint32_t fmt_size = extensible ? 40 : 16;
        // Bytes per frame over all channels: 24-bit stereo gives 2 * 24 / 8 = 6, and from it a
        // byte rate of 288000.
        const uint16_t align = uint16_t(channels * bits / 8);
        b.resize(12 + 8 + fmt_size, 0);
        std::memcpy(b.data() + 12, "fmt ", 4);
        put32(b, 16, fmt_size);
        put16(b, 20, extensible ? 0xFFFE : tag);
        put16(b, 22, channels);
        put32(b, 24, rate);
        put32(b, 28, rate * align);
        put16(b, 32, align);
        put16(b, 34, bits);
        if (extensible) {
            put16(b, 36, 22);
            put16(b, 38, valid_bits ? valid_bits : bits);
            put32(b, 40, channels == 2 ? 3 : 4);  // front left and right, or front centre
            const uint8_t guid[16] = {0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
            std::memcpy(b.data() + 44, guid, 16);
            put16(b, 44, tag);
        }
        const size_t at = b.size();
        b.resize(at + 8);
        std::memcpy(b.data() + at, "data", 4);
        // The size states the real data length, without the padding byte added below. A single
        // 24-bit mono sample is recorded as 3 and takes 4 bytes.
        put32(b, at + 4, uint32_t(data.size()));
        b.insert(b.end(), data.begin(), data.end());
        if (data.size() & 1) b.push_back(0);
        // Written last because it depends on the final length, padding included: 8 data bytes
        // after a plain format chunk make 52 bytes and a size of 44.
        put32(b, 4, uint32_t(b.size() - 8));
        return b;
    }
};

// Little-endian bytes of each value, width bytes each.
std::vector<uint8_t> le(std::initializer_list<int64_t> values, int width) {
    // Shifting the value as unsigned gives the two's complement bytes of negative numbers: -1 in
    // width 3 is FF FF FF and -0x800000 is 00 00 80.
    std::vector<uint8_t> out;
    for (int64_t v : values)
        for (int i = 0; i < width; ++i) out.push_back(uint8_t(uint64_t(v) >> (8 * i)));
    return out;
}
std::vector<uint8_t> floats(std::initializer_list<float> values) {
    std::vector<uint8_t> out;
    for (float f : values) {
        const auto* raw = reinterpret_cast<const uint8_t*>(&f);
        out.insert(out.end(), raw, raw + 4);
    }
    return out;
}

TEST(WavFile, ReadsTheFormatsPeopleHave) {
    // Dividing i32_max by 2147483648 in double and narrowing once gives exactly 1.0f, because a
    // float cannot hold 31 significant bits.
    constexpr int64_t i32_min = -2147483648LL, i32_max = 2147483647LL;
    struct Case {
        const char* name;
        Fixture fixture;
        // The expected mono result: integers divided by 2 to the power bits - 1, and stereo frames
        // averaged, so 0x400000 and 0x200000 in 24 bits are 0.5 and 0.25 and give 0.375. Fewer
        // valid bits do not change the scale: 0x400000 is 0.5 with 20 valid bits too. Floats
        // beyond full scale, such as -1.5, are not clipped.
        std::vector<float> samples;
    } cases[] = {
        {"16-bit PCM mono", {.data = le({0, 16384, -32768, 32767, -1}, 2)},
         {0, 0.5f, -1, 32767 / 32768.0f, -1 / 32768.0f}},
        {"24-bit PCM mono", {.bits = 24, .data = le({0, 0x400000, -0x800000, 0x7FFFFF, -1}, 3)},
         {0, 0.5f, -1, float(0x7FFFFF / 8388608.0), float(-1 / 8388608.0)}},
        {"32-bit PCM mono", {.bits = 32, .data = le({0, 0x40000000, i32_min, i32_max, -256}, 4)},
         {0, 0.5f, -1, float(i32_max / 2147483648.0), float(-256 / 2147483648.0)}},
        {"32-bit float mono", {.tag = 3, .bits = 32, .data = floats({0.25f, -1.5f, 1e-30f})}, {0.25f, -1.5f, 1e-30f}},
        {"16-bit PCM stereo", {.channels = 2, .data = le({16384, -16384, 32767, 32767, -32768, 0}, 2)},
         {0, 32767 / 32768.0f, -0.5f}},
        {"24-bit PCM stereo", {.channels = 2, .bits = 24, .data = le({0x400000, 0x200000, -0x800000, -0x800000}, 3)},
         {0.375f, -1}},
        {"32-bit PCM stereo", {.channels = 2, .bits = 32, .data = le({i32_min, 0, 0x40000000, 0x20000000}, 4)},
         {-0.5f, 0.375f}},
        {"32-bit float stereo", {.tag = 3, .channels = 2, .bits = 32, .data = floats({1.0f, 0.5f, -0.25f, 0.25f})},
         {0.75f, 0}},
        {"extensible 16-bit PCM", {.extensible = true, .data = le({8192, -8192}, 2)}, {0.25f, -0.25f}},
        {"extensible 24-bit PCM stereo", {.channels = 2, .bits = 24, .extensible = true, .data = le({0x400000, 0}, 3)},
         {0.25f}},
        {"extensible 20 valid bits of 24", {.bits = 24, .extensible = true, .valid_bits = 20, .data = le({0x400000}, 3)},
         {0.5f}},
        {"extensible 24 valid bits of 32", {.bits = 32, .extensible = true, .valid_bits = 24, .data = le({0x40000000}, 4)},
         {0.5f}},
        {"extensible float stereo", {.tag = 3, .channels = 2, .bits = 32, .extensible = true, .data = floats({0.5f, 0})},
         {0.25f}},
        {"odd-length 24-bit mono data, padded", {.bits = 24, .data = le({0x100000}, 3)}, {0.125f}},
        {"no samples", {.channels = 2, .bits = 24, .data = {}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_wav(c.fixture.image());
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        EXPECT_EQ(*parsed, c.samples);
    }
}

TEST(WavFile, TruncatedAndLyingHeaders) {
    // Two frames behind a plain 16-byte format chunk: the data chunk starts at 36, its size is at
    // 40, the samples run from 44 to 52. The offsets in the rows below rely on this layout.
    const Fixture stereo{.channels = 2, .data = le({100, 200, 300, 400}, 2)};
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* reason;  // nullptr: read as the two frames
    } cases[] = {
        {"RIFF size too small", [](auto& b) { put32(b, 4, 4); }, nullptr},
        {"RIFF size too large", [](auto& b) { put32(b, 4, 0xFFFFFFF0u); }, nullptr},
        {"cut after RIFF", [](auto& b) { b.resize(8); }, "not a WAV file"},
        {"cut after WAVE", [](auto& b) { b.resize(12); }, "no format chunk"},
        {"cut inside the format chunk", [](auto& b) { b.resize(30); }, "short format chunk"},
        {"cut after the format chunk", [](auto& b) { b.resize(36); }, "no data chunk"},
        {"cut inside the data chunk", [](auto& b) { b.resize(b.size() - 2); }, "data chunk runs past the end of the file"},
        {"data size beyond the file", [](auto& b) { put32(b, 40, 0xFFFFFFFFu); }, "data chunk runs past the end of the file"},
        {"data of a frame and a half", [](auto& b) { put32(b, 40, 6); }, "not whole samples"},
        {"format chunk claims 14 bytes", [](auto& b) { put32(b, 16, 14); }, "short format chunk"},
        {"format chunk beyond the file", [](auto& b) { put32(b, 16, 0x10000); }, "short format chunk"},
        {"block align of one channel", [](auto& b) { put16(b, 32, 2); }, "inconsistent format chunk"},
        {"byte rate of one channel", [](auto& b) { put32(b, 28, 96000); }, "inconsistent format chunk"},
        {"bits that are not the frame's", [](auto& b) { put16(b, 34, 24); }, "inconsistent format chunk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto image = stereo.image();
        c.damage(image);
        auto parsed = parse_wav(image);
        // A wrong RIFF size alone must not cost the user the recording. The frames average to (100
        // + 200) / 2 = 150 and (300 + 400) / 2 = 350.
        if (!c.reason) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(*parsed, (std::vector<float>{150 / 32768.0f, 350 / 32768.0f}));
            continue;
        }
        ASSERT_FALSE(parsed.has_value());
        EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << parsed.error();
    }
    // Extensible headers that lie about themselves.
    Fixture ext{.bits = 24, .extensible = true, .data = le({1}, 3)};
    auto image = ext.image();
    put16(image, 36, 0);  // cbSize: no extension
    EXPECT_NE(parse_wav(image).error().find("short extensible format chunk"), std::string::npos);
    // 32 valid bits cannot fit a 24-bit container, so the header contradicts itself.
    ext.valid_bits = 32;
    EXPECT_NE(parse_wav(ext.image()).error().find("inconsistent format chunk"), std::string::npos);
    // Back to valid bits equal to the stored 24, which leaves the GUID as the sole thing wrong in
    // the next image.
    ext.valid_bits = 0;
    image = ext.image();
    // The tag at 44 still reads as PCM; the change sits just behind it, so a reader that looked at
    // the tag alone would accept the file.
    put16(image, 44 + 2, 0xBEEF);  // not the KSDATAFORMAT_SUBTYPE GUID family
    EXPECT_NE(parse_wav(image).error().find("not supported"), std::string::npos);
}

// Files as a real writer makes them (sox: extensible headers for 24 and 32
// bits, an 18-byte format chunk for float): 5 ms of a 1000 Hz sine at half
// scale, on the right channel of the stereo ones a 3000 Hz one.
TEST(WavFile, ReadsFilesSoxWrote) {
    struct Case {
        const char* file;
        bool stereo;
        double tolerance;  // the format's quantisation
    } cases[] = {
        {"sox-pcm16-mono.wav", false, 1.0 / 32768},
        {"sox-pcm16-stereo.wav", true, 1.0 / 32768},
        {"sox-pcm24-stereo-extensible.wav", true, 1.0 / 8388608},
        {"sox-pcm32-mono-extensible.wav", false, 1e-7},
        {"sox-float-stereo.wav", true, 1e-7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto samples = read_wav_file(std::filesystem::path(KELO_WAV_FIXTURES) / c.file);
        ASSERT_TRUE(samples.has_value()) << samples.error();
        // 5 ms at 48000 Hz is 240 frames, for mono and stereo alike, since a stereo frame becomes
        // one sample.
        ASSERT_EQ(samples->size(), 240u);
        for (size_t n = 0; n < samples->size(); ++n) {
            const double left = 0.5 * std::sin(2 * M_PI * 1000 * n / 48000);
            const double right = 0.5 * std::sin(2 * M_PI * 3000 * n / 48000);
            // The extra 1e-7 leaves room for rounding to float on top of the format's own step.
            ASSERT_NEAR((*samples)[n], c.stereo ? (left + right) / 2 : left, c.tolerance + 1e-7) << n;
        }
    }
}

// A long file is read a piece at a time: every piece the reader hands out is
// bounded, and the samples are the file's.
TEST_F(TempDir, ReaderReadsALongFileInPieces) {
    std::vector<int64_t> values;
    Fixture f{.channels = 2, .bits = 24, .data = {}};
    for (int i = 0; i < 100000; ++i) {
        const auto frame = le({i * 16, -i * 16}, 3);
        f.data.insert(f.data.end(), frame.begin(), frame.end());
        const auto right = le({i * 32}, 3);
        // Replaces the right channel just appended, so that frame i holds i * 16 and i * 32. The
        // largest, 99999 * 32 = 3199968, stays within 24 bits.
        std::copy(right.begin(), right.end(), f.data.end() - 3);
    }
    const auto path = dir_ / "long.wav";
    const auto image = f.image();
    // The stream is a temporary, closed and flushed at the end of this statement, before the
    // reader opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    WavReader reader;
    ASSERT_TRUE(reader.open(path).has_value());
    EXPECT_EQ(reader.total(), 100000u);
    // Much larger than the 8192 samples a read may return, so the bound must come from the reader
    // and not from the room offered here.
    std::vector<float> piece(50000);
    size_t at = 0;
    while (true) {
        auto got = reader.read(piece.data(), piece.size());
        ASSERT_TRUE(got.has_value()) << got.error();
        // A successful read of 0 samples marks the end of the file; failures arrive as an error
        // instead.
        if (*got == 0) break;
        EXPECT_LE(*got, 8192u);
        // at runs on across the pieces, so a sample lost or repeated at a seam shifts everything
        // after it. Frame 1000 expects (16000 + 32000) / 2 = 24000 over 8388608.
        for (size_t i = 0; i < *got; ++i, ++at)
            ASSERT_FLOAT_EQ(piece[i], float((at * 16 + at * 32) * 0.5 / 8388608.0)) << at;
    }
    EXPECT_EQ(at, 100000u);
    EXPECT_EQ(reader.remaining(), 0u);
}

}  // namespace
