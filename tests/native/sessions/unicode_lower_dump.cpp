// Reads UTF-8 lines and writes each one's lower case on its own line, for
// the oracle check.
#include <iostream>
#include <string>

#include "sessions/unicode_lower.h"

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) std::cout << unicode_lower(line) << '\n';
    return 0;
}
