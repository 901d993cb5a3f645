// The notification entry on Windows: the loader calls it, on the thread
// concerned, for process attach and detach and for every thread that starts
// or ends while the module is loaded. The slot layer is the system's own
// (TlsAlloc and its kin, from platform.h).
#include "platform.h"
#include "thread_state.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)module;
    (void)reserved;
    // Only process attach looks at the result: FALSE makes LoadLibrary fail.
    return fltNotify(reason) == 1 ? TRUE : FALSE;
}
