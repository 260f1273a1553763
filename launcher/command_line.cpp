/*
 * Turns the launcher's own path and command line into the program, command line and working folder
 * of the child process. make_start_request drives it: it finds the folder, builds the
 * interpreter's path, splits the incoming arguments and quotes them again behind its own.
 * split_command_line and build_command_line are inverse rules for backslashes and quotation marks,
 * so a change to one needs the matching change to the other. utf16_from_utf8 stands apart and only
 * decodes text. The functions share no state, and an empty optional reports input that cannot be
 * used.
 */
#include "command_line.h"

namespace kelo::launcher {
namespace {

constexpr char16_t kQuote = u'"';
constexpr char16_t kBackslash = u'\\';

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

std::size_t skip_blanks(std::u16string_view text, std::size_t at) {
    while (at < text.size() && is_blank(text[at])) ++at;
    return at;
}

}  // namespace

std::optional<std::u16string> launcher_folder(std::u16string_view executable_path) {
    const std::size_t last = executable_path.rfind(kBackslash);
    if (last == std::u16string_view::npos) return std::nullopt;
    std::u16string folder(executable_path.substr(0, last));
    // "C:\a.exe" leaves "C:", which becomes "C:\"; "\a.exe" leaves an empty text, which becomes
    // "\".
    if (folder.empty() || folder.back() == u':') folder.push_back(kBackslash);
    return folder;
}

std::u16string join_path(std::u16string_view first, std::u16string_view second) {
    std::u16string joined(first);
    if (joined.empty() || joined.back() != kBackslash) joined.push_back(kBackslash);
    joined.append(second);
    return joined;
}

std::vector<std::u16string> split_command_line(std::u16string_view text) {
    std::vector<std::u16string> arguments;
    std::size_t at = 0;
    // The program name: quotation marks only toggle quoting, backslashes are plain.
    bool quoting = false;
    for (; at < text.size(); ++at) {
        if (text[at] == kQuote) {
            quoting = !quoting;
        } else if (!quoting && is_blank(text[at])) {
            break;
        }
    }
    // A text that holds only the program name ends here with at == text.size(), so the loop below
    // never runs and no argument results.
    at = skip_blanks(text, at);

    std::u16string current;
    quoting = false;
    bool ends_with_closing_quote = false;
    while (at < text.size()) {
        const char16_t c = text[at];
        if (!quoting && is_blank(c)) {
            arguments.push_back(std::move(current));
            current.clear();
            ends_with_closing_quote = false;
            at = skip_blanks(text, at);
            continue;
        }
        if (c == kBackslash) {
            // Backslashes are special only in a run that meets a quotation mark. Before one, each
            // pair gives one backslash and an odd one left over makes the mark literal: three and
            // a mark give one backslash and a plain mark.
            std::size_t run = 0;
            while (at + run < text.size() && text[at + run] == kBackslash) ++run;
            ends_with_closing_quote = false;
            if (at + run < text.size() && text[at + run] == kQuote) {
                current.append(run / 2, kBackslash);
                at += run;
                if (run % 2 == 1) {
                    current.push_back(kQuote);
                    ++at;
                }
                // An even run leaves the quotation mark to the quoting rule.
            } else {
                current.append(run, kBackslash);
                at += run;
            }
            continue;
        }
        if (c == kQuote) {
            if (!quoting) {
                quoting = true;
                ends_with_closing_quote = false;
                // Inside quotes a doubled mark stands for one literal mark and quoting goes on, so
                // "a""b" gives a"b.
                ++at;
            } else if (at + 1 < text.size() && text[at + 1] == kQuote) {
                current.push_back(kQuote);
                ends_with_closing_quote = false;
                at += 2;
            } else {
                quoting = false;
                ends_with_closing_quote = true;
                ++at;
            }
            continue;
        }
        current.push_back(c);
        ends_with_closing_quote = false;
        ++at;
    }
    // An empty last argument written as "" leaves current empty, and only ends_with_closing_quote
    // tells it from trailing blanks, which add no argument.
    if (!current.empty() || quoting || ends_with_closing_quote) arguments.push_back(std::move(current));
    return arguments;
}

std::u16string build_command_line(std::u16string_view program, const std::vector<std::u16string>& arguments) {
    std::u16string line;
    line.push_back(kQuote);
    line.append(program);
    line.push_back(kQuote);
    for (const std::u16string& argument : arguments) {
        line.push_back(u' ');
        // These are the blanks is_blank knows; an argument with one of them would be split if left
        // bare, and an empty one would vanish.
        const bool enclose = argument.empty() || argument.find_first_of(u" \t") != std::u16string::npos;
        if (enclose) line.push_back(kQuote);
        std::size_t backslashes = 0;  // pending: their count depends on what follows them
        for (const char16_t c : argument) {
            if (c == kBackslash) {
                ++backslashes;
                continue;
            }
            if (c == kQuote) {
                // The pending backslashes are doubled and one more escapes the mark: one backslash
                // before a mark is written as three, which split_command_line reads back as one
                // and a literal mark.
                line.append(backslashes * 2 + 1, kBackslash);
            } else {
                line.append(backslashes, kBackslash);
            }
            line.push_back(c);
            backslashes = 0;
        }
        if (enclose) {
            line.append(backslashes * 2, kBackslash);
            line.push_back(kQuote);
        } else {
            line.append(backslashes, kBackslash);
        }
    }
    return line;
}

std::optional<StartRequest> make_start_request(std::u16string_view executable_path,
                                               std::u16string_view own_command_line) {
    std::optional<std::u16string> folder = launcher_folder(executable_path);
    if (!folder) return std::nullopt;
    StartRequest request;
    request.program = join_path(join_path(*folder, u"runtime"), u"pythonw.exe");
    std::vector<std::u16string> arguments{u"-I", u"-m", u"kelo"};
    for (std::u16string& forwarded : split_command_line(own_command_line)) arguments.push_back(std::move(forwarded));
    request.command_line = build_command_line(request.program, arguments);
    // The folder is moved out last, because join_path above still reads it.
    request.working_folder = std::move(*folder);
    return request;
}

std::optional<std::u16string> utf16_from_utf8(std::string_view text) {
    std::u16string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        char32_t code = 0;
        std::size_t length = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            code = lead, length = 1, minimum = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            code = lead & 0x1F, length = 2, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            code = lead & 0x0F, length = 3, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            code = lead & 0x07, length = 4, minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        // The whole sequence must fit before its continuation bytes are read; text cut in
        // mid-character is refused.
        if (at + length > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[at + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            code = (code << 6) | (next & 0x3F);
        }
        // The minimum refuses overlong forms: C0 80 decodes to 0, below 0x80. Surrogate values and
        // those above 0x10FFFF are no valid characters either.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
        if (code >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper ten bits give 0xD83D and whose lower ten give
            // 0xDE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        at += length;
    }
    return out;
}

}  // namespace kelo::launcher
