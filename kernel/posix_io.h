// SPDX-License-Identifier: MIT
// File primitives shared by the kernel library and the test kernel, so both
// open, read and write files the same way; palette.h brings the palette objects.
#ifndef TGA_KERNEL_POSIX_IO_H
#define TGA_KERNEL_POSIX_IO_H

#include <stdint.h>

#include "palette.h"
#include "tgakernel.h"

namespace kernelio {

// Maps OPEN_* and PERMIT_* to the system's and opens; -1 on failure or on
// unknown flag bits.
int32_t openFile(const char *fileName, int32_t openFlags, int32_t permission);

// Both loop over short transfers and EINTR and return the bytes moved, fewer
// than count when an error or (reading) the end of the file comes first.
// readFile: 0 when nothing could be read; a count above INT32_MAX reads
// INT32_MAX bytes at most.
int32_t readFile(int32_t fd, void *buffer, uint32_t count);
// readFileAt: as readFile, at offset, the descriptor's position untouched.
int32_t readFileAt(int32_t fd, void *buffer, uint32_t count, int64_t offset);
// writeFile: -1 for a count above INT32_MAX, which the result cannot hold.
int32_t writeFile(int32_t fd, const void *buffer, uint32_t count);

int64_t seekFile(int32_t fd, int64_t offset, int32_t origin);
int32_t closeFile(int32_t fd);

}  // namespace kernelio

#endif
