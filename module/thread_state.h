// SPDX-License-Identifier: MIT
// Per-thread records and the module's notifications.
//
// The module keeps one record per thread in one thread-local slot, made at
// process attach for the loading thread and on first need for every other,
// plus one shared fallback record for threads whose record cannot be made.
// The records are opaque here: the layer that declares them (load/, the
// run-length reader's RleReader) hands in how one is made and released
// (ThreadRecordKind), and owns the fallback record's storage. The module owns
// the slot, the list of live records and the fallback's claim.
#ifndef TGA_MODULE_THREAD_STATE_H
#define TGA_MODULE_THREAD_STATE_H

#include <stdint.h>

// How the records the module keeps are made and released; supplied by the
// layer that declares them (load/rle_reader.cpp defines readerRecordKind).
struct ThreadRecordKind {
    // A new record, ready for its first use, or null when none can be made.
    void *(*make)();
    // Frees a record that make returned, and whatever it holds.
    void (*release)(void *record);
    // The record handed out when a thread has none and none can be made
    // (fallbackReader); never released.
    void *fallback;
};
extern const ThreadRecordKind readerRecordKind;

// fltCreateThreadState's reserveSlot.
enum {
    CREATE_ON_FIRST_NEED = 0,  // reserve a slot only when none is reserved
    CREATE_RESERVING_SLOT = 1  // reserve a new slot first (process attach)
};
// fltReleaseThreadState's releaseSlot.
enum {
    RELEASE_THREAD_RECORD = 0,  // the calling thread's record (thread detach)
    RELEASE_SLOT = 1            // every record left and the slot (unload)
};

// 1 when the calling thread now has a record in the slot, else 0.
int32_t fltCreateThreadState(int32_t reserveSlot);
// RELEASE_THREAD_RECORD: frees the calling thread's record. RELEASE_SLOT:
// frees every live record and gives the slot back; only at an unload, when
// no export runs.
void fltReleaseThreadState(int32_t releaseSlot);
// The calling thread's record, made on first need, or the fallback record;
// never null.
void *fltGetThreadState();

// The fallback record serves one load at a time: true when the caller now
// holds it; release gives it back.
bool fltClaimFallbackReader();
void fltReleaseFallbackReader();

// Read-only view for tests and fuzzers: the index of the slot holding the
// threads' records (readerSlot), -1 while none is reserved.
int32_t fltReaderSlot();

// Why process detach comes, as DllMain's reserved argument tells on Windows
// (null: FreeLibrary; non-null: the process ends).
enum DetachCause {
    DETACH_UNLOAD = 0,       // every export has returned: free every record
    DETACH_PROCESS_EXIT = 1  // other threads may still be inside an export: free nothing
};

// The notification entry's work, shared by the exported DllMain of each
// platform; cause matters only for DLL_PROCESS_DETACH.
int32_t fltNotify(uint32_t reason, DetachCause cause);

#endif
