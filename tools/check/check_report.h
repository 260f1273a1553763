#pragma once
// The rows of "kelo-audio check": one per step, with its status, what was
// measured and, for a failure or a refusal, the library's error text; the
// exit status they give and their two printed forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class RowStatus { Pass, Fail, Unavailable, Skipped };

struct CheckRow {
    int step = 0;
    std::string name;
    RowStatus status = RowStatus::Skipped;
    std::string figures;  // what was measured, readable
    std::string error;    // the ka_error text for FAIL and UNAVAILABLE, the reason for SKIPPED
    std::vector<std::pair<std::string, double>> values;  // the measured figures as numbers, for --json
    // Figures that are words ("headphones", "USB"), among the values in
    // --json; none: it could not be read (null there).
    std::vector<std::pair<std::string, std::optional<std::string>>> texts{};
    // Whole numbers (counts, rates, version parts) and yes-or-no facts, among
    // the values in --json as JSON integers and booleans; none: unread (null).
    std::vector<std::pair<std::string, std::optional<int64_t>>> counts{};
    std::vector<std::pair<std::string, std::optional<bool>>> flags{};
    int run = 0;          // its place in the order the steps ran (from 1); 0: not run by the check
};

inline CheckRow make_row(int step, std::string name, RowStatus status = RowStatus::Pass) {
    CheckRow row;
    row.step = step;
    row.name = std::move(name);
    row.status = status;
    return row;
}

// Marks the row failed and adds why to its error text, after any earlier reason.
inline void fail(CheckRow& row, std::string_view why) {
    row.status = RowStatus::Fail;
    if (!row.error.empty()) row.error += "; ";
    row.error += why;
}

// "PASS", "FAIL", "UNAVAILABLE", "SKIPPED".
std::string_view status_name(RowStatus status);

inline constexpr int kCheckPassed = 0;
inline constexpr int kCheckFailed = 1;

// 0 when no row failed (with strict, also none unavailable), else 1.
int check_exit_status(const std::vector<CheckRow>& rows, bool strict);

// One row: step, name padded to name_width, status, figures; the error text
// indented on the next line.
std::string row_text(const CheckRow& row, size_t name_width);
// "N passed, N failed, N unavailable, N skipped"; with strict, and rows
// unavailable, also that those fail the check.
std::string summary_line(const std::vector<CheckRow>& rows, bool strict = false);

// One line per row (step, name, status, figures), the error text indented on
// the next line, then a summary line.
std::string rows_table(const std::vector<CheckRow>& rows);

// The rows as one JSON array of {"step","name","status","figures","error","values","reason"},
// and "run" for a row the check ran: "error" holds what went wrong (FAIL,
// UNAVAILABLE), "reason" why a SKIPPED row was not tried.
std::string rows_json(const std::vector<CheckRow>& rows);

// check.json of a report folder: what the check ran on, the versions and
// builds of the tool and the DLL, when it ran (UTC, ISO 8601), the options it
// ran with, the endpoints it checked, whether Ctrl+C stopped it, its exit
// status and the rows in step order.
struct ReportEndpoint {
    std::string id, name;
};
struct ReportFacts {
    std::string system;  // as the first line names it
    std::optional<std::string> tool_version, dll_version;
    std::optional<std::string> tool_build{}, dll_build{};
    std::string started{}, ended{};  // "2027-01-04T19:51:35Z"
    std::vector<std::pair<std::string, std::optional<std::string>>> text_options{};  // none: not given
    std::vector<std::pair<std::string, bool>> flag_options{};
    std::optional<ReportEndpoint> output{}, input{};
    bool stopped = false;
    int exit_status = 0;
};
std::string report_json(const ReportFacts& facts, const std::vector<CheckRow>& rows);

// A moment of the system clock, given in seconds since 1970 (UTC), as ISO 8601
// in UTC: "2027-01-04T19:51:35Z".
std::string utc_time_text(int64_t seconds_since_1970);

// The code of a Windows error text as the library forms it ("Windows returned
// an error: <message> (0xXXXXXXXX)", or the code alone), found in an error text
// such as "<context>: <that text>"; none when the text carries no Windows error.
std::optional<std::string> windows_error_code(std::string_view error_text);
