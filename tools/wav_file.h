#pragma once
// WAV files of the tool. It writes 48000 Hz mono 32-bit IEEE float, the
// format samples have at the library's interface; it reads what people have
// at that rate: 16-, 24- and 32-bit integer PCM or 32-bit float, mono or
// stereo, plain or WAVE_FORMAT_EXTENSIBLE, as mono floats (stereo as the
// average of its channels). No other rate is read: nothing here resamples.
#include <cstddef>
#include <cstdint>
#include "errors/result.h"
#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <vector>

inline constexpr uint32_t kWavRate = 48000;

// Header of a file holding sample_count samples: RIFF, "fmt " (IEEE float,
// 18 bytes), "fact", then the "data" chunk header. The samples follow it.
std::vector<uint8_t> wav_header(size_t sample_count);

// How the samples of a file lie in its data chunk.
struct WavFormat {
    enum Encoding { Int16, Int24, Int32, Float32 } encoding = Float32;
    uint16_t channels = 1;
    uint16_t frame_bytes = 4;  // block align: one sample of every channel
};

// Reads a WAV file a piece at a time, so that a long file takes no more
// memory than a short one.
class WavReader {
public:
    // Reads the header up to the data chunk; the name prefixes every error text.
    Result<void> open(const std::filesystem::path& path);
    Result<void> open(std::unique_ptr<std::istream> in, std::string name);
    const WavFormat& format() const { return format_; }
    // Mono samples (frames) in the data chunk, and those not yet read.
    size_t total() const { return static_cast<size_t>(frames_); }
    size_t remaining() const { return static_cast<size_t>(frames_ - done_); }
    // Up to max next samples as mono floats; 0 at the end.
    Result<size_t> read(float* dst, size_t max);

private:
    Result<void> read_header();
    Failure failed(const std::string& why) const { return failure(name_ + ": " + why); }

    std::unique_ptr<std::istream> in_;
    std::string name_;
    WavFormat format_;
    uint64_t frames_ = 0, done_ = 0;
    std::vector<uint8_t> bytes_;  // one piece of the data chunk, reused
};

// The samples of a whole WAV file image, as mono floats; any other format,
// or a malformed header, is refused with the reason.
Result<std::vector<float>> parse_wav(std::span<const uint8_t> bytes);

Result<std::vector<float>> read_wav_file(const std::filesystem::path& path);

// Writes a WAV file as samples arrive and completes its header on finish, so
// a recording stopped early is still a valid file.
class WavWriter {
public:
    Result<void> open(const std::filesystem::path& path);
    Result<void> append(std::span<const float> samples);
    Result<void> finish();
    size_t samples_written() const { return count_; }

private:
    std::ofstream file_;
    std::string name_;
    size_t count_ = 0;
};
