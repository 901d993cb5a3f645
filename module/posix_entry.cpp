// Delivers the module's notifications on POSIX systems, where no loader does:
// process attach when the library is loaded (before any export can run),
// thread detach from the thread-exit hook of the slot layer, process detach
// when the library is unloaded. Deliveries are serialised, as a loader would.
#include <mutex>

#include "platform.h"
#include "tgafilter.h"

namespace {

std::mutex notificationLock;
bool attached = false;

void deliverThreadDetach() {
    std::lock_guard<std::mutex> hold(notificationLock);
    if (attached) DllMain(nullptr, DLL_THREAD_DETACH, nullptr);
}

__attribute__((constructor)) void moduleLoaded() {
    std::lock_guard<std::mutex> hold(notificationLock);
    // A refused attach cannot fail dlopen here; the module then stays usable
    // and every thread makes its record on first need.
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    attached = true;
    platformSetThreadExitHook(deliverThreadDetach);
}

__attribute__((destructor)) void moduleUnloaded() {
    platformSetThreadExitHook(nullptr);
    std::lock_guard<std::mutex> hold(notificationLock);
    attached = false;
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
}

}  // namespace
