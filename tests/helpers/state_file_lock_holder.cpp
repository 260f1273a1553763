// Another process that holds a state file's lock, through the spelling of
// the path it is given, until the test kills it. Arguments: the state path
// (UTF-8) and the name of the event it sets once it holds the lock.
#include <windows.h>

#include <chrono>
#include <string>

#include "ducking/state_file_win.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const StateFileLock lock(state_file_key(argv[1]), std::chrono::seconds(10));
    if (!lock.held()) return 3;
    HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2]);
    if (held == nullptr || !SetEvent(held)) return 4;
    Sleep(60000);
    return 0;
}
