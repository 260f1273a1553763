#pragma once
// The decisions of the capture loop, free of Windows: when silence is owed
// and how much, the byte FIFO and its conversion to mono samples, the cap.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "streams/sample_queue.h"

inline constexpr int64_t kSilenceAfterNs = 80'000'000;     // more than 80 ms without data
inline constexpr size_t kMaxSilenceFill = 48000;           // one second per fill
inline constexpr size_t kCaptureQueueLimit = 480000;       // ten seconds, newest kept
inline constexpr size_t kCaptureFifoInitialBytes = 65536;

// Whether a gap of elapsed_ns since the last conversion or fill earns silence.
inline bool silence_due(int64_t elapsed_ns) {
    return elapsed_ns > kSilenceAfterNs;
}

// The samples of silence a gap of elapsed_ns is worth at 48 kHz:
// (seconds + nanoseconds / 1e9) x 48000 in double, truncated, at most 48000.
size_t silence_samples(int64_t elapsed_ns);

// Raw bytes from the engine not yet converted: float32 little-endian frames
// of one or two channels.
class CaptureFifo {
public:
    explicit CaptureFifo(int channels);

    void append(const uint8_t* bytes, size_t count);
    void append_zeros(size_t count);
    size_t size() const { return bytes_.size(); }
    size_t frame_bytes() const { return frame_bytes_; }
    bool holds_frame() const { return bytes_.size() >= frame_bytes_; }

    // Converts every whole frame, oldest first, into mono samples (two
    // channels averaged) appended to the queue in one step; the bytes of an
    // incomplete frame stay. Returns the number of samples appended.
    size_t convert_into(SampleQueue& queue);

private:
    int channels_;
    size_t frame_bytes_;
    std::vector<uint8_t> bytes_;
    std::vector<float> samples_;
};

// Drops the oldest samples beyond kCaptureQueueLimit.
inline void cap_capture_queue(SampleQueue& queue) {
    if (queue.length() > kCaptureQueueLimit) queue.keep_newest(kCaptureQueueLimit);
}
