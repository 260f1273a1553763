#include "json_table.h"

#include <algorithm>

#include "json_reader.h"
#include "live_display.h"

namespace {

std::string text_of(const JsonValue* value) {
    if (!value) return "?";
    switch (value->kind) {
        case JsonValue::String: return value->text;
        case JsonValue::Number: return value->text;
        case JsonValue::Boolean: return value->boolean ? "yes" : "no";
        case JsonValue::Null: return "-";
        default: return "?";
    }
}

// Control characters would break the table's lines.
std::string printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return text;
}

std::string padded(const std::string& text, size_t width) {
    std::string out = text;
    const size_t shown = display_width(text);
    if (shown < width) out.append(width - shown, ' ');
    return out;
}

Result<JsonValue> read_array(std::string_view json) {
    auto value = parse_json(json);
    if (!value) return value;
    if (value->kind != JsonValue::Array) return failure("unreadable JSON: an array was expected");
    return value;
}

}  // namespace

Result<std::string> devices_table(std::string_view json) {
    auto list = read_array(json);
    if (!list) return failure(list.error());
    if (list->items.empty()) return std::string("(no active endpoint)\n");
    size_t name_width = 4;
    for (const auto& item : list->items) name_width = std::max(name_width, display_width(printable(text_of(item.member("name")))));
    std::string out = "  " + padded("name", name_width) + "  id\n";
    for (const auto& item : list->items) {
        const JsonValue* is_default = item.member("default");
        const bool marked = is_default && is_default->kind == JsonValue::Boolean && is_default->boolean;
        out += marked ? "* " : "  ";
        out += padded(printable(text_of(item.member("name"))), name_width) + "  " + printable(text_of(item.member("id"))) + "\n";
    }
    return out;
}

Result<std::string> apps_table(std::string_view json) {
    auto list = read_array(json);
    if (!list) return failure(list.error());
    if (list->items.empty()) return std::string("(no application has an audio session)\n");
    std::string out;
    for (const auto& app : list->items) {
        out += padded(text_of(app.member("root_pid")), 8) + "  " + printable(text_of(app.member("name"))) + "  (" +
               printable(text_of(app.member("exe"))) + ")\n";
        const JsonValue* sessions = app.member("sessions");
        if (!sessions || sessions->kind != JsonValue::Array) continue;
        for (const auto& s : sessions->items) {
            const JsonValue* active = s.member("active");
            const JsonValue* muted = s.member("muted");
            out += "    pid " + padded(text_of(s.member("pid")), 8) + " " +
                   ((active && active->boolean) ? "active  " : "inactive") + "  volume " +
                   padded(text_of(s.member("volume")), 6) + ((muted && muted->boolean) ? " muted" : "") + "  " +
                   printable(text_of(s.member("display_name"))) + "\n";
        }
    }
    return out;
}
