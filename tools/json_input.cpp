#include "json_input.h"

namespace {

constexpr int kMaxDepth = 16;

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text) {
    bool too_deep = false;
    // The callback sees every value with its depth; the first one too deep
    // ends the reading (nlohmann's parser itself does not recurse).
    const nlohmann::json::parser_callback_t depth_guard = [&too_deep](int depth, nlohmann::json::parse_event_t,
                                                                      nlohmann::json&) {
        if (depth > kMaxDepth) too_deep = true;
        return !too_deep;
    };
    try {
        nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), depth_guard);
        if (too_deep) return failure("unreadable JSON: nested more than " + std::to_string(kMaxDepth) + " deep");
        return value;
    } catch (const nlohmann::json::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 1, column 9: ...": the text after the tag.
        std::string_view what = e.what();
        if (const size_t tag_end = what.find("] "); what.starts_with("[json.exception.") && tag_end != what.npos)
            what.remove_prefix(tag_end + 2);
        return failure("unreadable JSON: " + std::string(what));
    }
}
