// Per-thread reader records and the module's notifications.
#ifndef TGA_MODULE_THREAD_STATE_H
#define TGA_MODULE_THREAD_STATE_H

#include <stdint.h>

#include "rle_record.h"

// Index of the slot holding the threads' records; -1 while none is reserved.
extern int32_t readerSlot;
// Handed out when a thread has no record and none can be made.
extern RleReader fallbackReader;

// 1 when the calling thread now has a record in the slot, else 0. A nonzero
// reserveSlot reserves a new slot first (process attach).
int32_t fltCreateThreadState(int32_t reserveSlot);
// releaseSlot 0: frees the calling thread's record (thread detach); nonzero:
// frees every live record and gives the slot back (process detach).
void fltReleaseThreadState(int32_t releaseSlot);
// The calling thread's record, made on first need, or fallbackReader; never null.
RleReader *fltGetThreadState();

// fallbackReader serves one load at a time: true when the caller now holds it.
bool fltClaimFallbackReader();
void fltReleaseFallbackReader();

// The notification entry's work, shared by the exported DllMain of each platform.
int32_t fltNotify(uint32_t reason);

#endif
