#pragma once
// The one WAV format the tool reads and writes: 48000 Hz, mono, 32-bit IEEE
// float, the format samples have at the library's interface.
#include <cstddef>
#include <cstdint>
#include "result.h"
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

inline constexpr uint32_t kWavRate = 48000;

// Header of a file holding sample_count samples: RIFF, "fmt " (IEEE float,
// 18 bytes), "fact", then the "data" chunk header. The samples follow it.
std::vector<uint8_t> wav_header(size_t sample_count);

// The samples of a whole WAV file image; any other format, or a malformed
// header, is refused with the reason.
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

// A UTF-8 path text as a path (on Windows a path made from std::string would
// be read in the ANSI code page).
std::filesystem::path utf8_path(const std::string& text);
