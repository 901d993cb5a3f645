// SPDX-License-Identifier: MIT
// Per-thread records: one record per thread in one thread-local slot, made at
// process attach for the loading thread and on first need for every other,
// freed when the thread ends or the module is unloaded. The records are
// opaque blocks; readerRecordKind (from the layer that declares them) makes
// and releases them.
#include "thread_state.h"

#include <atomic>

#include "platform.h"

namespace {

// Index of the slot holding the threads' records; -1 while none is reserved.
// Written at process attach and detach (no export runs then) and by the one
// first-need reservation; read by every thread, hence atomic.
std::atomic<int32_t> readerSlot{-1};
// readerSlot while one thread makes the first-need reservation: the others
// wait for its outcome instead of reserving slots of their own.
const int32_t kReserving = -2;

// Every live record is listed here, so that an unload can free the records of
// threads that are still running; no thread detach reaches them afterwards.
// Cells are claimed and cleared with atomic operations; a record made while
// every cell is taken still works but is freed only by its thread's detach.
const int32_t kRegistryCells = 4096;
std::atomic<void *> liveRecords[kRegistryCells];

std::atomic<bool> fallbackInUse{false};

void registerRecord(void *record) {
    for (int32_t cell = 0; cell < kRegistryCells; ++cell) {
        void *expected = nullptr;
        if (liveRecords[cell].load(std::memory_order_relaxed) == nullptr &&
            liveRecords[cell].compare_exchange_strong(expected, record, std::memory_order_acq_rel))
            return;
    }
}

// Takes the record off the list; false when the list does not hold it.
bool unregisterRecord(void *record) {
    for (int32_t cell = 0; cell < kRegistryCells; ++cell) {
        void *expected = record;
        if (liveRecords[cell].load(std::memory_order_relaxed) == record &&
            liveRecords[cell].compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
            return true;
    }
    return false;
}

// TlsAlloc as a signed word: -1 when no slot was to be had.
int32_t reserveSlot() {
    TlsIndex slot = TlsAlloc();
    return slot == TLS_OUT_OF_INDEXES ? -1 : static_cast<int32_t>(slot);
}

// The slot for a first need: the one reserved, else one reserved now by
// exactly one of the threads that get here at once; -1 when none was to be had.
int32_t slotForFirstNeed() {
    int32_t slot = readerSlot.load(std::memory_order_acquire);
    if (slot >= 0) return slot;
    int32_t none = -1;
    if (slot == -1 && readerSlot.compare_exchange_strong(none, kReserving, std::memory_order_acq_rel)) {
        slot = reserveSlot();
        readerSlot.store(slot, std::memory_order_release);
        return slot;
    }
    // Another thread reserves; TlsAlloc is short.
    while ((slot = readerSlot.load(std::memory_order_acquire)) == kReserving) platformYield();
    return slot;
}

// readerSlot as the other operations see it: -1 also while it is being reserved.
int32_t currentSlot() {
    int32_t slot = readerSlot.load(std::memory_order_acquire);
    return slot < 0 ? -1 : slot;
}

}  // namespace

int32_t fltCreateThreadState(int32_t reserve) {
    int32_t slot;
    if (reserve != CREATE_ON_FIRST_NEED) {
        // Process attach: no export runs yet, nothing else reserves.
        slot = reserveSlot();
        readerSlot.store(slot, std::memory_order_release);
    } else {
        slot = slotForFirstNeed();
    }
    if (slot == -1) return 0;
    void *record = readerRecordKind.make();
    if (record == nullptr) return 0;
    // The platform may fail to store it (no memory for the thread's values):
    // then the thread has no record and falls back.
    if (TlsSetValue(static_cast<TlsIndex>(slot), record) == 0) {
        readerRecordKind.release(record);
        return 0;
    }
    registerRecord(record);
    return 1;
}

void fltReleaseThreadState(int32_t releaseSlot) {
    int32_t slot = currentSlot();
    if (slot == -1) return;
    if (releaseSlot == RELEASE_THREAD_RECORD) {
        void *record = TlsGetValue(static_cast<TlsIndex>(slot));
        if (record == nullptr) return;
        // Cleared so that a second detach on this thread cannot free it twice.
        TlsSetValue(static_cast<TlsIndex>(slot), nullptr);
        // A record missing from the list was made while the list was full.
        unregisterRecord(record);
        readerRecordKind.release(record);
        return;
    }
    for (int32_t cell = 0; cell < kRegistryCells; ++cell) {
        void *record = liveRecords[cell].exchange(nullptr);
        if (record != nullptr) readerRecordKind.release(record);
    }
    TlsFree(static_cast<TlsIndex>(slot));
    readerSlot.store(-1, std::memory_order_release);
}

void *fltGetThreadState() {
    int32_t slot = currentSlot();
    if (slot != -1) {
        void *record = TlsGetValue(static_cast<TlsIndex>(slot));
        if (record != nullptr) return record;
    }
    if (fltCreateThreadState(CREATE_ON_FIRST_NEED) == 1) return TlsGetValue(static_cast<TlsIndex>(currentSlot()));
    return readerRecordKind.fallback;
}

bool fltClaimFallbackReader() {
    bool wasFree = false;
    return fallbackInUse.compare_exchange_strong(wasFree, true, std::memory_order_acquire);
}

void fltReleaseFallbackReader() { fallbackInUse.store(false, std::memory_order_release); }

int32_t fltReaderSlot() { return currentSlot(); }

int32_t fltNotify(uint32_t reason, DetachCause cause) {
    switch (reason) {
    case DLL_PROCESS_DETACH:
        // At process exit other threads may still be inside a load, on their
        // records: nothing is freed and the slot stays; the system reclaims
        // the memory. At an unload every export has returned.
        if (cause == DETACH_UNLOAD) fltReleaseThreadState(RELEASE_SLOT);
        return 1;
    case DLL_PROCESS_ATTACH: return fltCreateThreadState(CREATE_RESERVING_SLOT);
    case DLL_THREAD_DETACH: fltReleaseThreadState(RELEASE_THREAD_RECORD); return 1;
    default: return 1;
    }
}
