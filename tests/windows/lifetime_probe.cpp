// SPDX-License-Identifier: MIT
// The probe DLL (see lifetime_probe.h).
#define LIFETIME_PROBE_BUILDING
#include "lifetime_probe.h"

#include <windows.h>

#include <stdio.h>

#include "tgakernel.h"

namespace {
volatile LONG armed = 0;
volatile LONG expectedBlocks = 0;
}  // namespace

void lifetimeProbeExpectAtExit(int32_t blocks) {
    // The count is stored before the flag that makes DllMain look at it.
    expectedBlocks = blocks;
    armed = 1;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    // An unload by FreeLibrary passes a null reserved, and a child that never armed the probe is
    // let through unchecked.
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr && armed) {
        int32_t blocks = kernelLiveBlocks();
        if (blocks != expectedBlocks) {
            char message[160];
            int length =
                snprintf(message, sizeof message,
                         "process exit: %d live blocks after the module's detach, %d before: it freed at exit\n",
                         int(blocks), int(expectedBlocks));
            DWORD written = 0;
            // Other threads were stopped wherever they stood, perhaps holding a stdio lock, so the
            // text goes straight to the handle.
            WriteFile(GetStdHandle(STD_ERROR_HANDLE), message, DWORD(length), &written, nullptr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
    }
    return TRUE;
}
