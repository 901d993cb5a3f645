// SPDX-License-Identifier: MIT
// The kernel library for POSIX systems: the exported file calls (memory and
// palettes are in kernel_memory.cpp).
#include <stdlib.h>
#include <string.h>

#include "posix_io.h"
#include "tgakernel.h"

extern "C" {

int32_t kernelOpen(const char *fileName, int32_t openFlags, int32_t permission) {
    return kernelio::openFile(fileName, openFlags, permission);
}

int32_t kernelRead(int32_t file, void *buffer, uint32_t count) {
    if (file < 0 || (buffer == nullptr && count != 0)) return 0;
    return kernelio::readFile(file, buffer, count);
}

int32_t kernelWrite(int32_t file, const void *buffer, uint32_t count) {
    if (file < 0 || (buffer == nullptr && count != 0)) return -1;
    return kernelio::writeFile(file, buffer, count);
}

int64_t kernelSeek(int32_t file, int64_t offset, int32_t origin) {
    if (file < 0) return -1;
    return kernelio::seekFile(file, offset, origin);
}

int32_t kernelClose(int32_t file) {
    if (file < 0) return -1;
    return kernelio::closeFile(file);
}

}  // extern "C"
