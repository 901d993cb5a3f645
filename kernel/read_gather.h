// SPDX-License-Identifier: MIT
// Read gathering for both kernels: a regular file opened read-only by a
// thread that asked for it reads ahead into one buffer, so that the module's
// small reads (the run-length reader asks 8 KiB at a time) cost one system
// read a buffer. What a caller sees is what it would see unbuffered: the same
// bytes, the same short read at the end of the file and 0 after it, the same
// positions from kernelSeek.
#ifndef TGA_KERNEL_READ_GATHER_H
#define TGA_KERNEL_READ_GATHER_H

#include <stdint.h>

#include "tgakernel.h"

namespace kernelio {

// The system's read of up to count bytes from a descriptor, looping over
// short transfers: the bytes moved, fewer at the end of the file or on an
// error, 0 when nothing could be read.
typedef int32_t (*ReadThrough)(int32_t fd, void *buffer, uint32_t count);

// The system's seek of a descriptor: the new position, or -1 (the position
// unchanged).
typedef int64_t (*SeekThrough)(int32_t fd, int64_t offset, int32_t origin);

// Whether the descriptor is a regular file (a pipe or a device is read as it
// comes, unbuffered, since its seeks fail and its bytes may not wait).
typedef bool (*IsRegularFile)(int32_t fd);

// The system's read of up to count bytes at offset, the descriptor's
// position untouched, as ReadThrough otherwise.
typedef int32_t (*ReadAtThrough)(int32_t fd, void *buffer, uint32_t count, int64_t offset);

// About 1 MiB: the page cache gives a read of that size for about the price
// of a few reads of 8 KiB, so a run-length load makes 1/128 of the calls.
const uint32_t kReadGatherBytes = 1u << 20;

// A read of this many bytes or more already costs the system little beside
// its copy (the uncompressed loads read 64 KiB at a time), so it is not
// copied twice: it takes what is buffered and reads the rest straight.
const uint32_t kReadStraightBytes = 64u << 10;

// The calling thread's setting: 0 off, kReadAhead to read ahead as well,
// anything else on; sets it and returns the previous one.
int32_t readGatherForThread(int32_t on);

// The setting that has a handle read ahead: while the caller takes the
// buffer's bytes, a thread of the handle's own reads the next buffer's with
// positioned reads (every read of such a handle is one, at the position the
// handle keeps, so that the descriptor's own position never matters). A
// handle whose system has no positioned read, or whose thread cannot start,
// gathers without.
const int32_t kReadAhead = KERNEL_READ_AHEAD;

// The system's side of a gathering handle; readAtThrough may be null.
struct ReadSystem {
    IsRegularFile isRegularFile;
    ReadThrough readThrough;
    SeekThrough seekThrough;
    ReadAtThrough readAtThrough;
};

// After a descriptor opened: when the calling thread gathers reads and the
// file is a regular one opened read-only, gives it a buffer of capacity bytes
// (a handle whose buffer cannot be allocated reads through), which reads of
// straightFrom bytes or more (at most capacity) pass by. The descriptor is
// taken to stand at the file's start. Forgets whatever an earlier descriptor
// of that number left behind.
void readGatherOpened(int32_t fd, bool readOnly, const ReadSystem &system, uint32_t capacity = kReadGatherBytes,
                      uint32_t straightFrom = kReadStraightBytes);

// Whether the descriptor gathers its reads.
bool readGathers(int32_t fd);

// kernelRead of a gathering descriptor: result is what the unbuffered read
// would return. False, result untouched, for a descriptor that does not
// gather.
bool readGatherRead(int32_t fd, void *buffer, uint32_t count, int32_t &result);

// kernelSeek of a gathering descriptor: a target inside the buffer moves
// within it without a system call; any other drops the buffer and seeks the
// descriptor. False, result untouched, for a descriptor that does not gather.
bool readGatherSeek(int32_t fd, int64_t offset, int32_t origin, int64_t &result);

// Before the close: frees the buffer. Nothing for a descriptor that does not
// gather.
void readGatherRelease(int32_t fd);

}  // namespace kernelio

#endif
