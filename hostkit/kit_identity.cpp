// SPDX-License-Identifier: MIT
// A file's identity (device, number, size, modification time), so that the
// passes of one load can tell that they read one and the same file.
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "kit_internal.h"

namespace tgakit {

void readFileIdentity(const char *fileName, TgaFileIdentity *identity) {
    memset(identity, 0, sizeof *identity);
    if (fileName == nullptr) return;
#if defined(_WIN32)
    struct _stat64 status;
    if (_stat64(fileName, &status) != 0) return;
    identity->modifiedSeconds = int64_t(status.st_mtime);
#elif defined(__APPLE__)
    struct stat status;
    if (stat(fileName, &status) != 0) return;
    identity->modifiedSeconds = int64_t(status.st_mtimespec.tv_sec);
    identity->modifiedNanoseconds = int64_t(status.st_mtimespec.tv_nsec);
#else
    struct stat status;
    if (stat(fileName, &status) != 0) return;
    identity->modifiedSeconds = int64_t(status.st_mtim.tv_sec);
    identity->modifiedNanoseconds = int64_t(status.st_mtim.tv_nsec);
#endif
    identity->known = 1;
    identity->device = uint64_t(status.st_dev);
    identity->inode = uint64_t(status.st_ino);
    identity->size = int64_t(status.st_size);
}

bool sameFileIdentity(const TgaFileIdentity *before, const TgaFileIdentity *now) {
    if (!before->known) return true;
    return now->known && now->device == before->device && now->inode == before->inode && now->size == before->size &&
           now->modifiedSeconds == before->modifiedSeconds && now->modifiedNanoseconds == before->modifiedNanoseconds;
}

}  // namespace tgakit
