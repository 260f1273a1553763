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
        return failure(std::string("unreadable JSON: ") + e.what());
    }
}
