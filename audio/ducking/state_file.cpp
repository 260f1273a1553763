/*
 * Converts between the owed volumes in memory and the flat JSON object of names and numbers kept
 * in the state file, and derives the paths that go with that file. On the way out,
 * state_file_entries flattens SavedSessions, merged_state_file lays the result over what the file
 * holds, and state_file_text writes it. On the way in, parse_state_file reads the text through
 * Reader and saved_sessions_from_file splits the entries again. Session identifiers survive the
 * flat form because their left level travels as a second entry under a derived name. Nothing here
 * opens a file.
 */
#include "ducking/state_file.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "text/json_text.h"
#include "text/utf8.h"
#include "text/volume_number.h"

namespace {

constexpr std::string_view kLeftLevelMarker = "left level:";

// Both spellings of a left level's name are recognised, the marker in front and the NUL behind, so
// that neither is taken for a session with a volume of its own.
bool is_left_level_name(const std::string& name) {
    return name.starts_with(kLeftLevelMarker) || (!name.empty() && name.back() == '\0');
}

}  // namespace

std::string left_level_name(const std::string& session_id) {
    std::string name(kLeftLevelMarker);
    name += session_id;
    return name;
}

std::string nul_left_level_name(const std::string& session_id) {
    // The character is appended, not a string literal: "\0" as a C string would add nothing.
    return session_id + '\0';
}

// An identifier A saved at 0.8 and left at 0.2 becomes two entries, A with 0.8 and "left level:A"
// with 0.2, which saved_sessions_from_file joins again. The pass is not written and comes back as
// 0.
SavedVolumes state_file_entries(const SavedSessions& saved) {
    SavedVolumes entries = saved.by_instance;
    for (const auto& [session_id, first] : saved.by_session) {
        // When the name is already an instance entry, that entry wins and no left level is
        // written: with one beside it, the reader would take the instance for a session
        // identifier.
        if (!entries.try_emplace(session_id, first.volume).second) continue;
        entries.insert_or_assign(left_level_name(session_id), first.left);
    }
    return entries;
}

SavedSessions saved_sessions_from_file(const SavedVolumes& entries) {
    SavedSessions saved;
    for (const auto& [name, volume] : entries) {
        // A level is reached through the name it belongs to, so one whose main entry is absent is
        // dropped. Where both spellings exist, the marker's is used.
        if (is_left_level_name(name)) continue;
        auto left = entries.find(left_level_name(name));
        if (left == entries.end()) left = entries.find(nul_left_level_name(name));
        if (left != entries.end()) {
            saved.by_session.emplace(name, SavedSessions::FirstSaved{volume, 0, left->second});
        } else {
            saved.by_instance.emplace(name, volume);
        }
    }
    return saved;
}

std::unordered_set<std::string> state_file_names(const SavedSessions& saved) {
    std::unordered_set<std::string> names;
    for (const auto& [name, volume] : state_file_entries(saved)) names.insert(name);
    // state_file_entries adds levels under the marker only. The NUL spelling is listed as well, so
    // that a merge releasing these names also clears it from a file that holds it.
    for (const auto& [session_id, first] : saved.by_session) names.insert(nul_left_level_name(session_id));
    return names;
}

// Names in neither released nor entries keep the volume the file has for them. A released name
// that is still in entries stays, and for a name in both maps the volume from entries replaces the
// file's.
SavedVolumes merged_state_file(SavedVolumes file, const SavedVolumes& entries,
                               const std::unordered_set<std::string>& released) {
    for (const std::string& name : released) {
        if (!entries.contains(name)) file.erase(name);
    }
    for (const auto& [name, volume] : entries) file.insert_or_assign(name, volume);
    return file;
}

// Compares names only: a file with another volume under the same name still holds it, and empty
// entries are held by any file.
bool holds_all(const SavedVolumes& file, const SavedVolumes& entries) {
    for (const auto& [name, volume] : entries) {
        if (!file.contains(name)) return false;
    }
    return true;
}

