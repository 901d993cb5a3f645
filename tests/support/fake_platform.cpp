// SPDX-License-Identifier: MIT
// Fake platform layer (see fake_platform.h).
#include "fake_platform.h"

#include <sched.h>
#include <string.h>

#include <atomic>

#include "platform.h"

namespace {

// Implements the thread-local slot calls in memory, with switches that force failures and counters
// that tests can read. Reservation flags and generation numbers are shared by the whole process,
// while the values live in a per-thread array. TlsAlloc raises a slot's generation and TlsSetValue
// stamps it on the value, so a value left from an earlier reservation reads as null on every
// thread.
const uint32_t kSlots = 16;
std::atomic<bool> reserved[kSlots];
std::atomic<uint32_t> generation[kSlots];
std::atomic<bool> refuse{false};
std::atomic<bool> refuseSet{false};
std::atomic<int> allocCalls{0};
std::atomic<int> freeCalls{0};

struct Value {
    uint32_t generation;
    void *value;
};
thread_local Value values[kSlots];

}  // namespace

namespace fakeplatform {

void reset() {
    // Generations are deliberately left alone, since other threads' values cannot be cleared from
    // here. A value stored at generation 1 stays stale because the next TlsAlloc of that slot
    // makes it 2.
    for (uint32_t i = 0; i < kSlots; ++i) reserved[i] = false;
    refuse = false;
    refuseSet = false;
    allocCalls = 0;
    freeCalls = 0;
}

void refuseTlsAlloc(bool on) { refuse = on; }
void refuseTlsSetValue(bool on) { refuseSet = on; }
int tlsAllocCalls() { return allocCalls; }
int tlsFreeCalls() { return freeCalls; }
bool slotReserved(uint32_t index) { return index < kSlots && reserved[index]; }

}  // namespace fakeplatform

TlsIndex TlsAlloc() {
    // Counted before the refusal check, so refused attempts are included.
    ++allocCalls;
    if (refuse) return TLS_OUT_OF_INDEXES;
    for (uint32_t i = 0; i < kSlots; ++i) {
        // Set afresh for each slot, because a failed exchange writes true into it. The exchange
        // lets only one of several competing threads claim a slot.
        bool was = false;
        if (reserved[i].compare_exchange_strong(was, true)) {
            ++generation[i];
            return i;
        }
    }
    return TLS_OUT_OF_INDEXES;
}

void *TlsGetValue(TlsIndex index) {
    if (index >= kSlots || !reserved[index]) return nullptr;
    return values[index].generation == generation[index] ? values[index].value : nullptr;
}

int TlsSetValue(TlsIndex index, void *value) {
    if (index >= kSlots || !reserved[index]) return 0;
    // Storing null still succeeds while stores are refused.
    if (value != nullptr && refuseSet) return 0;
    values[index] = Value{generation[index], value};
    return 1;
}

int TlsFree(TlsIndex index) {
    ++freeCalls;
    if (index >= kSlots) return 0;
    reserved[index] = false;
    return 1;
}

char *lstrcpyA(char *destination, const char *source) { return strcpy(destination, source); }

void platformYield() { sched_yield(); }

// The hook is dropped, so no thread's end calls it here.
void platformSetThreadExitHook(ThreadExitHook) {}
