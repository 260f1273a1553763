#pragma once
// Volumes as text: the shortest decimal that reads back as the same 32-bit
// float; fixed notation for decimal exponents -6 to 12 with at least one
// fractional digit, else d[.ddd]e±X; NaN and infinities are null.
#include <string>

void append_volume(std::string& out, float value);
std::string format_volume(float value);
