// Crashes on purpose: the harness test that proves a crash fails a test.
#include <cstdio>

int main() {
    std::puts("crashing");
    std::fflush(stdout);
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
}
