#pragma once
// The rows of "kelo-audio check": one per step, with its status, what was
// measured and, for a failure or a refusal, the library's error text; the
// exit status they give and their two printed forms.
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
    std::string error;    // the ka_error text (or the reason) for FAIL, UNAVAILABLE and SKIPPED
    std::vector<std::pair<std::string, double>> values;  // the measured figures as numbers, for --json
    // Figures that are words ("headphones", "USB"), among the values in
    // --json; none: it could not be read (null there).
    std::vector<std::pair<std::string, std::optional<std::string>>> texts{};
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
// "N passed, N failed, N unavailable, N skipped".
std::string summary_line(const std::vector<CheckRow>& rows);

// One line per row (step, name, status, figures), the error text indented on
// the next line, then a summary line.
std::string rows_table(const std::vector<CheckRow>& rows);

// The rows as one JSON array of {"step","name","status","figures","error","values"},
// and "run" for a row the check ran.
std::string rows_json(const std::vector<CheckRow>& rows);

// check.json of a report folder: what the check ran on, the versions of the
// tool and the DLL, whether Ctrl+C stopped it, and the rows in step order.
struct ReportFacts {
    std::string system;  // as the first line names it
    std::optional<std::string> tool_version, dll_version;
    bool stopped = false;
};
std::string report_json(const ReportFacts& facts, const std::vector<CheckRow>& rows);

// The code of a Windows error text as the library forms it ("Windows returned
// an error: <message> (0xXXXXXXXX)", or the code alone), found in an error text
// such as "<context>: <that text>"; none when the text carries no Windows error.
std::optional<std::string> windows_error_code(std::string_view error_text);
