/*
 * Reads and writes WAV files as streams of mono float samples. Opening a reader walks the chunks,
 * has the format chunk checked and leaves the stream on the first sample; read then decodes piece
 * after piece from there, so nothing else may move the stream in between. The whole-file functions
 * run that same reader to its end. The writer goes the other way: open puts down a header for zero
 * samples, append adds samples behind it, and finish must come last to overwrite the header with
 * the real count.
 */
#include "wav_file.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

// Only the sample floats depend on this: append writes them and decode copies them without
// swapping bytes. The header fields go through the put and get helpers, which work on any byte
// order.
static_assert(std::endian::native == std::endian::little, "WAV samples are written as they lie in memory");

namespace {


constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// Every KSDATAFORMAT_SUBTYPE GUID after its leading two-byte format tag.
constexpr uint8_t kSubtypeTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// 12 bytes of RIFF header, 8 + 18 of format chunk, 8 + 4 of fact chunk and 8 of data chunk header.
constexpr size_t kHeaderSize = 58;
constexpr uint64_t kPieceFrames = 8192;  // the most one read converts at a time

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
// Low byte first, as WAV stores numbers: 48000 (0xBB80) becomes 80 BB 00 00.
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

std::string plural(uint16_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// The format chunk's body (size bytes, the first 40 of them given): what the
// reader decodes, or why it cannot.
Result<WavFormat> wav_format(const uint8_t* body, uint64_t size) {
    // Reading up to body + 15 needs a size of at least 16, which read_header checks before the
    // call.
    uint16_t tag = get16(body);
    const uint16_t channels = get16(body + 2);
    const uint32_t rate = get32(body + 4);
    const uint32_t byte_rate = get32(body + 8);
    const uint16_t align = get16(body + 12);
    const uint16_t bits = get16(body + 14);
    if (tag == kFormatExtensible) {
        // cbSize 22, then valid bits, channel mask and the subtype GUID.
        if (size < 40 || get16(body + 16) < 22) return failure("malformed WAV file: short extensible format chunk");
        const uint16_t valid_bits = get16(body + 18);
        if (valid_bits > bits) return failure("malformed WAV file: inconsistent format chunk (more valid bits than stored)");
        // Fewer valid bits (20 of 24) are the top ones of the container, read as they stand.
        if (std::memcmp(body + 26, kSubtypeTail, sizeof kSubtypeTail) == 0) tag = get16(body + 24);
    }
    if (channels == 0) return failure("malformed WAV file: no channels");
    const std::string described = std::to_string(rate) + " Hz, " + plural(channels, "channel") + ", " +
                                  std::to_string(bits) + "-bit " + format_name(tag);
    // Stays empty for a pair of tag and width that decode has no case for, such as 8-bit PCM or
    // 64-bit float.
    std::optional<WavFormat::Encoding> encoding;
    if (tag == kFormatPcm && bits == 16) encoding = WavFormat::Int16;
    if (tag == kFormatPcm && bits == 24) encoding = WavFormat::Int24;
    if (tag == kFormatPcm && bits == 32) encoding = WavFormat::Int32;
    if (tag == kFormatFloat && bits == 32) encoding = WavFormat::Float32;
    if (!encoding || channels > 2)
        return failure("WAV format not supported: " + described +
                       "; kelo-audio plays 16-, 24- or 32-bit integer PCM or 32-bit float, mono or stereo, at 48000 Hz");
    if (rate != kWavRate)
        return failure("WAV format not supported: " + described +
                       "; kelo-audio plays 48000 Hz only and does not resample: convert the file first, for example "
                       "with sox in.wav -r 48000 out.wav");
    // For 24-bit stereo this is 2 * 3 = 6 bytes, and the byte rate must then be 48000 * 6 =
    // 288000. The reader steps through the data by this size, so a header that contradicts itself
    // is refused here.
    const uint16_t frame_bytes = static_cast<uint16_t>(channels * (bits / 8));
    if (align != frame_bytes || byte_rate != kWavRate * frame_bytes)
        return failure("malformed WAV file: inconsistent format chunk");
    return WavFormat{*encoding, channels, frame_bytes};
}

// Integers are divided by the magnitude of their lowest value, so -32768 gives -1.0 and 32767 a
// little less than 1. Floats pass through unscaled and may lie outside that range.
float decode(WavFormat::Encoding encoding, const uint8_t* p) {
    switch (encoding) {
        case WavFormat::Int16: return static_cast<float>(static_cast<int16_t>(get16(p)) / 32768.0);
        case WavFormat::Int24: {
            // The three bytes as the top of a 32-bit value keep its sign.
            const int32_t v = static_cast<int32_t>((uint32_t(p[0]) << 8) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 24));
            // The bytes FF FF FF become 0xFFFFFF00, which is -256, and so -1/8388608: one step
            // below zero in 24 bits.
            return static_cast<float>(v / 2147483648.0);
        }
        case WavFormat::Int32: return static_cast<float>(static_cast<int32_t>(get32(p)) / 2147483648.0);
        case WavFormat::Float32: {
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
    }
    return 0;
}

}  // namespace

std::vector<uint8_t> wav_header(size_t sample_count) {
    // The size fields have 32 bits; an hour of samples takes 3600 * 48000 * 4 = 691200000 bytes
    // and fits.
    const uint32_t data_bytes = static_cast<uint32_t>(sample_count * 4);
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize);
    put_tag(out, "RIFF");
    // The RIFF size leaves out its own 8-byte chunk header: 50 for an empty file, 62 for three
    // samples.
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

Result<void> WavReader::open(const std::filesystem::path& path) {
    const std::string name = reinterpret_cast<const char*>(path.u8string().c_str());
    auto file = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!*file) return failure(name + ": cannot open the file");
    return open(std::move(file), name);
}

