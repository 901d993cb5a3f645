// SPDX-License-Identifier: MIT
// The platform operations the module relies on: thread-local slots, module
// notifications and lstrcpyA. On Windows they are the system's own; elsewhere
// platform_posix.cpp provides them with the same behaviour.
#ifndef TGA_MODULE_PLATFORM_H
#define TGA_MODULE_PLATFORM_H

#include <stdint.h>

#if defined(_WIN32)
#  include <windows.h>
typedef DWORD TlsIndex;
// Lets another thread run, while this one waits for it.
inline void platformYield() { SwitchToThread(); }
#else
typedef uint32_t TlsIndex;

#  define DLL_PROCESS_DETACH 0
#  define DLL_PROCESS_ATTACH 1
#  define DLL_THREAD_ATTACH 2
#  define DLL_THREAD_DETACH 3
#  define TLS_OUT_OF_INDEXES 0xFFFFFFFFu

// Reserves a slot for the whole process; every thread's value in it is null.
// TLS_OUT_OF_INDEXES when none is left.
TlsIndex TlsAlloc();
// The calling thread's value in the slot; null when it stored none.
void *TlsGetValue(TlsIndex index);
// Stores the calling thread's value; nonzero on success, 0 also when the
// thread's values cannot be kept (no memory for them).
int TlsSetValue(TlsIndex index, void *value);
// Gives the slot back; nonzero on success.
int TlsFree(TlsIndex index);
// Copies the zero-terminated text and returns the destination.
char *lstrcpyA(char *destination, const char *source);

// Lets another thread run, while this one waits for it.
void platformYield();

// Called on a thread that ends after storing a non-null value in any slot,
// while the values can still be read. One hook for the process; a null hook
// stops the deliveries.
typedef void (*ThreadExitHook)();
void platformSetThreadExitHook(ThreadExitHook hook);
#endif

#endif
