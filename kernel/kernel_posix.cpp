// SPDX-License-Identifier: MIT
// The kernel library for POSIX systems: the exported file calls (memory and
// palettes are in kernel_memory.cpp), with the write gathering of
// write_gather.h and the read gathering of read_gather.h for the threads that
// ask for them.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "posix_io.h"
#include "read_gather.h"
#include "write_gather.h"
#include "tgakernel.h"

namespace {

// Sends reads, writes and seeks to the gatherings first, and on to the plain descriptor calls when
// neither gathering takes the handle. kernelOpen offers each new descriptor to both, and later
// calls look it up there by its number. Reads and seeks flush gathered writes beforehand, so they
// act on a file that already holds those bytes. readSystem lends the read gathering the system
// calls it works with.
bool isRegularFile(int32_t fd) {
    struct stat status;
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

const kernelio::ReadSystem readSystem = {isRegularFile, kernelio::readFile, kernelio::seekFile, kernelio::readFileAt};

}  // namespace

extern "C" {

int32_t kernelOpen(const char *fileName, int32_t openFlags, int32_t permission) {
    int32_t fd = kernelio::openFile(fileName, openFlags, permission);
    if (fd >= 0) {
        // Read-only is the value 0 and has no bit to test, so it shows as the absence of both
        // write bits: OPEN_CREATE alone (0x100) counts as read-only.
        bool writable = (openFlags & (OPEN_WRITE_ONLY | OPEN_READ_WRITE)) != 0;
        kernelio::gatherOpened(fd, writable, kernelio::writeFile);
        kernelio::readGatherOpened(fd, !writable, readSystem);
    }
    return fd;
}

int32_t kernelRead(int32_t file, void *buffer, uint32_t count) {
    if (file < 0 || (buffer == nullptr && count != 0)) return 0;
    if (!kernelio::gatherFlush(file)) return 0;
    int32_t got = 0;
    if (kernelio::readGatherRead(file, buffer, count, got)) return got;
    return kernelio::readFile(file, buffer, count);
}

int32_t kernelWrite(int32_t file, const void *buffer, uint32_t count) {
    if (file < 0 || (buffer == nullptr && count != 0)) return -1;
    int32_t gathered = -1;
    if (kernelio::gatherWrite(file, buffer, count, gathered)) return gathered;
    return kernelio::writeFile(file, buffer, count);
}

int64_t kernelSeek(int32_t file, int64_t offset, int32_t origin) {
    if (file < 0 || !kernelio::gatherFlush(file)) return -1;
    int64_t at = -1;
    if (kernelio::readGatherSeek(file, offset, origin, at)) return at;
    return kernelio::seekFile(file, offset, origin);
}

int32_t kernelClose(int32_t file) {
    if (file < 0) return -1;
    // Both gatherings let go before the descriptor closes: gathered bytes still need it open, and
    // once closed its number may go to another thread's open, which must not meet the old records.
    kernelio::readGatherRelease(file);
    int failure = kernelio::gatherRelease(file);
    int32_t closed = kernelio::closeFile(file);
    return failure != 0 ? -1 : closed;
}

int32_t kernelGatherWrites(int32_t on) { return kernelio::gatherForThread(on); }

int32_t kernelTakeGatherFailure() { return kernelio::gatherTakeFailure(); }

int32_t kernelGatherReads(int32_t on) { return kernelio::readGatherForThread(on); }

}  // extern "C"