Result<void> WavReader::open(std::unique_ptr<std::istream> in, std::string name) {
    in_ = std::move(in);
    name_ = std::move(name);
    // Starting from zero lets one reader be opened again for another file.
    frames_ = done_ = 0;
    return read_header();
}

Result<void> WavReader::read_header() {
    // The length comes from seeking to the end, so the stream must be seekable. Every chunk size
    // is measured against it.
    in_->seekg(0, std::ios::end);
    const auto end = in_->tellg();
    in_->seekg(0);
    if (end < 0 || !*in_) return failed("cannot read the file");
    const uint64_t size_of_file = static_cast<uint64_t>(end);
    const auto read_at = [this](uint64_t at, uint8_t* out, size_t count) {
        in_->seekg(static_cast<std::streamoff>(at));
        in_->read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
        return in_->gcount() == static_cast<std::streamsize>(count);
    };
    uint8_t riff[12];
    if (size_of_file < 12 || !read_at(0, riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        return failed("not a WAV file (no RIFF/WAVE header)");
    // The RIFF size is not trusted: writers that stream leave it wrong. Chunks are.
    bool have_format = false;
    // The first chunk follows the 12-byte RIFF header. In a file from WavWriter the format chunk
    // is at 12, fact at 38 and data at 50, with the samples from 58.
    uint64_t at = 12;
    // The subtraction is unsigned; it cannot wrap because the loop is left as soon as at passes
    // the end.
    while (size_of_file - at >= 8) {
        uint8_t chunk[8];
        if (!read_at(at, chunk, 8)) return failed("cannot read the file");
        const uint64_t size = get32(chunk + 4);
        const uint64_t room = size_of_file - at - 8;
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16 || size > room) return failed("malformed WAV file: short format chunk");
            uint8_t body[40] = {};
            // Takes 40 bytes at most, enough to reach the end of the subtype GUID; a longer chunk
            // is still skipped by its full size.
            if (!read_at(at + 8, body, static_cast<size_t>(std::min<uint64_t>(size, sizeof body)))) return failed("cannot read the file");
            auto format = wav_format(body, size);
            if (!format) return failed(format.error());
            format_ = *format;
            have_format = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            // The frame size comes from the format chunk, so without one the data could not be
            // divided into frames.
            if (!have_format) return failed("malformed WAV file: data before the format chunk");
            if (size > room) return failed("malformed WAV file: data chunk runs past the end of the file");
            if (size % format_.frame_bytes != 0) return failed("malformed WAV file: data chunk is not whole samples");
            frames_ = size / format_.frame_bytes;
            // read continues from the current position and does no seeking of its own.
            in_->seekg(static_cast<std::streamoff>(at + 8));
            if (!*in_) return failed("cannot read the file");
            return {};
        } else if (size > room) {
            return failed("malformed WAV file: chunk runs past the end of the file");
        }
        at += 8 + size + (size & 1);  // chunks are padded to even lengths
        // An odd-sized last chunk without its padding byte puts at one past the end.
        if (at > size_of_file) break;
    }
    return failed(have_format ? "malformed WAV file: no data chunk" : "malformed WAV file: no format chunk");
}

