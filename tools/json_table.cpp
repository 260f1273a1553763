/*
 * Turns JSON array texts into aligned plain-text tables. Both public functions get their array
 * from read_array, hand its failure on, answer an empty array with one fixed line, and otherwise
 * append to one string element by element. Field values pass through text_of, which has an answer
 * for every type, so an odd field shows as a mark in its row instead of failing the whole table.
 */
#include "json_table.h"

#include <algorithm>

#include "json_input.h"
#include "live_display.h"

namespace {

using nlohmann::json;

const json* member(const json& value, const char* key) { return json_member(value, key); }

bool is_true(const json* value) { return value && value->is_boolean() && value->get<bool>(); }

// A null pointer, an array and an object all give "?", while a JSON null gives "-", so the two
// cases stay apart in the table.
std::string text_of(const json* value) {
    if (!value) return "?";
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number()) return value->dump();
    if (value->is_boolean()) return value->get<bool>() ? "yes" : "no";
    if (value->is_null()) return "-";
    return "?";
}

// Control characters would break the table's lines.
std::string printable(std::string text) {
    // The cast matters where char is signed: the bytes of a non-ASCII UTF-8 character would be
    // negative, count as below 0x20 and be blanked.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return text;
}

// Pads by code points, not bytes: "é" is two bytes but one column, so at width 4 it gets three
// blanks. A longer text is returned whole and pushes its row to the right.
std::string padded(const std::string& text, size_t width) {
    std::string out = text;
    const size_t shown = display_width(text);
    if (shown < width) out.append(width - shown, ' ');
    return out;
}

Result<json> read_array(std::string_view text) {
    auto value = parse_json(text);
    if (!value) return value;
    if (!value->is_array()) return failure("unreadable JSON: an array was expected");
    return value;
}

}  // namespace

Result<std::string> devices_table(std::string_view text) {
    auto list = read_array(text);
    if (!list) return failure(list.error());
    if (list->empty()) return std::string("(no active endpoint)\n");
    // The header word "name" is itself 4 wide, so the column never gets narrower than its title.
    size_t name_width = 4;
    for (const auto& item : *list) name_width = std::max(name_width, display_width(printable(text_of(member(item, "name")))));
    std::string out = "  " + padded("name", name_width) + "  id\n";
    for (const auto& item : *list) {
        out += is_true(member(item, "default")) ? "* " : "  ";
        out += padded(printable(text_of(member(item, "name"))), name_width) + "  " + printable(text_of(member(item, "id"))) + "\n";
    }
    return out;
}

Result<std::string> apps_table(std::string_view text) {
    auto list = read_array(text);
    if (!list) return failure(list.error());
    if (list->empty()) return std::string("(no application has an audio session)\n");
    std::string out;
    for (const auto& app : *list) {
        out += padded(text_of(member(app, "root_pid")), 8) + "  " + printable(text_of(member(app, "name"))) + "  (" +
               printable(text_of(member(app, "exe"))) + ")\n";
        const json* sessions = member(app, "sessions");
        // An application without a sessions array keeps its own line and just gets no indented
        // ones.
        if (!sessions || !sessions->is_array()) continue;
        for (const auto& s : *sessions) {
            out += "    pid " + padded(text_of(member(s, "pid")), 8) + " " +
                   (is_true(member(s, "active")) ? "active  " : "inactive") + "  volume " +
                   padded(text_of(member(s, "volume")), 6) + (is_true(member(s, "muted")) ? " muted" : "") + "  " +
                   printable(text_of(member(s, "display_name"))) + "\n";
        }
    }
    return out;
}
