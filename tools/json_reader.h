#pragma once
// A reader of the JSON texts the library writes (ka_devices, ka_apps, the
// volume state file). Deep nesting is refused, not recursed into.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

struct JsonValue {
    enum Kind { Null, Boolean, Number, String, Array, Object } kind = Null;
    bool boolean = false;
    double number = 0;
    std::string text;  // a string, or a number as written
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    const JsonValue* member(const std::string& key) const {
        auto found = members.find(key);
        return found == members.end() ? nullptr : &found->second;
    }
};

// The one JSON value the text holds, or why it is not one.
Result<JsonValue> parse_json(std::string_view text);
