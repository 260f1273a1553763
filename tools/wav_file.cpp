#include "wav_file.h"

#include <bit>
#include <cstdio>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "WAV samples are written as they lie in memory");

namespace {


constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// Every KSDATAFORMAT_SUBTYPE GUID after its leading two-byte format tag.
constexpr uint8_t kSubtypeTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr size_t kHeaderSize = 58;
constexpr const char* kWanted = "48000 Hz mono 32-bit float";

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_tag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

std::string format_name(uint16_t tag) {
    if (tag == kFormatPcm) return "PCM";
    if (tag == kFormatFloat) return "float";
    return "format 0x" + [tag] {
        char text[8];
        std::snprintf(text, sizeof text, "%04X", tag);
        return std::string(text);
    }();
}

}  // namespace

std::vector<uint8_t> wav_header(size_t sample_count) {
    const uint32_t data_bytes = static_cast<uint32_t>(sample_count * 4);
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize);
    put_tag(out, "RIFF");
    put32(out, static_cast<uint32_t>(kHeaderSize - 8 + data_bytes));
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put32(out, 18);
    put16(out, kFormatFloat);
    put16(out, 1);                // channels
    put32(out, kWavRate);
    put32(out, kWavRate * 4);     // bytes per second
    put16(out, 4);                // block align
    put16(out, 32);               // bits per sample
    put16(out, 0);                // no extension
    put_tag(out, "fact");
    put32(out, 4);
    put32(out, static_cast<uint32_t>(sample_count));
    put_tag(out, "data");
    put32(out, data_bytes);
    return out;
}

Result<std::vector<float>> parse_wav(std::span<const uint8_t> bytes) {
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return failure("not a WAV file (no RIFF/WAVE header)");
    bool have_format = false;
    size_t at = 12;
    while (bytes.size() - at >= 8) {
        const uint8_t* chunk = bytes.data() + at;
        const size_t size = get32(chunk + 4);
        const size_t room = bytes.size() - at - 8;
        const uint8_t* body = chunk + 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || size > room) return failure("malformed WAV file: short format chunk");
            uint16_t tag = get16(body);
            const uint16_t channels = get16(body + 2);
            const uint32_t rate = get32(body + 4);
            const uint32_t byte_rate = get32(body + 8);
            const uint16_t align = get16(body + 12);
            const uint16_t bits = get16(body + 14);
            if (tag == kFormatExtensible) {
                // cbSize 22, then valid bits, channel mask and the subtype GUID.
                if (size < 40 || get16(body + 16) < 22) return failure("malformed WAV file: short extensible format chunk");
                if (std::memcmp(body + 26, kSubtypeTail, sizeof kSubtypeTail) == 0) tag = get16(body + 24);
            }
            if (tag != kFormatFloat || channels != 1 || rate != kWavRate || bits != 32) {
                return failure("WAV format not supported: " + std::to_string(rate) + " Hz, " + std::to_string(channels) +
                               (channels == 1 ? " channel, " : " channels, ") + std::to_string(bits) + "-bit " +
                               format_name(tag) + "; kelo-audio reads " + kWanted);
            }
            if (align != 4 || byte_rate != kWavRate * 4) return failure("malformed WAV file: inconsistent format chunk");
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_format) return failure("malformed WAV file: data before the format chunk");
            if (size > room) return failure("malformed WAV file: data chunk runs past the end of the file");
            if (size % 4 != 0) return failure("malformed WAV file: data chunk is not whole samples");
            std::vector<float> samples(size / 4);
            if (size) std::memcpy(samples.data(), body, size);
            return samples;
        } else if (size > room) {
            return failure("malformed WAV file: chunk runs past the end of the file");
        }
        at += 8 + size + (size & 1);  // chunks are padded to even lengths
        if (at > bytes.size()) break;
    }
    return failure(have_format ? "malformed WAV file: no data chunk" : "malformed WAV file: no format chunk");
}

std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

Result<std::vector<float>> read_wav_file(const std::filesystem::path& path) {
    const std::string name = reinterpret_cast<const char*>(path.u8string().c_str());
    std::ifstream file(path, std::ios::binary);
    if (!file) return failure(name + ": cannot open the file");
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return failure(name + ": cannot read the file");
    auto samples = parse_wav(bytes);
    if (!samples) return failure(name + ": " + samples.error());
    return samples;
}

Result<void> WavWriter::open(const std::filesystem::path& path) {
    name_ = reinterpret_cast<const char*>(path.u8string().c_str());
    count_ = 0;
    file_.open(path, std::ios::binary | std::ios::trunc);
    if (!file_) return failure(name_ + ": cannot create the file");
    const auto header = wav_header(0);
    file_.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    if (!file_) return failure(name_ + ": cannot write the file");
    return {};
}

Result<void> WavWriter::append(std::span<const float> samples) {
    file_.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size_bytes()));
    if (!file_) return failure(name_ + ": cannot write the file");
    count_ += samples.size();
    return {};
}

Result<void> WavWriter::finish() {
    const auto header = wav_header(count_);
    file_.seekp(0);
    file_.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    file_.close();
    if (file_.fail()) return failure(name_ + ": cannot write the file");
    return {};
}
