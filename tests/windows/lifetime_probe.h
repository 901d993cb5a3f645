// SPDX-License-Identifier: MIT
// The probe DLL of lifetime_exitprocess.exe: loaded with the program, before
// tgafilter.dll, so that the system detaches it after the module at process
// exit; it then checks the kernel library's live blocks.
#ifndef TGA_TESTS_WINDOWS_LIFETIME_PROBE_H
#define TGA_TESTS_WINDOWS_LIFETIME_PROBE_H

#include <stdint.h>

#if defined(LIFETIME_PROBE_BUILDING)
#  define LIFETIME_PROBE_API extern "C" __declspec(dllexport)
#else
#  define LIFETIME_PROBE_API extern "C" __declspec(dllimport)
#endif

// At process termination (process detach with reserved non-null), the live
// blocks must still be `blocks`: else the probe prints what changed and ends
// the process with exit code 3.
LIFETIME_PROBE_API void lifetimeProbeExpectAtExit(int32_t blocks);

#endif