namespace {

// A full path without the \\?\ prefix that only lifts the length limit:
// \\?\C:\x is C:\x, and \\?\UNC\server\x is \\server\x.
std::string without_long_path_prefix(std::string_view path) {
    const std::string lower = ascii_lower(path);
    // Tested before the shorter prefix, which would match too and leave UNC\server\x. Cutting
    // seven characters keeps the backslash before the server, and the one added makes the pair.
    if (lower.starts_with("\\\\?\\unc\\")) return "\\" + std::string(path.substr(7));
    if (lower.starts_with("\\\\?\\")) return std::string(path.substr(4));
    return std::string(path);
}

}  // namespace

bool same_state_file_key(std::string_view a, std::string_view b) {
    const std::string plain_a = without_long_path_prefix(a), plain_b = without_long_path_prefix(b);
    return plain_a.size() == plain_b.size() && ascii_lower(plain_a) == ascii_lower(plain_b);
}

// The entries come in the map's own order, which is unspecified, so equal maps may give different
// texts.
std::string state_file_text(const SavedVolumes& volumes) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, volume] : volumes) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
        out += ':';
        append_volume(out, volume);
    }
    out += '}';
    return out;
}

namespace {

// A cursor over the text; every step looks at most a few bytes ahead and
// never recurses, whatever the input.
class Reader {
public:
    // The view is not copied: the text must outlive the reader. A failed string() or number() may
    // leave the cursor partway, so the caller has to give up rather than try another reading.
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const { return pos_ >= text_.size(); }

