// Prints the output code page of the console it runs in, so a test can see
// whether a program run before it in the same console left that page changed.
#include <windows.h>

#include <cstdio>

int main() {
    std::printf("code-page=%u;\n", GetConsoleOutputCP());
    return 0;
}
