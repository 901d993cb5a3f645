// The notification entry where Windows is absent. The module delivers its
// own notifications (posix_entry.cpp); tests call it directly.
#include "tgafilter.h"
#include "thread_state.h"

extern "C" int32_t DllMain(void *module, uint32_t reason, void *reserved) {
    (void)module;
    (void)reserved;
    return fltNotify(reason);
}
