#pragma once
// Pieces of compact JSON shared by the device list, the application list and
// the volume state file.
#include <string>
#include <string_view>

// Appends text as a JSON string: quotation mark and backslash escaped,
// \b \t \n \f \r, other controls as \u00xx; everything else copied unchanged.
void append_json_string(std::string& out, std::string_view text);
