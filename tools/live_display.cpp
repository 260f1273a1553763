/*
 * Shows a changing state line on a ConsoleOut, rewritten in place on a terminal and as spaced-out
 * plain lines elsewhere, and formats the progress text.
 */
#include "live_display.h"

#include <cstdio>

#include "levels.h"

// Skips UTF-8 continuation bytes (binary 10xxxxxx), so each character counts once, at its first
// byte.
size_t display_width(std::string_view text) {
    size_t width = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++width;
    return width;
}

void LiveDisplay::update(double now, const std::string& line) {
    if (out_.is_terminal()) {
        const size_t width = display_width(line);
        // Blanks cover what a longer previous line left behind.
        std::string text = "\r" + line;
        if (width < shown_width_) text.append(shown_width_ - width, ' ');
        out_.write(text);
        shown_width_ = width;
        open_ = true;
        return;
    }
    // last_ starts hugely negative, so the first plain line is never held back.
    if (now - last_ < interval_) return;
    last_ = now;
    out_.write(line + "\n");
}

void LiveDisplay::finish(const std::string& line) {
    if (out_.is_terminal()) {
        // The time 0 has no effect, because the terminal branch of update does not read it.
        update(0, line);
        finish();
        return;
    }
    out_.write(line + "\n");
    last_ = -1e300;
}

void LiveDisplay::finish() {
    // With no line open this writes nothing, so the destructor may follow an explicit finish.
    if (open_) out_.write("\n");
    open_ = false;
    shown_width_ = 0;
}

std::string progress_line(std::string_view verb, double elapsed, double total, double peak) {
    char text[96];
    std::snprintf(text, sizeof text, "%.*s %6.1f s / %.1f s  peak %s", static_cast<int>(verb.size()), verb.data(),
                  elapsed, total, format_dbfs(peak).c_str());
    return text;
}
