// SPDX-License-Identifier: MIT
// POSIX file primitives of the kernel library.
#include "posix_io.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kernelio {

namespace {
// Maps the interface's open flags, permissions and seek origins to POSIX ones and wraps the
// system's transfers in loops. A read or write carries on after a short transfer or EINTR until
// count is met, the system gives nothing more or an error stops it. No state is kept here beyond
// the descriptor itself.
const int32_t kKnownOpenFlags =
    OPEN_WRITE_ONLY | OPEN_READ_WRITE | OPEN_CREATE | OPEN_TRUNCATE | OPEN_EXCLUSIVE | OPEN_BINARY;
}

int32_t openFile(const char *fileName, int32_t openFlags, int32_t permission) {
    if (fileName == nullptr || (openFlags & ~kKnownOpenFlags) != 0) return -1;
    // The access mode is one choice of three, so both bits together (0x3) name none and are
    // refused.
    if ((openFlags & OPEN_WRITE_ONLY) && (openFlags & OPEN_READ_WRITE)) return -1;

    int flags = O_CLOEXEC;
    if (openFlags & OPEN_READ_WRITE)
        flags |= O_RDWR;
    else if (openFlags & OPEN_WRITE_ONLY)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    if (openFlags & OPEN_CREATE) flags |= O_CREAT;
    if (openFlags & OPEN_TRUNCATE) flags |= O_TRUNC;
    if (openFlags & OPEN_EXCLUSIVE) flags |= O_EXCL;
    // OPEN_BINARY: POSIX makes no text translation.

    // A file the platform calls writable is readable too; the umask still applies.
    mode_t mode = 0;
    if (permission & PERMIT_READ) mode |= 0444;
    // Permission PERMIT_WRITE alone gives 0666, which a umask of 022 cuts to 0644.
    if (permission & PERMIT_WRITE) mode |= 0666;

    int fd;
    do {
        fd = ::open(fileName, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
}

namespace {

// Reads count bytes by read(out, count, done) (the system's read of up to
// count at out, done bytes in), over short transfers and EINTR.
template <typename Read>
int32_t readLooping(void *buffer, uint32_t count, Read read) {
    // Keeps the total within the int32_t result; a larger request is shortened, not refused.
    if (count > INT32_MAX) count = INT32_MAX;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t got = read(out + done, count - done, done);
        if (got < 0 && errno == EINTR) continue;
        // End of file and an error both end the loop with what has arrived: 100 asked, 60 read,
        // then 0 returns 60.
        if (got <= 0) break;
        done += static_cast<uint32_t>(got);
    }
    return static_cast<int32_t>(done);
}

}  // namespace

int32_t readFile(int32_t fd, void *buffer, uint32_t count) {
    return readLooping(buffer, count, [fd](uint8_t *out, uint32_t left, uint32_t) { return ::read(fd, out, left); });
}

int32_t readFileAt(int32_t fd, void *buffer, uint32_t count, int64_t offset) {
    // pread leaves the descriptor's own position alone, so each round adds the bytes done: from
    // offset 4096 with 1000 in, the next read starts at 5096.
    return readLooping(buffer, count, [fd, offset](uint8_t *out, uint32_t left, uint32_t done) {
        return ::pread(fd, out, left, static_cast<off_t>(offset + done));
    });
}

int32_t writeFile(int32_t fd, const void *buffer, uint32_t count) {
    // Refused before anything is written, unlike a read, which is shortened.
    if (count > INT32_MAX) return -1;
    const uint8_t *in = static_cast<const uint8_t *>(buffer);
    uint32_t done = 0;
    while (done < count) {
        ssize_t put = ::write(fd, in + done, count - done);
        if (put < 0 && errno == EINTR) continue;
        // A result below count means failure, with errno still telling why after a negative write.
        if (put <= 0) break;
        done += static_cast<uint32_t>(put);
    }
    return static_cast<int32_t>(done);
}

int64_t seekFile(int32_t fd, int64_t offset, int32_t origin) {
    int whence;
    switch (origin) {
    case SEEK_FROM_START: whence = SEEK_SET; break;
    case SEEK_FROM_CURRENT: whence = SEEK_CUR; break;
    case SEEK_FROM_END: whence = SEEK_END; break;
    default: return -1;
    }
    off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
    return at < 0 ? -1 : static_cast<int64_t>(at);
}

int32_t closeFile(int32_t fd) { return ::close(fd) == 0 ? 0 : -1; }

}  // namespace kernelio
