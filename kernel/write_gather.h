// SPDX-License-Identifier: MIT
// Write gathering for both kernels: a file opened for writing by a thread
// that asked for it collects its writes in one buffer, written to the system
// when full, before the handle moves or reads, and at close. A write the
// system takes only in part (or not at all) fails the handle for good, so
// that no later write reports bytes that were not written.
#ifndef TGA_KERNEL_WRITE_GATHER_H
#define TGA_KERNEL_WRITE_GATHER_H

#include <stddef.h>
#include <stdint.h>

namespace kernelio {

// The system's write of count bytes to a descriptor: the bytes moved, fewer
// than count on a failure, with errno saying why.
typedef int32_t (*WriteThrough)(int32_t fd, const void *buffer, uint32_t count);

// About 1 MiB: a write of that size costs the system about what a write of
// a few kilobytes does, so a save of 12 KB rows makes 1/85 of the calls.
const uint32_t kGatherBytes = 1u << 20;

// The calling thread's setting (0 or 1); sets it and returns the previous one.
int32_t gatherForThread(int32_t on);

// After a descriptor opened: when the calling thread gathers and the file is
// writable, gives it a buffer of capacity bytes (a handle whose buffer cannot
// be allocated writes through). Forgets whatever an earlier descriptor of
// that number left behind.
void gatherOpened(int32_t fd, bool writable, WriteThrough writeThrough, uint32_t capacity = kGatherBytes);

// Whether the descriptor gathers its writes.
bool gathers(int32_t fd);

// kernelWrite of a gathering descriptor, whose result is count, or -1 once a
// write to the system failed on it (and for a count above INT32_MAX). False,
// result untouched, for a descriptor that does not gather.
bool gatherWrite(int32_t fd, const void *buffer, uint32_t count, int32_t &result);

// Before a seek or a read: writes what is gathered; false when that (or an
// earlier write) failed. True for a descriptor that does not gather.
bool gatherFlush(int32_t fd);

// Before the close: writes what is gathered and frees the buffer. Returns 0,
// or the errno of the handle's failed write, which is also kept for
// gatherTakeFailure on the calling thread. 0 for a descriptor that does not
// gather.
int gatherRelease(int32_t fd);

// The errno of the last gathering handle whose writes failed, closed on this
// thread since the last call; 0 when none. Clears it.
int gatherTakeFailure();

}  // namespace kernelio

#endif
