// Reads float bit patterns (hex, one per line) and writes each one's volume
// text on its own line, for the oracle check.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "text/volume_number.h"

int main() {
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        uint32_t bits = 0;
        if (std::sscanf(line, "%x", &bits) != 1) return 2;
        float value;
        std::memcpy(&value, &bits, sizeof value);
        std::fputs(format_volume(value).c_str(), stdout);
        std::fputc('\n', stdout);
    }
    return 0;
}
