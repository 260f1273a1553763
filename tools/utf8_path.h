#pragma once
// Paths from and to the UTF-8 texts the tool works in (on Windows a path made
// from a std::string would be read in the ANSI code page).
#include <filesystem>
#include <string>

std::filesystem::path utf8_path(const std::string& text);
std::string utf8_text(const std::filesystem::path& path);
