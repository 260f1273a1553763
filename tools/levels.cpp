/*
 * Measures sample peaks, converts between amplitude and dBFS, and looks up the highest peak in a
 * range of recent blocks.
 */
#include "levels.h"

#include <algorithm>

#include <cmath>
#include <cstdio>

float peak_of(std::span<const float> samples) {
    float peak = 0;
    for (float s : samples) {
        // Every comparison with NaN is false, so an unreplaced NaN would be passed over.
        const float magnitude = std::isnan(s) ? 1.0f : std::fabs(s);
        if (magnitude > peak) peak = magnitude;
    }
    return peak;
}

double to_dbfs(double peak) { return peak > 0 ? 20.0 * std::log10(peak) : -INFINITY; }

double from_dbfs(double dbfs) { return std::pow(10.0, dbfs / 20.0); }

std::string format_dbfs(double peak) {
    const double db = to_dbfs(peak);
    if (!std::isfinite(db)) return db > 0 ? "+inf dBFS" : "-inf dBFS";
    char text[32];
    // Rounded first, so a level just below 0 does not show as "-0.0".
    const double shown = std::round(db * 10) / 10;
    std::snprintf(text, sizeof text, shown > 0 ? "%+.1f dBFS" : "%.1f dBFS", shown == 0 ? 0.0 : shown);
    return text;
}

float RecentPeaks::highest(size_t first, size_t last) const {
    // After 300 blocks the oldest one held is 300 - 256 = 44; blocks 256 to 299 have taken over
    // slots 0 to 43.
    const size_t oldest = count_ > kHeld ? count_ - kHeld : 0;
    float peak = 0;
    for (size_t b = std::max(first, oldest); b < std::min(last, count_); ++b) peak = std::max(peak, peaks_[b % kHeld]);
    return peak;
}
