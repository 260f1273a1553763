/*
 * Goes through char8_t strings, which std::filesystem::path takes as UTF-8 whatever the code page.
 */
#include "utf8_path.h"

std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_text(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}
