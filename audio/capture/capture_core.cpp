/*
 * Works out how much silence a gap is worth and turns raw engine bytes into mono samples. Bytes
 * gather in a CaptureFifo until convert_into moves the whole frames to a SampleQueue. Nothing here
 * locks: run_capture_loop holds the queue lock around the conversion.
 */
#include "capture/capture_core.h"

#include <algorithm>
#include <cstring>

size_t silence_samples(int64_t elapsed_ns) {
    if (elapsed_ns <= 0) return 0;
    const int64_t seconds = elapsed_ns / 1'000'000'000;
    const int64_t nanoseconds = elapsed_ns % 1'000'000'000;
    // A gap of 250 ms gives 0.25 x 48000 = 12000 samples.
    const double samples = (static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9) * 48000.0;
    // Capped while still a double, so a huge gap never reaches the cast.
    if (samples >= static_cast<double>(kMaxSilenceFill)) return kMaxSilenceFill;
    return static_cast<size_t>(samples);
}

CaptureFifo::CaptureFifo(int channels)
    : channels_(channels), frame_bytes_(4 * static_cast<size_t>(channels)) {
    bytes_.reserve(kCaptureFifoInitialBytes);
}

void CaptureFifo::append(const uint8_t* bytes, size_t count) {
    bytes_.insert(bytes_.end(), bytes, bytes + count);
}

void CaptureFifo::append_zeros(size_t count) {
    bytes_.resize(bytes_.size() + count, 0);
}

namespace {

// The engine's floats are little-endian, as is every machine this runs on.
float read_float(const uint8_t* bytes) {
    float value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace

size_t CaptureFifo::convert_into(SampleQueue& queue) {
    const size_t frames = bytes_.size() / frame_bytes_;
    if (frames == 0) return 0;
    samples_.resize(frames);
    const uint8_t* frame = bytes_.data();
    const float divisor = static_cast<float>(channels_);
    for (size_t i = 0; i < frames; ++i, frame += frame_bytes_) {
        float s = read_float(frame);
        // Only the first two channels are read, so the division gives a true average for one or
        // two channels only: 0.5 and 0.25 become 0.375.
        if (channels_ != 1) s = s + read_float(frame + 4);
        samples_[i] = s / divisor;
    }
    queue.append(samples_.data(), frames);
    // With 8-byte frames, 20 bytes held give 2 samples: 16 bytes go and 4 wait for the next
    // append.
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(frames * frame_bytes_));
    return frames;
}
