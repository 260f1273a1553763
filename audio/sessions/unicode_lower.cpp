/*
 * Lower-cases UTF-8 text by decoding it to code points, mapping them in order and encoding the
 * result. A capital sigma depends on its neighbours, so the whole text is decoded before anything
 * is written. Other code points are mapped on their own by binary searches, which need their
 * tables sorted by code point.
 */
#include "sessions/unicode_lower.h"

#include <algorithm>
#include <vector>

#include "text/utf8.h"
#include "sessions/unicode_lower_table.h"

namespace {

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;

// The ranges must be sorted and must not overlap: the search finds the first range that starts
// above cp, so only the one before it can contain cp.
bool in_ranges(const CodeRange* ranges, size_t count, char32_t cp) {
    const CodeRange* end = ranges + count;
    const CodeRange* after = std::upper_bound(ranges, end, cp, [](char32_t value, const CodeRange& range) {
        return value < range.low;
    });
    return after != ranges && cp <= (after - 1)->high;
}

void append_lower(std::string& out, char32_t cp) {
    const LowerSpecial* specials_end = kLowerSpecials + kLowerSpecialCount;
    const LowerSpecial* special = std::lower_bound(kLowerSpecials, specials_end, cp,
                                                   [](const LowerSpecial& entry, char32_t value) { return entry.cp < value; });
    // A special entry wins over the runs and may write several code points for one.
    if (special != specials_end && special->cp == cp) {
        for (size_t k = 0; k < special->length; ++k) append_utf8(out, special->lower[k]);
        return;
    }
    const LowerRun* runs_end = kLowerRuns + kLowerRunCount;
    const LowerRun* after = std::upper_bound(kLowerRuns, runs_end, cp, [](char32_t value, const LowerRun& run) {
        return value < run.first;
    });
    if (after != kLowerRuns) {
        const LowerRun& run = *(after - 1);
        // A run maps only each stride-th code point: with first 0x100, stride 2 and delta 1, 0x102
        // becomes 0x103, while 0x103 lies at offset 3 and stays unchanged.
        if (cp <= run.last && (cp - run.first) % run.stride == 0) {
            append_utf8(out, static_cast<char32_t>(static_cast<int32_t>(cp) + run.delta));
            return;
        }
    }
    append_utf8(out, cp);
}

// Final_Sigma: a cased letter, then any case-ignorable ones, before the
// sigma; and no case-ignorable run ending in a cased letter after it. A
// letter can be both cased and case-ignorable (U+0345, U+02B0): it then
// counts as the cased letter the context looks for.
bool is_final_sigma(const std::vector<char32_t>& text, size_t at) {
    bool cased_before = false;
    for (size_t j = at; j-- > 0;) {
        if (is_cased(text[j])) {
            cased_before = true;
            break;
        }
        if (!is_case_ignorable(text[j])) break;
    }
    if (!cased_before) return false;
    for (size_t j = at + 1; j < text.size(); ++j) {
        if (is_cased(text[j])) return false;
        if (!is_case_ignorable(text[j])) break;
    }
    return true;
}

}  // namespace

std::vector<char32_t> decode_code_points(std::string_view utf8) {
    std::vector<char32_t> out;
    // A code point takes at least one byte, so the byte count is enough room.
    out.reserve(utf8.size());
    size_t i = 0;
    while (i < utf8.size()) out.push_back(decode_utf8(utf8, i).value_or(kReplacement));
    return out;
}

bool is_cased(char32_t cp) {
    return in_ranges(kCased, kCasedCount, cp);
}

bool is_case_ignorable(char32_t cp) {
    return in_ranges(kCaseIgnorable, kCaseIgnorableCount, cp);
}

std::string unicode_lower(std::string_view text) {
    const std::vector<char32_t> points = decode_code_points(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < points.size(); ++i) {
        // A sigma that ends a word after a cased letter takes the final form; one standing alone
        // has no cased letter before it and becomes the ordinary small sigma.
        if (points[i] == kCapitalSigma) {
            append_utf8(out, is_final_sigma(points, i) ? kFinalSigma : kSmallSigma);
        } else {
            append_lower(out, points[i]);
        }
    }
    return out;
}
