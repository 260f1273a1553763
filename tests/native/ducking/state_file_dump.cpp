// Reads texts (hex-encoded bytes, one per line) and writes for each one line:
// "invalid", or "ok" followed by " <hex name>=<hex float bits>" per member.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "ducking/state_file.h"

namespace {

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xC3 is negative, and shifting it unconverted would
        // index before kDigits.
        const auto byte = static_cast<unsigned char>(c);
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0xF];
    }
    return out;
}

// Takes lowercase digits only, as hex() writes them; an uppercase digit or a trailing carriage
// return gives -1, which ends the run.
int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        // Malformed hex stops the whole run with status 2, unlike a text the parser rejects, which
        // gets its own line. An empty line passes as an empty text.
        if (line.size() % 2 != 0) return 2;
        std::string text;
        for (size_t i = 0; i < line.size(); i += 2) {
            const int high = nibble(line[i]), low = nibble(line[i + 1]);
            if (high < 0 || low < 0) return 2;
            // For example "7b" gives 7 * 16 + 11 = 123, the byte '{'.
            text += static_cast<char>(high * 16 + low);
        }
        const auto volumes = parse_state_file(text);
        if (!volumes) {
            std::cout << "invalid\n";
            continue;
        }
        std::cout << "ok";
        for (const auto& [name, value] : *volumes) {
            // Bits keep apart what decimal output could blur: 0.0 prints 00000000 and -0.0 prints
            // 80000000.
            uint32_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            char number[16];
            std::snprintf(number, sizeof number, "%08x", static_cast<unsigned>(bits));
            std::cout << ' ' << hex(name) << '=' << number;
        }
        std::cout << '\n';
    }
    return 0;
}
