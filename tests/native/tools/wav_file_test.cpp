#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>

#include "fixtures/test_folder.h"
#include "wav_file.h"

namespace {

std::vector<uint8_t> image_of(const std::vector<float>& samples) {
    std::vector<uint8_t> bytes = wav_header(samples.size());
    const auto* raw = reinterpret_cast<const uint8_t*>(samples.data());
    bytes.insert(bytes.end(), raw, raw + samples.size() * 4);
    return bytes;
}

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

std::vector<uint8_t> read_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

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
constexpr size_t kDataSize = 54;

TEST(WavFile, HeaderDescribesMonoFloat48k) {
    const auto header = wav_header(1000);
    ASSERT_EQ(header.size(), 58u);
    EXPECT_EQ(std::memcmp(header.data(), "RIFF", 4), 0);
    EXPECT_EQ(std::memcmp(header.data() + 8, "WAVE", 4), 0);
    EXPECT_EQ(std::memcmp(header.data() + 12, "fmt ", 4), 0);
    EXPECT_EQ(std::memcmp(header.data() + 38, "fact", 4), 0);
    EXPECT_EQ(std::memcmp(header.data() + 50, "data", 4), 0);
    auto u32 = [&](size_t at) { uint32_t v; std::memcpy(&v, header.data() + at, 4); return v; };
    auto u16 = [&](size_t at) { uint16_t v; std::memcpy(&v, header.data() + at, 2); return v; };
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
    samples.push_back(-1.0f);
    samples.push_back(std::numeric_limits<float>::denorm_min());
    samples.push_back(-0.0f);
    const auto path = dir_ / "round.wav";
    WavWriter writer;
    ASSERT_TRUE(writer.open(path).has_value());
    // Appended in uneven pieces, as a recording arrives.
    ASSERT_TRUE(writer.append(std::span(samples).first(1)).has_value());
    ASSERT_TRUE(writer.append(std::span(samples).subspan(1, 4799)).has_value());
    ASSERT_TRUE(writer.append(std::span(samples).subspan(4800)).has_value());
    ASSERT_TRUE(writer.finish().has_value());

    EXPECT_EQ(read_bytes(path), image_of(samples));
    auto back = read_wav_file(path);
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ(back->size(), samples.size());
    EXPECT_EQ(std::memcmp(back->data(), samples.data(), samples.size() * 4), 0);
}

TEST_F(TempDir, EmptyRecordingIsAValidFile) {
    const auto path = dir_ / "empty.wav";
    WavWriter writer;
    ASSERT_TRUE(writer.open(path).has_value());
    ASSERT_TRUE(writer.finish().has_value());
    auto back = read_wav_file(path);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(back->empty());
}

TEST_F(TempDir, FileErrorsNameTheFile) {
    auto missing = read_wav_file(dir_ / "none.wav");
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("none.wav: cannot open"), std::string::npos) << missing.error();
    WavWriter writer;
    auto opened = writer.open(dir_ / "no-such-folder" / "x.wav");
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().find("x.wav: cannot create"), std::string::npos) << opened.error();
}

TEST_F(TempDir, NonAsciiPathWorks) {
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
    std::vector<uint8_t> b(68, 0);
    std::memcpy(b.data(), "RIFF", 4);
    put32(b, 4, 60 + 8);
    std::memcpy(b.data() + 8, "WAVEfmt ", 8);
    put32(b, 16, 40);
    put16(b, 20, 0xFFFE);
    put16(b, 22, 1);
    put32(b, 24, 48000);
    put32(b, 28, 48000 * bits / 8);
    put16(b, 32, bits / 8);
    put16(b, 34, bits);
    put16(b, 36, 22);
    put16(b, 38, bits);
    put32(b, 40, 4);
    const uint8_t guid[16] = {0, 0, 0, 0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    std::memcpy(b.data() + 44, guid, 16);
    put16(b, 44, subtype);
    std::memcpy(b.data() + 60, "data", 4);
    put32(b, 64, 8);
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
    image.insert(image.begin() + 50, list.begin(), list.end());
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
    const Case cases[] = {
        {"empty file", [](auto& b) { b.clear(); }, "not a WAV file"},
        {"not RIFF", [](auto& b) { std::memcpy(b.data(), "RIFX", 4); }, "not a WAV file"},
        {"not WAVE", [](auto& b) { std::memcpy(b.data() + 8, "AVI ", 4); }, "not a WAV file"},
        {"16-bit PCM", [](auto& b) { put16(b, kFormatTag, 1); put16(b, kBits, 16); put16(b, kAlign, 2); },
         "WAV format not supported: 48000 Hz, 1 channel, 16-bit PCM"},
        {"stereo", [](auto& b) { put16(b, kChannels, 2); }, "48000 Hz, 2 channels, 32-bit float"},
        {"44.1 kHz", [](auto& b) { put32(b, kRate, 44100); }, "44100 Hz, 1 channel"},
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
        auto image = image_of(samples);
        c.damage(image);
        auto parsed = parse_wav(image);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << parsed.error();
    }
    auto pcm_ext = parse_wav(extensible(1, 16));
    ASSERT_FALSE(pcm_ext.has_value());
    EXPECT_NE(pcm_ext.error().find("16-bit PCM"), std::string::npos) << pcm_ext.error();
}

}  // namespace
