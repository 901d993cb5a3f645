// SPDX-License-Identifier: MIT
// Write gathering (write_gather.h); its handles in a table of handle_table.h.
#include "write_gather.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "handle_table.h"

namespace kernelio {
namespace {

// One gathering handle; its buffer follows it in the same allocation.
struct Gathered {
    WriteThrough writeThrough;
    int32_t fd;
    uint32_t capacity;
    uint32_t filled;
    int failure;  // the errno of the first write the system refused; sticky
};

uint8_t *bytesOf(Gathered *gathered) { return reinterpret_cast<uint8_t *>(gathered + 1); }

HandleTable<Gathered> handles;

thread_local int32_t threadGathers = 0;
thread_local int threadFailure = 0;

// Hands count bytes to the system; on a shortfall the handle fails for good.
bool writeOut(Gathered &gathered, const void *bytes, uint32_t count) {
    errno = 0;
    int32_t put = gathered.writeThrough(gathered.fd, bytes, count);
    if (put == int32_t(count)) return true;
    gathered.failure = errno != 0 ? errno : EIO;
    return false;
}

bool flush(Gathered &gathered) {
    if (gathered.failure != 0) return false;
    uint32_t filled = gathered.filled;
    gathered.filled = 0;
    return filled == 0 || writeOut(gathered, bytesOf(&gathered), filled);
}

}  // namespace

int32_t gatherForThread(int32_t on) {
    int32_t previous = threadGathers;
    threadGathers = on != 0 ? 1 : 0;
    return previous;
}

void gatherOpened(int32_t fd, bool writable, WriteThrough writeThrough, uint32_t capacity) {
    free(handles.take(fd));  // a descriptor closed behind the kernel's back left it
    if (threadGathers == 0 || !writable || capacity == 0) return;
    void *block = malloc(sizeof(Gathered) + capacity);
    if (block == nullptr) return;  // writes through
    Gathered *gathered = new (block) Gathered{writeThrough, fd, capacity, 0, 0};
    if (!handles.add(fd, gathered)) free(gathered);
}

bool gathers(int32_t fd) { return handles.find(fd) != nullptr; }

bool gatherWrite(int32_t fd, const void *buffer, uint32_t count, int32_t &result) {
    Gathered *found = handles.find(fd);
    if (found == nullptr) return false;
    Gathered &gathered = *found;
    result = -1;
    if (count > INT32_MAX || gathered.failure != 0) return true;
    if (count > gathered.capacity - gathered.filled && !flush(gathered)) return true;
    if (count >= gathered.capacity) {
        // Past the buffer: straight through, after what was gathered before it.
        result = writeOut(gathered, buffer, count) ? int32_t(count) : -1;
        return true;
    }
    if (count != 0) memcpy(bytesOf(&gathered) + gathered.filled, buffer, count);
    gathered.filled += count;
    result = int32_t(count);
    return true;
}

bool gatherFlush(int32_t fd) {
    Gathered *gathered = handles.find(fd);
    return gathered == nullptr || flush(*gathered);
}

int gatherRelease(int32_t fd) {
    Gathered *gathered = handles.take(fd);
    if (gathered == nullptr) return 0;
    flush(*gathered);
    int failure = gathered->failure;
    free(gathered);
    if (failure != 0) threadFailure = failure;
    return failure;
}

int gatherTakeFailure() {
    int failure = threadFailure;
    threadFailure = 0;
    return failure;
}

}  // namespace kernelio
