// SPDX-License-Identifier: MIT
// Read gathering (read_gather.h); its handles in a table of handle_table.h.
#include "read_gather.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "handle_table.h"
#include "tgakernel.h"
#include "workers.h"

namespace kernelio {
namespace {

// One gathering handle; its buffer follows it in the same allocation (a
// handle that reads ahead swaps it with the one ahead). The buffer holds the
// file's bytes from systemAt - filled to systemAt, of which the first
// `consumed` were delivered: the caller's position is
// systemAt - (filled - consumed).
struct ReadGathered {
    ReadThrough readThrough;
    SeekThrough seekThrough;
    ReadAtThrough readAtThrough;
    int64_t systemAt;  // the descriptor's own position; a handle that reads ahead keeps its own
    int32_t fd;
    uint32_t capacity;
    uint32_t straightFrom;  // reads of this size or more pass the buffer by
    uint32_t filled;
    uint32_t consumed;
    uint8_t *buffer;
    // Reading ahead: `ahead` (capacity bytes) is read from aheadAt by the
    // handle's thread once asked; state and the ahead's fields are guarded
    // by signal.
    uint8_t *ahead;  // null: the handle does not read ahead
    enum State { AHEAD_IDLE, AHEAD_ASKED, AHEAD_DONE };
    std::atomic<int> state;  // read without the lock while a side polls
    int64_t aheadAt;
    uint32_t aheadGot;
    std::atomic<bool> stopping;
    bool callerWaiting, readerWaiting;
    tgathreads::Signal *signal;
    tgathreads::WorkerGroup *reader;
};

uint8_t *bytesOf(ReadGathered *gathered) { return reinterpret_cast<uint8_t *>(gathered + 1); }

HandleTable<ReadGathered> handles;

thread_local int32_t threadGathers = 0;

// The system's read, with the descriptor's position kept.
uint32_t readThrough(ReadGathered &gathered, uint8_t *into, uint32_t count) {
    int32_t got = gathered.ahead != nullptr ? gathered.readAtThrough(gathered.fd, into, count, gathered.systemAt)
                                            : gathered.readThrough(gathered.fd, into, count);
    if (got <= 0) return 0;
    gathered.systemAt += got;
    return uint32_t(got);
}

// The handle's thread: each read asked for, until the handle goes.
void readAhead(void *context) {
    ReadGathered &gathered = *static_cast<ReadGathered *>(context);
    for (;;) {
        tgathreads::spinUntil(
            [&] { return gathered.state.load() == ReadGathered::AHEAD_ASKED || gathered.stopping.load(); });
        tgathreads::lockSignal(gathered.signal);
        while (gathered.state != ReadGathered::AHEAD_ASKED && !gathered.stopping) {
            gathered.readerWaiting = true;
            tgathreads::waitSignal(gathered.signal);
            gathered.readerWaiting = false;
        }
        if (gathered.stopping) break;
        int64_t at = gathered.aheadAt;
        tgathreads::unlockSignal(gathered.signal);
        int32_t got = gathered.readAtThrough(gathered.fd, gathered.ahead, gathered.capacity, at);
        tgathreads::lockSignal(gathered.signal);
        gathered.aheadGot = got > 0 ? uint32_t(got) : 0;
        gathered.state = ReadGathered::AHEAD_DONE;
        if (gathered.callerWaiting) tgathreads::wakeAll(gathered.signal);
        tgathreads::unlockSignal(gathered.signal);
    }
    tgathreads::unlockSignal(gathered.signal);
}

// Asks the handle's thread for the buffer after systemAt.
void askAhead(ReadGathered &gathered) {
    if (gathered.ahead == nullptr) return;
    tgathreads::lockSignal(gathered.signal);
    gathered.aheadAt = gathered.systemAt;
    gathered.state = ReadGathered::AHEAD_ASKED;
    if (gathered.readerWaiting) tgathreads::wakeAll(gathered.signal);
    tgathreads::unlockSignal(gathered.signal);
}

// Waits for a read asked for, and forgets it; the bytes it got, 0 when none
// was asked or it got nothing.
uint32_t awaitAhead(ReadGathered &gathered) {
    if (gathered.ahead == nullptr) return 0;
    tgathreads::spinUntil([&] { return gathered.state.load() != ReadGathered::AHEAD_ASKED; });
    tgathreads::lockSignal(gathered.signal);
    while (gathered.state == ReadGathered::AHEAD_ASKED) {
        gathered.callerWaiting = true;
        tgathreads::waitSignal(gathered.signal);
        gathered.callerWaiting = false;
    }
    uint32_t got = gathered.state == ReadGathered::AHEAD_DONE ? gathered.aheadGot : 0;
    gathered.state = ReadGathered::AHEAD_IDLE;
    tgathreads::unlockSignal(gathered.signal);
    return got;
}

// Refills the buffer from systemAt: with the bytes read ahead when there are
// some for that place (swapped in), else with a read of its own; then asks
// for the next when the file may hold more. Nothing read ahead stands for
// the end of the file: that is read again, as the unbuffered read would.
uint32_t refill(ReadGathered &gathered) {
    uint32_t got = 0;
    if (gathered.ahead != nullptr) {
        int64_t at = gathered.aheadAt;
        uint32_t aheadGot = awaitAhead(gathered);
        if (aheadGot > 0 && at == gathered.systemAt) {
            uint8_t *taken = gathered.ahead;
            gathered.ahead = gathered.buffer;
            gathered.buffer = taken;
            gathered.systemAt += aheadGot;
            got = aheadGot;
        }
    }
    if (got == 0) got = readThrough(gathered, gathered.buffer, gathered.capacity);
    if (got == gathered.capacity) askAhead(gathered);
    return got;
}

// The handle moved to `at` outside what it holds: nothing buffered or read
// ahead stays. Returns at.
int64_t standAt(ReadGathered &gathered, int64_t at) {
    awaitAhead(gathered);
    gathered.systemAt = at;
    gathered.filled = gathered.consumed = 0;
    return at;
}

void release(ReadGathered *gathered) {
    if (gathered == nullptr) return;
    if (gathered->reader != nullptr) {
        tgathreads::lockSignal(gathered->signal);
        gathered->stopping = true;
        tgathreads::wakeAll(gathered->signal);
        tgathreads::unlockSignal(gathered->signal);
        tgathreads::joinWorkers(gathered->reader);
    }
    tgathreads::freeSignal(gathered->signal);
    // One of the two is the block's own tail, the other the second block.
    uint8_t *second = gathered->buffer != bytesOf(gathered) ? gathered->buffer : gathered->ahead;
    free(second);
    free(gathered);
}

// Gives a handle its second buffer and its thread; without either it
// gathers without reading ahead.
void startReadingAhead(ReadGathered *gathered) {
    gathered->ahead = static_cast<uint8_t *>(malloc(gathered->capacity));
    gathered->signal = gathered->ahead != nullptr ? tgathreads::makeSignal() : nullptr;
    if (gathered->signal != nullptr) gathered->reader = tgathreads::startWorkers(1, readAhead, gathered);
    if (gathered->reader != nullptr) return;
    tgathreads::freeSignal(gathered->signal);
    gathered->signal = nullptr;
    free(gathered->ahead);
    gathered->ahead = nullptr;
}

}  // namespace

int32_t readGatherForThread(int32_t on) {
    int32_t previous = threadGathers;
    threadGathers = on == kReadAhead ? kReadAhead : on != 0 ? 1 : 0;
    return previous;
}

void readGatherOpened(int32_t fd, bool readOnly, const ReadSystem &system, uint32_t capacity, uint32_t straightFrom) {
    release(handles.take(fd));  // a descriptor closed behind the kernel's back left it
    if (threadGathers == 0 || !readOnly || capacity == 0 || !system.isRegularFile(fd)) return;
    void *block = malloc(sizeof(ReadGathered) + capacity);
    if (block == nullptr) return;  // reads through
    ReadGathered *gathered = new (block) ReadGathered();
    gathered->readThrough = system.readThrough;
    gathered->seekThrough = system.seekThrough;
    gathered->readAtThrough = system.readAtThrough;
    gathered->fd = fd;
    gathered->capacity = capacity;
    gathered->straightFrom = straightFrom < capacity ? straightFrom : capacity;
    gathered->buffer = bytesOf(gathered);
    if (threadGathers == kReadAhead && system.readAtThrough != nullptr) {
        // Reads at the handle's own position from the descriptor's current one.
        int64_t at = system.seekThrough(fd, 0, SEEK_FROM_CURRENT);
        if (at >= 0) {
            gathered->systemAt = at;
            startReadingAhead(gathered);
        }
    }
    if (!handles.add(fd, gathered)) release(gathered);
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
    if (done != 0) memcpy(out, gathered.buffer + gathered.consumed, done);
    gathered.consumed += done;
    uint32_t rest = count - done;
    if (rest != 0 && count >= gathered.straightFrom) {
        // What was read ahead is read again, straight.
        awaitAhead(gathered);
        gathered.filled = gathered.consumed = 0;
        done += readThrough(gathered, out + done, rest);
    } else if (rest != 0) {
        gathered.filled = refill(gathered);
        uint32_t take = rest < gathered.filled ? rest : gathered.filled;
        if (take != 0) memcpy(out + done, gathered.buffer, take);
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
        if (moved >= 0) result = standAt(gathered, moved);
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
    // A handle that reads ahead keeps its position itself (any place at or
    // after the start is one, as for the system).
    int64_t moved = gathered.ahead != nullptr ? target : gathered.seekThrough(gathered.fd, target, SEEK_FROM_START);
    if (moved >= 0) result = standAt(gathered, moved);
    return true;
}

void readGatherRelease(int32_t fd) { release(handles.take(fd)); }

}  // namespace kernelio
