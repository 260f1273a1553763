#include "json_reader.h"

#include <cstdint>
#include <cstdlib>

namespace {

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads the JSON the library writes; deep nesting is refused, not recursed into.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    Result<JsonValue> document() {
        auto value = parse_value(0);
        if (!value) return value;
        skip_space();
        if (at_ != text_.size()) return fail("text after the JSON value");
        return value;
    }

private:
    Failure fail(const std::string& what) const { return failure("unreadable JSON at byte " + std::to_string(at_) + ": " + what); }

    void skip_space() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) ++at_;
    }
    bool take(char c) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }
    bool take_word(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    Result<JsonValue> parse_value(int depth) {
        if (depth > 16) return fail("nested too deeply");
        skip_space();
        if (at_ >= text_.size()) return fail("unexpected end");
        JsonValue value;
        const char c = text_[at_];
        if (c == '{') {
            ++at_;
            value.kind = JsonValue::Object;
            if (take('}')) return value;
            do {
                skip_space();
                auto key = parse_string();
                if (!key) return failure(key.error());
                if (!take(':')) return fail("':' expected");
                auto member = parse_value(depth + 1);
                if (!member) return member;
                value.members[*key] = std::move(*member);
            } while (take(','));
            if (!take('}')) return fail("'}' expected");
        } else if (c == '[') {
            ++at_;
            value.kind = JsonValue::Array;
            if (take(']')) return value;
            do {
                auto item = parse_value(depth + 1);
                if (!item) return item;
                value.items.push_back(std::move(*item));
            } while (take(','));
            if (!take(']')) return fail("']' expected");
        } else if (c == '"') {
            auto text = parse_string();
            if (!text) return failure(text.error());
            value.kind = JsonValue::String;
            value.text = std::move(*text);
        } else if (take_word("true")) {
            value.kind = JsonValue::Boolean;
            value.boolean = true;
        } else if (take_word("false")) {
            value.kind = JsonValue::Boolean;
        } else if (take_word("null")) {
            value.kind = JsonValue::Null;
        } else {
            const size_t start = at_;
            while (at_ < text_.size() && std::string_view("+-.0123456789eE").find(text_[at_]) != std::string_view::npos) ++at_;
            if (at_ == start) return fail("value expected");
            value.kind = JsonValue::Number;
            value.text = std::string(text_.substr(start, at_ - start));
            value.number = std::strtod(value.text.c_str(), nullptr);
        }
        return value;
    }

    Result<uint32_t> hex4() {
        if (text_.size() - at_ < 4) return fail("short \\u escape");
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[at_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= h - '0';
            else if (h >= 'a' && h <= 'f') v |= h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') v |= h - 'A' + 10;
            else return fail("bad \\u escape");
        }
        return v;
    }

    Result<std::string> parse_string() {
        if (at_ >= text_.size() || text_[at_] != '"') return fail("string expected");
        ++at_;
        std::string out;
        while (at_ < text_.size()) {
            const char c = text_[at_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (at_ >= text_.size()) break;
            const char e = text_[at_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return failure(cp.error());
                    uint32_t code = *cp;
                    if (code >= 0xD800 && code < 0xDC00 && text_.substr(at_, 2) == "\\u") {
                        at_ += 2;
                        auto low = hex4();
                        if (!low) return failure(low.error());
                        if (*low >= 0xDC00 && *low < 0xE000) code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                        else code = 0xFFFD;
                    } else if (code >= 0xD800 && code < 0xE000) {
                        code = 0xFFFD;
                    }
                    append_utf8(out, code);
                    break;
                }
                default: return fail("bad escape");
            }
        }
        return fail("unterminated string");
    }

    std::string_view text_;
    size_t at_ = 0;
};

}  // namespace

Result<JsonValue> parse_json(std::string_view text) { return Reader(text).document(); }
