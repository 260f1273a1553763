#pragma once
// Peak levels in dBFS: 0 dBFS is a sample of magnitude 1.0.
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
