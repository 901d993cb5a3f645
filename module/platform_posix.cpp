// SPDX-License-Identifier: MIT
// Thread-local slots and lstrcpyA for POSIX systems, with the behaviour the
// module expects of the Windows functions of the same names.
//
// Each thread's values live in one block from the C library's allocator,
// made at the thread's first TlsSetValue of a non-null value and held under
// one pthread key. No C++ thread_local storage is used: in a dlopen'd library
// the dynamic loader allocates that lazily and aborts the process when it
// cannot, where a failed allocation of the block is an ordinary failure of
// TlsSetValue (the module then falls back).
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "platform.h"

namespace {

const uint32_t kSlots = 64;

// A slot's generation changes each time it is reserved, so a value a thread
// stored under an earlier reservation of the same index reads back as null.
std::atomic<uint32_t> slotGeneration[kSlots];
std::atomic<bool> slotReserved[kSlots];

struct SlotValue {
    uint32_t generation;
    void *value;
};
// One thread's values, allocated zeroed (generation 0 is never a reservation).
struct ThreadValues {
    SlotValue slots[kSlots];
};

std::atomic<ThreadExitHook> exitHook{nullptr};
// The key holding each thread's ThreadValues; its destructor runs the
// thread-exit hook and frees the block.
pthread_key_t valuesKey;
pthread_once_t valuesKeyOnce = PTHREAD_ONCE_INIT;
bool valuesKeyMade = false;

void onThreadExit(void *block) {
    // The system cleared the key before calling: put the block back so that
    // the hook can still read the thread's values, then take it away again.
    pthread_setspecific(valuesKey, block);
    ThreadExitHook hook = exitHook.load();
    if (hook != nullptr) hook();
    pthread_setspecific(valuesKey, nullptr);
    free(block);
}

void makeValuesKey() { valuesKeyMade = pthread_key_create(&valuesKey, onThreadExit) == 0; }

ThreadValues *threadValues() {
    pthread_once(&valuesKeyOnce, makeValuesKey);
    return valuesKeyMade ? static_cast<ThreadValues *>(pthread_getspecific(valuesKey)) : nullptr;
}

}  // namespace

TlsIndex TlsAlloc() {
    for (uint32_t index = 0; index < kSlots; ++index) {
        bool wasReserved = false;
        if (slotReserved[index].compare_exchange_strong(wasReserved, true)) {
            slotGeneration[index].fetch_add(1);
            return index;
        }
    }
    return TLS_OUT_OF_INDEXES;
}

void *TlsGetValue(TlsIndex index) {
    if (index >= kSlots || !slotReserved[index].load()) return nullptr;
    ThreadValues *values = threadValues();
    if (values == nullptr) return nullptr;
    const SlotValue &slot = values->slots[index];
    return slot.generation == slotGeneration[index].load() ? slot.value : nullptr;
}

int TlsSetValue(TlsIndex index, void *value) {
    if (index >= kSlots || !slotReserved[index].load()) return 0;
    ThreadValues *values = threadValues();
    if (values == nullptr) {
        // A thread without a block reads null everywhere already.
        if (value == nullptr) return 1;
        if (!valuesKeyMade) return 0;
        values = static_cast<ThreadValues *>(calloc(1, sizeof(ThreadValues)));
        if (values == nullptr) return 0;
        // Setting the key also arms its destructor, and with it the hook.
        if (pthread_setspecific(valuesKey, values) != 0) {
            free(values);
            return 0;
        }
    }
    values->slots[index].generation = slotGeneration[index].load();
    values->slots[index].value = value;
    return 1;
}

int TlsFree(TlsIndex index) {
    if (index >= kSlots) return 0;
    bool wasReserved = true;
    return slotReserved[index].compare_exchange_strong(wasReserved, false) ? 1 : 0;
}

char *lstrcpyA(char *destination, const char *source) {
    if (destination == nullptr || source == nullptr) return nullptr;
    // An unbounded copy is what lstrcpyA is: the caller sizes the destination.
    return strcpy(destination, source);  // NOLINT(clang-analyzer-security.insecureAPI.strcpy)
}

void platformYield() { sched_yield(); }

void platformSetThreadExitHook(ThreadExitHook hook) { exitHook.store(hook); }
