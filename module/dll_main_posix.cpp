// SPDX-License-Identifier: MIT
// The notification entry where Windows is absent. The module delivers its
// own notifications (posix_entry.cpp); tests call it directly. As on Windows,
// a non-null reserved with DLL_PROCESS_DETACH means that the process ends.
#include "tgafilter.h"
#include "thread_state.h"

extern "C" int32_t DllMain(void *module, uint32_t reason, void *reserved) {
    (void)module;
    return fltNotify(reason, reserved != nullptr ? DETACH_PROCESS_EXIT : DETACH_UNLOAD);
}