Result<size_t> WavReader::read(float* dst, size_t max) {
    // The piece limit keeps the buffer to 8192 * 8 = 65536 bytes for 32-bit stereo, so a caller
    // may get fewer than max samples before the end and has to call again.
    const size_t count = static_cast<size_t>(std::min<uint64_t>({max, frames_ - done_, kPieceFrames}));
    if (count == 0) return size_t{0};
    bytes_.resize(count * format_.frame_bytes);
    in_->read(reinterpret_cast<char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
    // The header promised these bytes, so a short read is an error and not the end of the samples.
    if (in_->gcount() != static_cast<std::streamsize>(bytes_.size()))
        return failed("the file ends inside its data chunk (was it cut while playing?)");
    const size_t sample_bytes = format_.frame_bytes / format_.channels;
    const uint8_t* p = bytes_.data();
    for (size_t i = 0; i < count; ++i) {
        const float first = decode(format_.encoding, p);
        p += sample_bytes;
        if (format_.channels == 1) {
            dst[i] = first;  // as it stands, -0 and NaN included
            continue;
        }
        // Halving the sum keeps two full-scale channels within range: 0.5 and -0.25 give 0.125.
        dst[i] = (first + decode(format_.encoding, p)) * 0.5f;
        p += sample_bytes;
    }
    done_ += count;
    return count;
}

// Expects a reader that was just opened, since the buffer is sized by the total and not by what
// remains. Each read returns at least one sample until it is full: 20000 samples arrive as 8192,
// 8192 and 3616.
static Result<std::vector<float>> read_all(WavReader& reader) {
    std::vector<float> samples(reader.total());
    size_t at = 0;
    while (at < samples.size()) {
        auto got = reader.read(samples.data() + at, samples.size() - at);
        if (!got) return failure(got.error());
        at += *got;
    }
    return samples;
}

Result<std::vector<float>> parse_wav(std::span<const uint8_t> bytes) {
    WavReader reader;
    // The stream owns a copy of the bytes, which gives an image in memory the same checks as a
    // file.
    auto in = std::make_unique<std::istringstream>(std::string(bytes.begin(), bytes.end()), std::ios::binary);
    if (auto opened = reader.open(std::move(in), ""); !opened) return failure(opened.error());
    return read_all(reader);
}

Result<std::vector<float>> read_wav_file(const std::filesystem::path& path) {
    WavReader reader;
    if (auto opened = reader.open(path); !opened) return failure(opened.error());
    return read_all(reader);
}

Result<void> WavWriter::open(const std::filesystem::path& path) {
    name_ = reinterpret_cast<const char*>(path.u8string().c_str());
    count_ = 0;
    file_.open(path, std::ios::binary | std::ios::trunc);
    if (!file_) return failure(name_ + ": cannot create the file");
    // Holds the place of the final header, which has the same 58 bytes whatever the count.
    const auto header = wav_header(0);
    file_.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    if (!file_) return failure(name_ + ": cannot write the file");
    return {};
}

Result<void> WavWriter::append(std::span<const float> samples) {
    file_.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size_bytes()));
    if (!file_) return failure(name_ + ": cannot write the file");
    // Counted only after the write succeeded, because finish builds the header from this number.
    count_ += samples.size();
    return {};
}

Result<void> WavWriter::finish() {
    const auto header = wav_header(count_);
    file_.seekp(0);
    file_.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    file_.close();
    // Tested after close because closing flushes what is still buffered, and a full disk may show
    // only then. An earlier failed write also leaves the stream in this state.
    if (file_.fail()) return failure(name_ + ": cannot write the file");
    return {};
}
