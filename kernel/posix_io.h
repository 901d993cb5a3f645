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

// Loops over short transfers and EINTR; returns the bytes moved (0 on error
// before any byte).
int32_t readFile(int32_t fd, void *buffer, uint32_t count);
int32_t writeFile(int32_t fd, const void *buffer, uint32_t count);

int64_t seekFile(int32_t fd, int64_t offset, int32_t origin);
int32_t closeFile(int32_t fd);

}  // namespace kernelio

#endif
