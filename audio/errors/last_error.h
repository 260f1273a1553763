#pragma once
// The process-wide error slot behind ka_error, and the texts handed to callers.
#include <string>
#include <string_view>

#include "errors/error_texts.h"

// Stores a copy of the text (NUL bytes become spaces) as the last error.
void set_last_error(std::string_view text);
// The same with the text itself as the stored one: no copy, so no memory is
// needed (for callers that must not throw).
void store_last_error(std::string text);

// A copy of the last error text ("" before any store).
std::string last_error_text();

// A malloc'ed NUL-terminated copy that ka_free releases.
char* hand_out_text(std::string_view text);

