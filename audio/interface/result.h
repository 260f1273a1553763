#pragma once
// Failures travel as values: a result holds the wanted value or an error text
// in the form context + ": " + detail.
#include <expected>
#include <string>
#include <string_view>

template <class T>
using Result = std::expected<T, std::string>;

// context + ": " + detail.
std::string with_context(std::string_view context, std::string_view detail);

inline std::unexpected<std::string> failure(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}
