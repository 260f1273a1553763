/*
 * Measures tones and delivery pace in recorded samples, with 48000 Hz built in as the rate.
 * measure_tone cuts the steady part out of a recording, takes its level from rms_of and its
 * frequency from zero_crossing_frequency. tone_presence instead asks amplitude_at about one known
 * frequency and its neighbours. The functions keep no state between calls, and those returning an
 * optional give none when the input cannot support a result.
 */
#include "signal_analysis.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {
constexpr double kRate = 48000;
}

double rms_of(std::span<const float> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (float s : samples) sum += double(s) * s;
    return std::sqrt(sum / samples.size());
}

double amplitude_at(std::span<const float> samples, double hz) {
    const size_t n = samples.size();
    // A single sample would make the window's divisor n - 1 zero.
    if (n < 2) return 0;
    const double omega = 2 * std::numbers::pi * hz / kRate;
    const double coefficient = 2 * std::cos(omega);
    double s1 = 0, s2 = 0, window_sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (n - 1));
        window_sum += w;
        const double s0 = w * samples[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double real = s1 - s2 * std::cos(omega);
    const double imaginary = s2 * std::sin(omega);
    // The factor 2 is there because a real sine splits its amplitude evenly between hz and -hz;
    // dividing by the window's sum undoes both the length and the taper.
    return 2 * std::hypot(real, imaginary) / window_sum;
}

TonePresence tone_presence(std::span<const float> samples, double hz) {
    TonePresence presence;
    if (samples.size() < 2) {
        presence.over_noise_db = -INFINITY;
        return presence;
    }
    presence.amplitude = amplitude_at(samples, hz);
    // With 4800 samples a bin is 10 Hz, so a 1000 Hz tone is compared with 920 to 960 Hz and 1040
    // to 1080 Hz.
    const double bin = kRate / samples.size();
    double sum = 0;
    int count = 0;
    for (int k = 4; k <= 8; ++k) {
        for (const int side : {-1, 1}) {
            const double at = hz + side * k * bin;
            // Neighbours at or beyond 0 Hz and half the sample rate are left out, and the mean is
            // taken over those that remain.
            if (at <= 0 || at >= kRate / 2) continue;
            sum += amplitude_at(samples, at);
            ++count;
        }
    }
    presence.noise = count ? sum / count : 0;
    // The zero cases come first so that the logarithm gets neither a zero ratio nor a division by
    // zero.
    if (presence.amplitude <= 0) presence.over_noise_db = -INFINITY;
    else if (presence.noise <= 0) presence.over_noise_db = INFINITY;
    else presence.over_noise_db = 20 * std::log10(presence.amplitude / presence.noise);
    return presence;
}

std::optional<double> zero_crossing_frequency(std::span<const float> samples, float hysteresis) {
    double first = 0, last = 0, zero = 0;
    size_t count = 0;
    bool armed = false;     // went below -hysteresis since the last counted crossing
    bool have_zero = false; // zero holds where the signal last rose through zero while armed
    for (size_t i = 1; i < samples.size(); ++i) {
        const float a = samples[i - 1], b = samples[i];
        // A rise through zero that fell back below -hysteresis before reaching +hysteresis was
        // noise, so its position is dropped.
        if (b < -hysteresis) {
            armed = true;
            have_zero = false;
        }
        if (armed && a < 0 && b >= 0) {
            // Straight line between the two samples: a = -0.25 and b = 0.75 put the crossing a
            // quarter of the way from sample i - 1 to i.
            zero = (i - 1) + double(-a) / (double(b) - a);
            have_zero = true;
        }
        // Tested after the crossing, so one steep step from below zero to above +hysteresis is
        // located and counted in the same pass.
        if (armed && have_zero && b > hysteresis) {
            if (count == 0) first = zero;
            last = zero;
            ++count;
            armed = false;
            have_zero = false;
        }
    }
    if (count < 2 || last <= first) return std::nullopt;
    // The crossings enclose one period fewer than their number: three at 10, 58 and 106 give 2 *
    // 48000 / 96 = 1000 Hz.
    return (count - 1) * kRate / (last - first);
}

std::optional<size_t> first_above(std::span<const float> samples, float threshold) {
    for (size_t i = 0; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > threshold) return i;
    return std::nullopt;
}

std::optional<ToneMeasurement> measure_tone(std::span<const float> samples, double floor_amplitude, size_t edge) {
    float peak = 0;
    for (float s : samples) peak = std::max(peak, std::fabs(s));
    if (peak <= floor_amplitude) return std::nullopt;
    const float threshold = peak / 10;
    const auto onset = first_above(samples, threshold);
    size_t end = samples.size();
    while (end > 0 && std::fabs(samples[end - 1]) <= threshold) --end;
    // This also keeps the unsigned length below from wrapping: with onset 1000 and edge 480, end
    // must be at least 2440, which leaves 480 samples.
    if (!onset || end < *onset + 2 * edge + 480) return std::nullopt;  // 10 ms at least between the edges
    ToneMeasurement m;
    m.onset = *onset;
    const auto steady = samples.subspan(*onset + edge, end - *onset - 2 * edge);
    m.steady_samples = steady.size();
    m.amplitude = rms_of(steady) * std::numbers::sqrt2;
    // The hysteresis follows the measured level, at a quarter of it, so quiet and loud tones are
    // treated alike.
    const auto hz = zero_crossing_frequency(steady, static_cast<float>(m.amplitude / 4));
    if (!hz) return std::nullopt;
    m.hz = *hz;
    return m;
}

std::optional<PaceMeasurement> measure_pace(std::span<const PacePoint> points) {
    if (points.size() < 2) return std::nullopt;
    double mean_t = 0, mean_n = 0;
    for (const auto& p : points) {
        mean_t += p.seconds;
        mean_n += p.samples;
    }
    mean_t /= points.size();
    mean_n /= points.size();
    double stt = 0, stn = 0;
    for (const auto& p : points) {
        // Sums around the means: the slope is the covariance of time and samples over the variance
        // of time, which is zero when all readings share one instant.
        stt += (p.seconds - mean_t) * (p.seconds - mean_t);
        stn += (p.seconds - mean_t) * (p.samples - mean_n);
    }
    if (stt <= 0) return std::nullopt;
    PaceMeasurement m;
    m.rate = stn / stt;
    m.span = points.back().seconds - points.front().seconds;
    for (const auto& p : points) {
        // The fitted line runs through the mean point. The distance counts in both directions,
        // early or late: 480 samples off is 0.01 s.
        const double fitted = mean_n + m.rate * (p.seconds - mean_t);
        m.worst_lag = std::max(m.worst_lag, std::fabs(p.samples - fitted) / kRate);
    }
    return m;
}
