#pragma once
// Peak levels in dBFS: 0 dBFS is a sample of magnitude 1.0.
#include <array>
#include <cstddef>
#include <span>
#include <string>

// Largest magnitude in the samples; 0 for none. A NaN counts as full scale,
// so broken audio does not show as silence.
float peak_of(std::span<const float> samples);

// 20·log10(peak); minus infinity for a peak of 0.
double to_dbfs(double peak);

// "-6.0 dBFS", "-inf dBFS", "+2.5 dBFS" (above full scale: clipping).
std::string format_dbfs(double peak);

// Amplitude of a level in dBFS.
double from_dbfs(double dbfs);

// The peaks of the last blocks written to a stream, by block number: what the
// display of a playing stream needs, however long it plays. Older blocks are
// forgotten, so the memory it takes never grows.
class RecentPeaks {
public:
    static constexpr size_t kHeld = 256;

    // The peak of the next block (numbered from 0).
    void push(float peak) { peaks_[count_++ % kHeld] = peak; }
    size_t count() const { return count_; }
    // The highest peak of blocks first to last (exclusive) still held; 0 for none.
    float highest(size_t first, size_t last) const;

private:
    std::array<float, kHeld> peaks_{};
    size_t count_ = 0;
};
