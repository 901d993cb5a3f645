// Thread-local slots and lstrcpyA for POSIX systems, with the behaviour the
// module expects of the Windows functions of the same names.
#include <pthread.h>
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
thread_local SlotValue threadValues[kSlots];

std::atomic<ThreadExitHook> exitHook{nullptr};
pthread_key_t exitKey;
pthread_once_t exitKeyOnce = PTHREAD_ONCE_INIT;
bool exitKeyMade = false;

void onThreadExit(void *) {
    ThreadExitHook hook = exitHook.load();
    if (hook != nullptr) hook();
}

void makeExitKey() { exitKeyMade = pthread_key_create(&exitKey, onThreadExit) == 0; }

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
    const SlotValue &slot = threadValues[index];
    return slot.generation == slotGeneration[index].load() ? slot.value : nullptr;
}

int TlsSetValue(TlsIndex index, void *value) {
    if (index >= kSlots || !slotReserved[index].load()) return 0;
    threadValues[index].generation = slotGeneration[index].load();
    threadValues[index].value = value;
    // Arm the thread-exit hook: the pthread key's destructor runs only for
    // threads whose key value is set.
    if (value != nullptr) {
        pthread_once(&exitKeyOnce, makeExitKey);
        if (exitKeyMade && pthread_getspecific(exitKey) == nullptr)
            pthread_setspecific(exitKey, reinterpret_cast<void *>(1));
    }
    return 1;
}

int TlsFree(TlsIndex index) {
    if (index >= kSlots) return 0;
    bool wasReserved = true;
    return slotReserved[index].compare_exchange_strong(wasReserved, false) ? 1 : 0;
}

char *lstrcpyA(char *destination, const char *source) {
    if (destination == nullptr || source == nullptr) return nullptr;
    return strcpy(destination, source);
}

void platformSetThreadExitHook(ThreadExitHook hook) {
    pthread_once(&exitKeyOnce, makeExitKey);
    exitHook.store(hook);
    // Without a hook the key goes too: once the library is unloaded no thread
    // may still run its destructor.
    if (hook == nullptr && exitKeyMade) {
        pthread_key_delete(exitKey);
        exitKeyMade = false;
    }
}
