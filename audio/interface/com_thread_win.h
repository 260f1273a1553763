#pragma once
// COM for the library's threads: CoInitializeEx(COINIT_MULTITHREADED) once per
// thread before its first Core Audio call; the result is ignored and COM is
// never uninitialised on that thread.
void ensure_com_initialized();
