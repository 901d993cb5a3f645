// SPDX-License-Identifier: MIT
// Delivers the module's notifications on POSIX systems, where no loader does:
// process attach when the library is loaded (before any export can run),
// thread detach from the thread-exit hook of the slot layer, process detach
// at process exit. Deliveries are serialised, as a loader would.
//
// The library is linked resident (-z nodelete, see CMakeLists.txt): dlclose
// never unmaps it, so a thread that ends during or after a dlclose can always
// run the thread-exit hook, and a later dlopen finds the same module, still
// attached. Its destructor therefore runs only at process exit, and delivers
// process detach as Windows does at process termination (a non-null
// reserved): other threads may still be inside a load, so nothing is freed.
#include <mutex>

#include "platform.h"
#include "tgafilter.h"

namespace {

std::mutex notificationLock;
bool attached = false;
// Passed as DllMain's reserved argument at process exit; only its being
// non-null counts.
int processTerminating = 1;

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

__attribute__((destructor)) void processExits() {
    // The hook stays set: threads that end from here on find attached false
    // and free nothing, like the records of threads still running.
    std::lock_guard<std::mutex> hold(notificationLock);
    attached = false;
    DllMain(nullptr, DLL_PROCESS_DETACH, &processTerminating);
}

}  // namespace
