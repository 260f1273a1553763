// The launcher's decisions, free of Windows headers: where the runtime is,
// how the launcher's own command line splits, and the child's command line.
// Texts are UTF-16 code units; unpaired surrogates pass through untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelo::launcher {

// One start of the host, decided before any Windows call is made.
struct StartRequest {
    std::u16string program;         // <launcher folder>\runtime\pythonw.exe
    std::u16string command_line;    // built by build_command_line
    std::u16string working_folder;  // the launcher folder
};

// The folder of the launcher's executable: the path without its last
// component. A drive root keeps its backslash ("C:\"), since "C:" alone would
// name the drive's current folder. No folder part gives nothing.
std::optional<std::u16string> launcher_folder(std::u16string_view executable_path);

// Joins two Windows path components with one backslash.
std::u16string join_path(std::u16string_view first, std::u16string_view second);

// The arguments after the program name, by the Windows command-line rules.
std::vector<std::u16string> split_command_line(std::u16string_view command_line);

// The quoted program path followed by the arguments, written so that
// split_command_line gives the arguments back unchanged.
std::u16string build_command_line(std::u16string_view program, const std::vector<std::u16string>& arguments);

// Everything the launcher needs from its own path and command line; nothing
// when the path has no folder part.
std::optional<StartRequest> make_start_request(std::u16string_view executable_path,
                                               std::u16string_view own_command_line);

// Reads a text of unknown length through a call shaped like
// GetModuleFileNameW: read(buffer, capacity) returns the length written,
// capacity itself when the text was cut short, or 0 on failure. The buffer
// grows until the text fits; a cut text is never returned.
template <typename Read>
std::optional<std::u16string> read_growing(Read read, std::uint32_t first_capacity = 260) {
    constexpr std::uint32_t kLongestPath = 0x8000;  // the longest path Windows can name, with room for NUL
    std::u16string text(first_capacity, u'\0');
    for (;;) {
        const auto capacity = static_cast<std::uint32_t>(text.size());
        const std::uint32_t length = read(text.data(), capacity);
        if (length == 0) return std::nullopt;
        if (length < capacity) {
            text.resize(length);
            return text;
        }
        if (capacity >= kLongestPath) return std::nullopt;
        text.resize(capacity * 2 < kLongestPath ? capacity * 2 : kLongestPath);
    }
}

// Strict UTF-8 to UTF-16 for the launcher's fixed texts; nothing on invalid input.
std::optional<std::u16string> utf16_from_utf8(std::string_view text);

// The error dialog's texts, in UTF-8 (the compilers' execution character set).
inline constexpr std::string_view kErrorText =
    "Não foi possível abrir o KELO Zizuzevaz. Execute o instalador novamente para reparar os arquivos.";
inline constexpr std::string_view kErrorCaption = "KELO Zizuzevaz";

}  // namespace kelo::launcher
