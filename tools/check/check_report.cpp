/*
 * Turns finished check rows into what the user gets: an exit status, a text table, a JSON array
 * and the full JSON report. rows_table measures the widest name, hands that width to row_text for
 * each row and ends with summary_line; report_json embeds the rows by parsing what rows_json
 * wrote, so the row layout is defined once. Two helpers stand apart from the rows: one writes a
 * UTC time as text, the other picks the Windows code out of an error text. No state is kept
 * between calls, so their order does not matter.
 */
#include "check/check_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "live_display.h"
#include "errors/windows_error.h"

namespace {

// Counts with display_width rather than bytes, since a UTF-8 name can have more bytes than
// columns. A text already at or over the width comes back whole; the comparison also keeps the
// unsigned subtraction from wrapping.
std::string padded(std::string text, size_t width) {
    const size_t shown = display_width(text);
    if (shown < width) text.append(width - shown, ' ');
    return text;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string_view status_name(RowStatus status) {
    switch (status) {
        case RowStatus::Pass: return "PASS";
        case RowStatus::Fail: return "FAIL";
        case RowStatus::Unavailable: return "UNAVAILABLE";
        case RowStatus::Skipped: return "SKIPPED";
    }
    return "?";
}

// A skipped row does not fail the check, even with strict, and an empty list of rows passes.
int check_exit_status(const std::vector<CheckRow>& rows, bool strict) {
    for (const auto& row : rows) {
        if (row.status == RowStatus::Fail) return kCheckFailed;
        if (strict && row.status == RowStatus::Unavailable) return kCheckFailed;
    }
    return kCheckPassed;
}

std::string row_text(const CheckRow& row, size_t name_width) {
    std::string out = (row.step < 10 ? " " : "") + std::to_string(row.step) + " " + padded(row.name, name_width) + "  ";
    // 11 is the length of "UNAVAILABLE", the longest status, so the figures of all rows start in
    // one column. Without figures the status is left unpadded and the line has no trailing spaces.
    if (row.figures.empty()) out += status_name(row.status);
    else out += padded(std::string(status_name(row.status)), 11) + "  " + row.figures;
    out += "\n";
    // The indent is the two columns of the step and its space, then a blank name and two spaces,
    // which puts the error text right under the status.
    if (!row.error.empty()) out += std::string(3, ' ') + padded("", name_width) + "  " + row.error + "\n";
    return out;
}

std::string summary_line(const std::vector<CheckRow>& rows, bool strict) {
    int counts[4] = {};
    // The enum value is the index, so the four slots follow the order of RowStatus. A new status
    // needs a larger array and its own words in the line below.
    for (const auto& row : rows) ++counts[static_cast<int>(row.status)];
    std::string line = std::to_string(counts[0]) + " passed, " + std::to_string(counts[1]) + " failed, " +
                       std::to_string(counts[2]) + " unavailable, " + std::to_string(counts[3]) + " skipped";
    // What made the exit status 1 where no row failed.
    const int unavailable = counts[static_cast<int>(RowStatus::Unavailable)];
    if (strict && unavailable > 0)
        line += "; with --strict " + std::string(unavailable == 1 ? "the unavailable row fails" : "the unavailable rows fail") +
                " the check";
    return line + "\n";
}

std::string rows_table(const std::vector<CheckRow>& rows) {
    size_t name_width = 4;
    for (const auto& row : rows) name_width = std::max(name_width, display_width(row.name));
    std::string out;
    for (const auto& row : rows) out += row_text(row, name_width);
    return out + summary_line(rows);
}

std::string rows_json(const std::vector<CheckRow>& rows) {
    // Ordered: the members keep the order the README gives them.
    using json = nlohmann::ordered_json;
    json out = json::array();
    for (const auto& row : rows) {
        json values = json::object();
        // JSON has no NaN or infinity, so such a figure becomes null, as the NaN does that
        // judge_speech records for silence. The four groups share one object: a name used in two
        // of them would keep only the later value.
        for (const auto& [name, value] : row.values) values[name] = std::isfinite(value) ? json(value) : json(nullptr);
        for (const auto& [name, text] : row.texts) values[name] = text ? json(*text) : json(nullptr);
        for (const auto& [name, count] : row.counts) values[name] = count ? json(*count) : json(nullptr);
        for (const auto& [name, flag] : row.flags) values[name] = flag ? json(*flag) : json(nullptr);
        const bool skipped = row.status == RowStatus::Skipped;
        json item = {{"step", row.step},
                     {"name", row.name},
                     {"status", status_name(row.status)},
                     {"figures", row.figures},
                     {"error", skipped ? std::string() : row.error},
                     {"values", std::move(values)},
                     {"reason", skipped ? row.error : std::string()}};
        if (row.run > 0) item["run"] = row.run;
        out.push_back(std::move(item));
    }
    // A text that is not UTF-8 (a device name as Windows gave it) is mended, not thrown on.
    return out.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string report_json(const ReportFacts& facts, const std::vector<CheckRow>& rows) {
    using json = nlohmann::ordered_json;
    const auto text_or_null = [](const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); };
    const auto endpoint = [](const std::optional<ReportEndpoint>& e) {
        return e ? json{{"id", e->id}, {"name", e->name}} : json(nullptr);
    };
    // Made an object explicitly, because a default json value is null and would be written so when
    // there are no options.
    json options = json::object();
    for (const auto& [name, text] : facts.text_options) options[name] = text_or_null(text);
    for (const auto& [name, flag] : facts.flag_options) options[name] = flag;
    // Parsing the text of rows_json back is possible for device names that are not UTF-8 too,
    // since its dump has already replaced their bad bytes.
    json out = {{"system", facts.system},
                {"versions", {{"kelo-audio.exe", text_or_null(facts.tool_version)},
                              {"kelo_audio.dll", text_or_null(facts.dll_version)}}},
                {"builds", {{"kelo-audio.exe", text_or_null(facts.tool_build)},
                            {"kelo_audio.dll", text_or_null(facts.dll_build)}}},
                {"started", facts.started},
                {"ended", facts.ended},
                {"options", std::move(options)},
                {"endpoints", {{"output", endpoint(facts.output)}, {"input", endpoint(facts.input)}}},
                {"stopped", facts.stopped},
                {"exit_status", facts.exit_status},
                {"rows", json::parse(rows_json(rows))}};
    return out.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string utc_time_text(int64_t seconds) {
    // Days since 1970 to a civil date (Howard Hinnant's algorithm), so that no
    // time zone or C runtime's gmtime is involved.
    const int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    // The days are rounded down, not toward zero, so this stays within 0 to 86399 before 1970 too:
    // -1 gives day -1 and second 86399, which is 1969-12-31T23:59:59Z.
    const int64_t in_day = seconds - days * 86400;
    // Moves day 0 to 1 March of year 0. With years that start in March the leap day comes last and
    // does not shift the months before it.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The month counted from March as 0. For 1970-01-01, z is 719468, era 4, doe 135080, yoe 369
    // and doy 306, so mp is 10, which gives day 1 and month 1.
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February still belong to the March-based year before, hence the 1 added: 369 +
    // 1600 + 1 is 1970.
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    char text[80];  // room for any year the compiler can imagine
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                  static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(in_day / 3600),
                  static_cast<long long>(in_day / 60 % 60), static_cast<long long>(in_day % 60));
    return text;
}

std::optional<std::string> windows_error_code(std::string_view error_text) {
    const size_t at = error_text.find(kWindowsErrorPrefix);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = error_text.substr(at + kWindowsErrorPrefix.size());
    // "(0xXXXXXXXX)" after a message, or "0xXXXXXXXX" alone, ends the Windows part.
    if (rest.ends_with(")")) rest.remove_suffix(1);
    // 10 is the length of "0x" and eight hex digits.
    if (rest.size() < 10) return std::nullopt;
    const std::string_view code = rest.substr(rest.size() - 10);
    if (code.substr(0, 2) != "0x" || !std::all_of(code.begin() + 2, code.end(), is_hex)) return std::nullopt;
    // With a message before the code, the code must stand in parentheses: "Access is denied.
    // (0x80070005)" gives "0x80070005", while a message that merely ends in such digits gives
    // none.
    if (rest.size() > 10 && !rest.substr(0, rest.size() - 10).ends_with(" (")) return std::nullopt;
    return std::string(code);
}
