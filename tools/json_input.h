#pragma once
// The JSON texts the tool reads from the library (ka_devices, ka_apps), read
// as RFC 8259 has them by nlohmann-json: a number is
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, a string holds valid UTF-8
// and no raw control byte, and nothing follows the value. Nesting deeper than
// anything the library writes is refused.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "errors/result.h"

// The one JSON value the text holds, or why it is not one ("unreadable JSON ...").
Result<nlohmann::json> parse_json(std::string_view text);

// The number a value holds as a double, or none for any other kind.
inline std::optional<double> json_number(const nlohmann::json& value) {
    if (!value.is_number()) return std::nullopt;
    return value.get<double>();
}

// A member of an object, or null when it is not there (or the value is no object).
inline const nlohmann::json* json_member(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}
