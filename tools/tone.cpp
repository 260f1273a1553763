/*
 * Produces a sine piece by piece: successive fill calls carry on from next_ and phase_, so the
 * block size does not change the sound.
 */
#include "tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "wav_file.h"

ToneGenerator::ToneGenerator(double from_hz, double to_hz, double seconds, double amplitude)
    : from_(from_hz), to_(to_hz), amplitude_(amplitude),
      total_(static_cast<size_t>(std::llround(seconds * kWavRate))) {}

// Equal time steps multiply the frequency equally: a sweep from 100 to 400 Hz passes 200 Hz
// halfway. A total of 1 would divide by zero.
double ToneGenerator::frequency_at(size_t n) const {
    if (total_ <= 1 || from_ == to_) return from_;
    return from_ * std::pow(to_ / from_, static_cast<double>(n) / static_cast<double>(total_ - 1));
}

size_t ToneGenerator::fill(float* dst, size_t max) {
    const size_t count = std::min(max, total_ - next_);
    // A tone shorter than two full fades gets fades of half its length.
    const size_t fade = std::min(kFadeSamples, total_ / 2);
    for (size_t i = 0; i < count; ++i, ++next_) {
        double gain = amplitude_;
        const size_t from_end = total_ - 1 - next_;
        // Distance to the nearer end, so one formula serves both fades; it is 0 at the first and
        // last sample, which are therefore silent.
        const size_t edge = std::min(next_, from_end);
        if (edge < fade) gain *= 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(edge) / fade);
        dst[i] = static_cast<float>(gain * std::sin(2 * std::numbers::pi * phase_));
        // Summing the instantaneous frequency keeps the phase continuous in a sweep.
        phase_ += frequency_at(next_) / kWavRate;
        phase_ -= std::floor(phase_);
    }
    return count;
}
