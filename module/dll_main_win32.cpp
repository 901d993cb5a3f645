// SPDX-License-Identifier: MIT
// The notification entry on Windows: the loader calls it, on the thread
// concerned, for process attach and detach and for every thread that starts
// or ends while the module is loaded. The slot layer is the system's own
// (TlsAlloc and its kin, from platform.h).
#include "platform.h"
#include "thread_state.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)module;
    // With process detach, reserved is null at FreeLibrary and non-null when
    // the process ends: then the other threads were stopped wherever they
    // were (inside a load, or holding the heap's lock), so nothing is freed.
    DetachCause cause = reserved != nullptr ? DETACH_PROCESS_EXIT : DETACH_UNLOAD;
    // Only process attach looks at the result: FALSE makes LoadLibrary fail.
    return fltNotify(reason, cause) == 1 ? TRUE : FALSE;
}