    void skip_whitespace() {
        while (!at_end()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    bool take(char wanted) {
        if (at_end() || text_[pos_] != wanted) return false;
        ++pos_;
        return true;
    }

    bool peek(char wanted) const { return !at_end() && text_[pos_] == wanted; }

    std::optional<std::string> string() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (true) {
            if (at_end()) return std::nullopt;
            const char c = text_[pos_++];
            if (c == '"') return out;
            // Where char is signed, bytes from 0x80 up are negative; without the cast they would
            // pass for control characters and every non-ASCII name would be refused.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_end()) return std::nullopt;
            switch (text_[pos_++]) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    const auto unit = hex4();
                    if (!unit) return std::nullopt;
                    char32_t cp = *unit;
                    // A low surrogate with no high one before it is no character.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // Only an escaped low surrogate may follow a high one.
                        if (!take('\\') || !take('u')) return std::nullopt;
                        const auto low = hex4();
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                        // Each half gives ten bits: D83D and DE00 yield 0x10000 + 0xF400 + 0x200,
                        // which is 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, to the nearest float.
    std::optional<float> number() {
        const size_t start = pos_;
        const bool negative = take('-');
        const size_t int_start = pos_;
        // Nothing more is taken after a leading zero, so 01 reads as 0 and the 1 left over fails
        // in parse_state_file, which expects a comma or a closing brace.
        if (take('0')) {
        } else if (!at_end() && text_[pos_] >= '1' && text_[pos_] <= '9') {
            skip_digits();
        } else {
            return std::nullopt;
        }
        const size_t int_end = pos_;
        size_t frac_start = pos_, frac_end = pos_;
        if (take('.')) {
            frac_start = pos_;
            if (skip_digits() == 0) return std::nullopt;
            frac_end = pos_;
        }
        int64_t exponent = 0;
        if (take('e') || take('E')) {
            bool exponent_negative = false;
            if (take('-')) {
                exponent_negative = true;
            } else {
                take('+');
            }
            const size_t exp_start = pos_;
            if (skip_digits() == 0) return std::nullopt;
            // Saturated: far beyond any float, and no overflow of our own.
            for (size_t i = exp_start; i < pos_; ++i) {
                // The last step can start from 999999999 at most, so the result stays below 10^10.
                if (exponent < 1'000'000'000) exponent = exponent * 10 + (text_[i] - '0');
            }
            if (exponent_negative) exponent = -exponent;
        }
        const std::string_view literal = text_.substr(start, pos_ - start);
        float value = 0.0f;
        const auto [end, error] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
        if (end != literal.data() + literal.size()) return std::nullopt;
        if (error == std::errc::result_out_of_range) {
            // from_chars leaves the value alone then: the nearest float is
            // an infinity or a zero, told apart by the leading digit's place.
            int64_t magnitude;
            // The place of the leading digit gives the power of ten: 12e40 has 2 - 1 + 40 = 41 and
            // becomes infinity, 0.001e-60 has -2 - 1 - 60 = -63 and becomes zero.
            const std::string_view integer = text_.substr(int_start, int_end - int_start);
            if (integer != "0") {
                magnitude = static_cast<int64_t>(integer.size()) - 1 + exponent;
            } else {
                size_t k = frac_start;
                while (k < frac_end && text_[k] == '0') ++k;
                magnitude = -static_cast<int64_t>(k - frac_start) - 1 + exponent;
            }
            value = magnitude >= 0 ? std::numeric_limits<float>::infinity() : 0.0f;
            if (negative) value = -value;
        } else if (error != std::errc()) {
            return std::nullopt;
        }
        return value;
    }

private:
    size_t skip_digits() {
        const size_t start = pos_;
        while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        return pos_ - start;
    }

    std::optional<char32_t> hex4() {
        // The cursor never passes the end, so the subtraction cannot wrap.
        if (text_.size() - pos_ < 4) return std::nullopt;
        char32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            unit <<= 4;
            if (c >= '0' && c <= '9') {
                unit |= static_cast<char32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                unit |= static_cast<char32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                unit |= static_cast<char32_t>(c - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return unit;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

}  // namespace

// An empty object gives an empty map, while nothing means the text is malformed; one bad entry
// discards all the others. Volumes are not checked for range here: still_owed drops those outside
// 0..1.
std::optional<SavedVolumes> parse_state_file(std::string_view text) {
    Reader reader(text);
    SavedVolumes volumes;
    reader.skip_whitespace();
    if (!reader.take('{')) return std::nullopt;
    reader.skip_whitespace();
    if (!reader.take('}')) {
        while (true) {
            reader.skip_whitespace();
            auto name = reader.string();
            if (!name) return std::nullopt;
            reader.skip_whitespace();
            if (!reader.take(':')) return std::nullopt;
            reader.skip_whitespace();
            // Only a number may stand here: any other value fails at once.
            const auto value = reader.number();
            if (!value) return std::nullopt;
            // Of a name that occurs twice, the last volume counts.
            volumes.insert_or_assign(std::move(*name), *value);
            reader.skip_whitespace();
            if (reader.take('}')) break;
            // After a comma the loop demands another name, so a trailing comma is refused.
            if (!reader.take(',')) return std::nullopt;
        }
    }
    reader.skip_whitespace();
    if (!reader.at_end()) return std::nullopt;
    return volumes;
}

// Lists the folders above the file from the outermost in, so they can be created in that order:
// C:\a\b\f gives C:\a and C:\a\b. A bare file name gives none.
std::vector<std::string> state_file_folders(std::string_view path) {
    std::vector<std::string> folders;
    size_t last = std::string_view::npos;
    for (size_t i = 0; i < path.size(); ++i) {
        if (is_separator(path[i])) last = i;
    }
    if (last == std::string_view::npos) return folders;
    for (size_t i = 0; i <= last; ++i) {
        if (!is_separator(path[i]) || i == 0) continue;
        // Of several separators in a row only the first ends a folder, so none is listed twice.
        if (is_separator(path[i - 1])) continue;
        const std::string_view prefix = path.substr(0, i);
        // A bare drive such as C: is no folder to create.
        if (prefix.size() == 2 && prefix[1] == ':') continue;
        folders.emplace_back(prefix);
    }
    return folders;
}

std::string state_file_lock_path(std::string_view path) {
    std::string lock(path);
    // Added after the whole name, extension included, so that two state files differing only in
    // extension get separate locks.
    lock += ".lock";
    return lock;
}

std::string state_file_temporary_path(std::string_view path) {
    std::string temporary(path);
    temporary += ".tmp";
    return temporary;
}
