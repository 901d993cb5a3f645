// Per-thread reader records: one RleReader per thread in one thread-local
// slot, made at process attach for the loading thread and on first need for
// every other, freed when the thread ends or the module is unloaded.
#include "thread_state.h"

#include <atomic>

#include "platform.h"
#include "tgakernel.h"

int32_t readerSlot = -1;
RleReader fallbackReader;

namespace {

// Every live record is listed here, so that an unload can free the records of
// threads that are still running; no thread detach reaches them afterwards.
// Cells are claimed and cleared with atomic operations; a record made while
// every cell is taken still works but is freed only by its thread's detach.
const int32_t kRegistryCells = 4096;
std::atomic<RleReader *> liveRecords[kRegistryCells];

std::atomic<bool> fallbackInUse{false};

int32_t registerRecord(RleReader *record) {
    for (int32_t cell = 0; cell < kRegistryCells; ++cell) {
        RleReader *expected = nullptr;
        if (liveRecords[cell].load(std::memory_order_relaxed) == nullptr &&
            liveRecords[cell].compare_exchange_strong(expected, record, std::memory_order_acq_rel))
            return cell;
    }
    return -1;
}

void freeRecord(RleReader *record) {
    // A thread that ends in the middle of a load cannot happen (loads are
    // synchronous), so the record holds no buffer here; free it anyway if it does.
    if (record->packetKind != READER_CLOSED) kernelFree(record->buffer);
    kernelFree(record);
}

}  // namespace

int32_t fltCreateThreadState(int32_t reserveSlot) {
    if (reserveSlot != 0 || readerSlot == -1) {
        readerSlot = static_cast<int32_t>(TlsAlloc());
        if (static_cast<TlsIndex>(readerSlot) == TLS_OUT_OF_INDEXES) {
            readerSlot = -1;
            return 0;
        }
    }
    RleReader *record = static_cast<RleReader *>(kernelAllocFlags(sizeof(RleReader), 1));
    if (record == nullptr) return 0;
    TlsSetValue(static_cast<TlsIndex>(readerSlot), record);
    record->packetKind = READER_CLOSED;
    record->registryCell = registerRecord(record);
    return 1;
}

void fltReleaseThreadState(int32_t releaseSlot) {
    if (readerSlot == -1) return;
    TlsIndex slot = static_cast<TlsIndex>(readerSlot);
    if (releaseSlot == 0) {
        RleReader *record = static_cast<RleReader *>(TlsGetValue(slot));
        if (record == nullptr) return;
        // Cleared so that a second detach on this thread cannot free it twice.
        TlsSetValue(slot, nullptr);
        if (record->registryCell >= 0) {
            RleReader *listed = liveRecords[record->registryCell].exchange(nullptr);
            if (listed != record) return;  // the unload has freed it already
        }
        freeRecord(record);
        return;
    }
    for (int32_t cell = 0; cell < kRegistryCells; ++cell) {
        RleReader *record = liveRecords[cell].exchange(nullptr);
        if (record != nullptr) freeRecord(record);
    }
    TlsFree(slot);
    readerSlot = -1;
}

RleReader *fltGetThreadState() {
    if (readerSlot != -1) {
        RleReader *record = static_cast<RleReader *>(TlsGetValue(static_cast<TlsIndex>(readerSlot)));
        if (record != nullptr) return record;
    }
    if (fltCreateThreadState(0) == 1)
        return static_cast<RleReader *>(TlsGetValue(static_cast<TlsIndex>(readerSlot)));
    return &fallbackReader;
}

bool fltClaimFallbackReader() {
    bool wasFree = false;
    return fallbackInUse.compare_exchange_strong(wasFree, true, std::memory_order_acquire);
}

void fltReleaseFallbackReader() { fallbackInUse.store(false, std::memory_order_release); }

int32_t fltNotify(uint32_t reason) {
    switch (reason) {
    case DLL_PROCESS_DETACH: fltReleaseThreadState(1); return 1;
    case DLL_PROCESS_ATTACH: return fltCreateThreadState(1) == 1 ? 1 : 0;
    case DLL_THREAD_DETACH: fltReleaseThreadState(0); return 1;
    default: return 1;
    }
}
