// SPDX-License-Identifier: MIT
// Read gathering (read_gather.h); its handles in a table of handle_table.h.
#include "read_gather.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "handle_table.h"
#include "tgakernel.h"

namespace kernelio {
namespace {

// One gathering handle; its buffer follows it in the same allocation. The
// buffer holds the file's bytes from systemAt - filled to systemAt, of which
// the first `consumed` were delivered: the caller's position is
// systemAt - (filled - consumed).
struct ReadGathered {
    ReadThrough readThrough;
    SeekThrough seekThrough;
    int64_t systemAt;  // the descriptor's own position
    int32_t fd;
    uint32_t capacity;
    uint32_t straightFrom;  // reads of this size or more pass the buffer by
    uint32_t filled;
    uint32_t consumed;
};

uint8_t *bytesOf(ReadGathered *gathered) { return reinterpret_cast<uint8_t *>(gathered + 1); }

HandleTable<ReadGathered> handles;

thread_local int32_t threadGathers = 0;

// The system's read, with the descriptor's position kept.
uint32_t readThrough(ReadGathered &gathered, uint8_t *into, uint32_t count) {
    int32_t got = gathered.readThrough(gathered.fd, into, count);
    if (got <= 0) return 0;
    gathered.systemAt += got;
    return uint32_t(got);
}

}  // namespace

int32_t readGatherForThread(int32_t on) {
    int32_t previous = threadGathers;
    threadGathers = on != 0 ? 1 : 0;
    return previous;
}

void readGatherOpened(int32_t fd, bool readOnly, const ReadSystem &system, uint32_t capacity, uint32_t straightFrom) {
    free(handles.take(fd));  // a descriptor closed behind the kernel's back left it
    if (threadGathers == 0 || !readOnly || capacity == 0 || !system.isRegularFile(fd)) return;
    void *block = malloc(sizeof(ReadGathered) + capacity);
    if (block == nullptr) return;  // reads through
    ReadGathered *gathered = new (block) ReadGathered{system.readThrough,
                                                      system.seekThrough,
                                                      0,
                                                      fd,
                                                      capacity,
                                                      straightFrom < capacity ? straightFrom : capacity,
                                                      0,
                                                      0};
    if (!handles.add(fd, gathered)) free(gathered);
}

bool readGathers(int32_t fd) { return handles.find(fd) != nullptr; }

bool readGatherRead(int32_t fd, void *buffer, uint32_t count, int32_t &result) {
    ReadGathered *found = handles.find(fd);
    if (found == nullptr) return false;
    ReadGathered &gathered = *found;
    if (count > INT32_MAX) count = INT32_MAX;  // as the unbuffered read
    uint8_t *out = static_cast<uint8_t *>(buffer);

    // What the buffer holds first, then (when that is not all) the rest:
    // straight into the caller's memory for a large read, else through one
    // refill. A refill that comes up short met the end of the file or an
    // error, where the unbuffered read would stop too.
    uint32_t held = gathered.filled - gathered.consumed;
    uint32_t done = count < held ? count : held;
    if (done != 0) memcpy(out, bytesOf(&gathered) + gathered.consumed, done);
    gathered.consumed += done;
    uint32_t rest = count - done;
    if (rest != 0 && count >= gathered.straightFrom) {
        gathered.filled = gathered.consumed = 0;
        done += readThrough(gathered, out + done, rest);
    } else if (rest != 0) {
        gathered.filled = readThrough(gathered, bytesOf(&gathered), gathered.capacity);
        uint32_t take = rest < gathered.filled ? rest : gathered.filled;
        if (take != 0) memcpy(out + done, bytesOf(&gathered), take);
        gathered.consumed = take;
        done += take;
    }
    result = int32_t(done);
    return true;
}

bool readGatherSeek(int32_t fd, int64_t offset, int32_t origin, int64_t &result) {
    ReadGathered *found = handles.find(fd);
    if (found == nullptr) return false;
    ReadGathered &gathered = *found;
    result = -1;
    int64_t bufferStart = gathered.systemAt - gathered.filled;
    int64_t at = bufferStart + gathered.consumed;  // the caller's position
    int64_t target;
    if (origin == SEEK_FROM_START) {
        target = offset;
    } else if (origin == SEEK_FROM_CURRENT) {
        if (offset > INT64_MAX - at) return true;  // past what a position holds
        target = at + offset;
    } else if (origin == SEEK_FROM_END) {
        // Only the system knows where the file ends now; on a failure its
        // position, and so the buffer, is as it was.
        int64_t moved = gathered.seekThrough(gathered.fd, offset, SEEK_FROM_END);
        if (moved < 0) return true;
        gathered.systemAt = moved;
        gathered.filled = gathered.consumed = 0;
        result = moved;
        return true;
    } else {
        return true;
    }
    if (target < 0) return true;  // the system refuses it and stays
    if (target >= bufferStart && target <= gathered.systemAt) {
        gathered.consumed = uint32_t(target - bufferStart);
        result = target;
        return true;
    }
    int64_t moved = gathered.seekThrough(gathered.fd, target, SEEK_FROM_START);
    if (moved < 0) return true;
    gathered.systemAt = moved;
    gathered.filled = gathered.consumed = 0;
    result = moved;
    return true;
}

void readGatherRelease(int32_t fd) { free(handles.take(fd)); }

}  // namespace kernelio
