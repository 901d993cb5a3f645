// SPDX-License-Identifier: MIT
// The kernel library for Windows: the exported kernel* calls on the C
// runtime's low-level file functions, whose open values the interface uses
// as they are, with the write gathering of write_gather.h and the read
// gathering of read_gather.h for the threads that ask for them.
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "read_gather.h"
#include "tgakernel.h"
#include "write_gather.h"

// The interface's values are the runtime's own; the flags go to _open
// unchanged, so any drift would change what a handle means.
static_assert(OPEN_READ_ONLY == _O_RDONLY, "open value");
static_assert(OPEN_WRITE_ONLY == _O_WRONLY, "open value");
static_assert(OPEN_READ_WRITE == _O_RDWR, "open value");
static_assert(OPEN_CREATE == _O_CREAT, "open value");
static_assert(OPEN_TRUNCATE == _O_TRUNC, "open value");
static_assert(OPEN_EXCLUSIVE == _O_EXCL, "open value");
static_assert(OPEN_BINARY == _O_BINARY, "open value");
static_assert(PERMIT_READ == _S_IREAD, "permission value");
static_assert(PERMIT_WRITE == _S_IWRITE, "permission value");
static_assert(SEEK_FROM_START == SEEK_SET && SEEK_FROM_CURRENT == SEEK_CUR && SEEK_FROM_END == SEEK_END, "seek origin");

namespace {

const int32_t kKnownOpenFlags =
    OPEN_WRITE_ONLY | OPEN_READ_WRITE | OPEN_CREATE | OPEN_TRUNCATE | OPEN_EXCLUSIVE | OPEN_BINARY;

// The bytes the runtime took, fewer than count when it refused the rest
// (errno says why).
int32_t writeAll(int32_t file, const void *buffer, uint32_t count) {
    const uint8_t *in = static_cast<const uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < count) {
        int put = ::_write(file, in + done, count - done);
        if (put <= 0) break;
        done += static_cast<uint32_t>(put);
    }
    return static_cast<int32_t>(done);
}

// Up to count bytes (INT32_MAX at most); a pipe or device may deliver less
// than asked before the end.
int32_t readAll(int32_t file, void *buffer, uint32_t count) {
    if (count > INT32_MAX) count = INT32_MAX;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < count) {
        int got = ::_read(file, out + done, count - done);
        if (got <= 0) break;
        done += static_cast<uint32_t>(got);
    }
    return static_cast<int32_t>(done);
}

int64_t seekTo(int32_t file, int64_t offset, int32_t origin) {
    if (origin != SEEK_FROM_START && origin != SEEK_FROM_CURRENT && origin != SEEK_FROM_END) return -1;
    __int64 at = ::_lseeki64(file, offset, origin);
    return at < 0 ? -1 : static_cast<int64_t>(at);
}

bool isRegularFile(int32_t file) {
    struct _stat64 status;
    return ::_fstat64(file, &status) == 0 && (status.st_mode & _S_IFMT) == _S_IFREG;
}

// No positioned read: a thread that asks for reads ahead gathers without.
const kernelio::ReadSystem readSystem = {isRegularFile, readAll, seekTo, nullptr};

}  // namespace

extern "C" {

int32_t kernelOpen(const char *fileName, int32_t openFlags, int32_t permission) {
    if (fileName == nullptr || (openFlags & ~kKnownOpenFlags) != 0) return -1;
    if ((openFlags & OPEN_WRITE_ONLY) && (openFlags & OPEN_READ_WRITE)) return -1;
    // Not inherited by child processes, as O_CLOEXEC does on POSIX. Without
    // OPEN_BINARY the runtime's default mode applies, which may translate text.
    int flags = openFlags | _O_NOINHERIT;
    int fd = ::_open(fileName, flags, permission & (PERMIT_READ | PERMIT_WRITE));
    if (fd < 0) return -1;
    bool writable = (openFlags & (OPEN_WRITE_ONLY | OPEN_READ_WRITE)) != 0;
    kernelio::gatherOpened(fd, writable, writeAll);
    // A text-mode file's reads are translated, so its bytes and positions
    // do not match one for one: only binary files gather their reads.
    kernelio::readGatherOpened(fd, !writable && (openFlags & OPEN_BINARY) != 0, readSystem);
    return fd;
}

int32_t kernelRead(int32_t file, void *buffer, uint32_t count) {
    if (file < 0 || (buffer == nullptr && count != 0)) return 0;
    if (!kernelio::gatherFlush(file)) return 0;
    int32_t got = 0;
    if (kernelio::readGatherRead(file, buffer, count, got)) return got;
    return readAll(file, buffer, count);
}

int32_t kernelWrite(int32_t file, const void *buffer, uint32_t count) {
    if (file < 0 || (buffer == nullptr && count != 0)) return -1;
    int32_t gathered = -1;
    if (kernelio::gatherWrite(file, buffer, count, gathered)) return gathered;
    if (count > INT32_MAX) return -1;
    return writeAll(file, buffer, count);
}

int64_t kernelSeek(int32_t file, int64_t offset, int32_t origin) {
    if (file < 0 || !kernelio::gatherFlush(file)) return -1;
    int64_t at = -1;
    if (kernelio::readGatherSeek(file, offset, origin, at)) return at;
    return seekTo(file, offset, origin);
}

int32_t kernelClose(int32_t file) {
    if (file < 0) return -1;
    kernelio::readGatherRelease(file);
    int failure = kernelio::gatherRelease(file);
    int closed = ::_close(file);
    return failure == 0 && closed == 0 ? 0 : -1;
}

int32_t kernelGatherWrites(int32_t on) { return kernelio::gatherForThread(on); }

int32_t kernelTakeGatherFailure() { return kernelio::gatherTakeFailure(); }

int32_t kernelGatherReads(int32_t on) { return kernelio::readGatherForThread(on); }

}  // extern "C"
