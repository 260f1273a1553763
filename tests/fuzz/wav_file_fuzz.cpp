// WAV reading: any bytes are read or refused without a fault, and what is
// read is no more samples than the bytes could hold, integer PCM within
// full scale.
#include <cmath>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "fuzz_check.h"
#include "wav_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WavReader reader;
    auto in = std::make_unique<std::istringstream>(std::string(reinterpret_cast<const char*>(data), size), std::ios::binary);
    if (!reader.open(std::move(in), "fuzz")) return 0;
    // The smallest frame is two bytes (16-bit mono).
    FUZZ_CHECK(reader.total() <= size / 2);
    const bool integer = reader.format().encoding != WavFormat::Float32;
    float piece[1024];
    size_t read = 0;
    while (true) {
        auto got = reader.read(piece, sizeof piece / sizeof piece[0]);
        FUZZ_CHECK(got.has_value());  // the header said no more than the bytes hold
        if (*got == 0) break;
        for (size_t i = 0; i < *got; ++i) FUZZ_CHECK(!integer || std::fabs(piece[i]) <= 1.0f);
        read += *got;
    }
    FUZZ_CHECK(read == reader.total());
    auto whole = parse_wav(std::span(data, size));
    FUZZ_CHECK(whole.has_value() && whole->size() == read);
    return 0;
}
