#pragma once
// COM on the threads the library works on.
//
// Why the library's worker threads never uninitialise COM: a worker stays in
// the multithreaded apartment for its whole life, so the apartment is there
// between its calls (a ducking worker lists sessions every pass) and while
// Windows may still call into objects the worker handed out (the activation
// completion handler). Every COM object of a worker is released before its
// thread ends, and no other code ever runs on that thread, so there is
// nothing for an uninitialise to protect. The host's threads are another
// matter: they must be left as found, which HostCallCom does.

// The library's own worker threads: CoInitializeEx(COINIT_MULTITHREADED) once
// per thread before its first Core Audio call; the result is ignored and COM
// is never uninitialised on that thread. Inside a HostCallCom scope it does
// nothing, since that scope owns the calling thread's COM for the call.
void ensure_com_initialized();

// COM for one export that works on the host's thread (ka_devices, ka_apps,
// ka_recover). A thread's apartment cannot change once set, so the call must
// not leave the host's thread in the MTA: when this call's
// CoInitializeEx(COINIT_MULTITHREADED) succeeds (S_OK or S_FALSE) it is
// balanced by CoUninitialize at the end of the scope; on a thread that is
// already a single-threaded apartment (RPC_E_CHANGED_MODE) the call works
// there and leaves it alone. It also clears the thread's COM error
// information, which may hold a description the host's own COM code left, so
// that an error text of the call never carries it. Declare it first in the
// export, so that it outlives every COM object of the call.
class HostCallCom {
public:
    HostCallCom() noexcept;
    ~HostCallCom();
    HostCallCom(const HostCallCom&) = delete;
    HostCallCom& operator=(const HostCallCom&) = delete;

private:
    bool balance_;
};
