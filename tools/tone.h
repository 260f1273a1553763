#pragma once
// A sine at 48000 Hz, steady or an exponential sweep, with short raised-cosine
// fades at both ends so that starting and stopping does not click.
#include <cstddef>

class ToneGenerator {
public:
    ToneGenerator(double from_hz, double to_hz, double seconds, double amplitude);
    size_t total() const { return total_; }
    size_t produced() const { return next_; }
    // Fills dst with up to max next samples; returns how many (0 at the end).
    size_t fill(float* dst, size_t max);
    // The frequency at sample n.
    double frequency_at(size_t n) const;

    static constexpr size_t kFadeSamples = 480;  // 10 ms

private:
    double from_, to_, amplitude_;
    size_t total_, next_ = 0;
    double phase_ = 0;  // in cycles, kept below 1
};
