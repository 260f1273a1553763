#pragma once
// The one-line live display of record, play, tone and duck: redrawn in place
// on a terminal, printed as plain lines (at most one per interval) otherwise.
#include <string>
#include <string_view>

// Where the tool's texts go. Texts are UTF-8; the console writer converts.
class ConsoleOut {
public:
    virtual ~ConsoleOut() = default;
    virtual void write(std::string_view text) = 0;
    virtual bool is_terminal() const = 0;
};

class LiveDisplay {
public:
    explicit LiveDisplay(ConsoleOut& out, double plain_interval = 0.5) : out_(out), interval_(plain_interval) {}
    ~LiveDisplay() { finish(); }

    // A new state at wall time now (seconds); shown unless it comes too soon
    // after the last plain line.
    void update(double now, const std::string& line);
    // Shows the final state and ends the line.
    void finish(const std::string& line);
    // Ends a redrawn line, if one is showing, before other output.
    void finish();

private:
    ConsoleOut& out_;
    double interval_;
    double last_ = -1e300;
    size_t shown_width_ = 0;
    bool open_ = false;
};

// Code points in a UTF-8 text: the width a line takes on the console.
size_t display_width(std::string_view text);

// "  1.2 s /   2.0 s  peak  -6.0 dBFS": the state line of a running stream.
std::string progress_line(std::string_view verb, double elapsed, double total, double peak);
