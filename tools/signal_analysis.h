#pragma once
// Measurements of recorded audio at 48000 Hz that the check's rows rest on:
// the level and frequency of a tone, where it starts, the level of one given
// frequency, and the pace at which a stream delivers samples.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

// Root mean square of the samples; 0 for none.
double rms_of(std::span<const float> samples);

// Amplitude (peak of a sine) of the component at hz, by Goertzel over a Hann
// window: a sine of amplitude a at exactly hz gives a, other frequencies far
// from hz give almost nothing.
double amplitude_at(std::span<const float> samples, double hz);

// A tone against the noise at its frequency: its amplitude at hz beside the
// mean amplitude at the neighbouring frequencies 4 to 8 bins (48000 / n Hz
// each) away on either side, outside the main lobe of the Hann window, where a
// steady sine leaves next to nothing. over_noise_db is infinite for a tone
// over no noise at all, and minus infinity for no tone.
struct TonePresence {
    double amplitude = 0;
    double noise = 0;
    double over_noise_db = 0;
};
TonePresence tone_presence(std::span<const float> samples, double hz);

// Frequency of the dominant tone from its rising zero crossings, each taken
// only after the signal has gone below -hysteresis and crossing counted once
// it rises above +hysteresis (noise below that level cannot add crossings).
// Interpolated between samples; none when fewer than two crossings.
std::optional<double> zero_crossing_frequency(std::span<const float> samples, float hysteresis);

// The first sample whose magnitude exceeds threshold.
std::optional<size_t> first_above(std::span<const float> samples, float threshold);

// A played tone found in a recording.
struct ToneMeasurement {
    size_t onset = 0;          // first sample above a tenth of the tone's peak
    size_t steady_samples = 0; // length of the part measured (fades left out)
    double hz = 0;             // measured frequency
    double amplitude = 0;      // measured amplitude (sqrt 2 times the RMS of the steady part)
};

// Finds the tone in the recording and measures its steady part, leaving out
// edge samples at both ends (the fades). None when nothing stands out above
// the floor amplitude, or the tone is too short to measure.
std::optional<ToneMeasurement> measure_tone(std::span<const float> samples, double floor_amplitude, size_t edge);

// How fast a stream delivered: (seconds since start, samples so far) readings.
struct PacePoint {
    double seconds;
    double samples;
};
struct PaceMeasurement {
    double rate = 0;        // samples per second, the least-squares slope
    double worst_lag = 0;   // seconds: largest distance of a reading from that line
    double span = 0;        // seconds between the first and last reading
};
// None for fewer than two readings or readings all at one instant.
std::optional<PaceMeasurement> measure_pace(std::span<const PacePoint> points);
