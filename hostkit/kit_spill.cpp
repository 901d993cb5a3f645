// SPDX-License-Identifier: MIT
// The temporary file that holds a bottom-up run-length file's stored rows
// when they are larger than the memory budget. It never has a name anyone
// could find after the process: an O_TMPFILE file in $TMPDIR, else in /tmp;
// where neither folder takes one, a file made there and unlinked at once
// (in the signal table for the moment it has a name). On Windows a file
// created with FILE_FLAG_DELETE_ON_CLOSE in the system's temporary folder,
// which the system deletes when the process's handle goes, however it ends.
#ifndef _WIN32
#  ifndef _GNU_SOURCE
#    define _GNU_SOURCE 1
#  endif
#endif

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#  include <io.h>
#  include <windows.h>
#else
#  include <sys/mman.h>
#  include <unistd.h>
#endif

#include <atomic>
#include <string>

#include "kit_internal.h"

namespace tgakit {
namespace {

#ifdef _WIN32
int systemOpenUnnamed(const char *folder) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[MAX_PATH + 64];
        snprintf(name, sizeof name, "%s\\tgakit-%lx-%x.tmp", folder, (unsigned long)GetCurrentProcessId(),
                 counter.fetch_add(1) + 1);
        HANDLE handle = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            DWORD why = GetLastError();
            if (why == ERROR_FILE_EXISTS || why == ERROR_ALREADY_EXISTS) continue;
            errno = why == ERROR_DISK_FULL ? ENOSPC : why == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
            return -1;
        }
        int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY | _O_RDWR);
        if (descriptor < 0) CloseHandle(handle);
        return descriptor;
    }
    errno = EEXIST;
    return -1;
}
int systemOpenNamed(char * /*pathTemplate*/) {
    errno = ENOSYS;  // every Windows file system deletes on close
    return -1;
}
int systemUnlink(const char *path) { return _unlink(path); }
int64_t systemWriteAt(int descriptor, const void *bytes, size_t count, int64_t offset) {
    if (_lseeki64(descriptor, offset, SEEK_SET) != offset) return -1;
    return _write(descriptor, bytes, unsigned(count));
}
int64_t systemReadAt(int descriptor, void *bytes, size_t count, int64_t offset) {
    if (_lseeki64(descriptor, offset, SEEK_SET) != offset) return -1;
    return _read(descriptor, bytes, unsigned(count));
}
int systemClose(int descriptor) { return _close(descriptor); }
#else
int systemOpenUnnamed(const char *folder) {
#  ifdef O_TMPFILE
    int descriptor;
    do {
        descriptor = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
#  else
    (void)folder;
    errno = EOPNOTSUPP;  // a system without unnamed files: the named fallback
    return -1;
#  endif
}
int systemOpenNamed(char *pathTemplate) { return mkostemp(pathTemplate, O_CLOEXEC); }
int systemUnlink(const char *path) { return unlink(path); }
int64_t systemWriteAt(int descriptor, const void *bytes, size_t count, int64_t offset) {
    ssize_t put;
    do {
        put = pwrite(descriptor, bytes, count, off_t(offset));
    } while (put < 0 && errno == EINTR);
    return put;
}
int64_t systemReadAt(int descriptor, void *bytes, size_t count, int64_t offset) {
    ssize_t got;
    do {
        got = pread(descriptor, bytes, count, off_t(offset));
    } while (got < 0 && errno == EINTR);
    return got;
}
int systemClose(int descriptor) { return close(descriptor); }
#endif

const SpillCalls kSystemCalls = {systemOpenUnnamed, systemOpenNamed, systemUnlink,
                                 systemWriteAt,     systemReadAt,    systemClose};
const SpillCalls *calls = &kSystemCalls;

// The folders a temporary may go to, the first first.
int temporaryFolders(std::string folders[2]) {
    int count = 0;
#ifdef _WIN32
    char path[MAX_PATH + 1];
    DWORD length = GetTempPathA(sizeof path, path);
    if (length > 0 && length < sizeof path) {
        // Without its trailing separator, which the name adds.
        if (path[length - 1] == '\\' || path[length - 1] == '/') path[length - 1] = '\0';
        folders[count++] = path;
    }
#else
    const char *fromEnvironment = getenv("TMPDIR");
    if (fromEnvironment != nullptr && *fromEnvironment != '\0') folders[count++] = fromEnvironment;
    if (count == 0 || folders[0] != "/tmp") folders[count++] = "/tmp";
#endif
    return count;
}

}  // namespace

void setSpillCalls(const SpillCalls *replacement) { calls = replacement != nullptr ? replacement : &kSystemCalls; }

const SpillCalls &systemSpillCalls() { return kSystemCalls; }

int openSpillFile() {
    std::string folders[2];
    int count = temporaryFolders(folders);
    int why = ENOENT;
    for (int i = 0; i < count; ++i) {
        int descriptor = calls->openUnnamed(folders[i].c_str());
        if (descriptor >= 0) return descriptor;
        why = errno;
    }
    // A folder on a file system without unnamed files: a name for as long
    // as it takes to remove it, in the signal table meanwhile.
    for (int i = 0; i < count; ++i) {
        std::string name = folders[i] + "/.tgakit-XXXXXX";
        if (name.size() >= size_t(TGAKIT_PATH_BYTES)) continue;
        char path[TGAKIT_PATH_BYTES];
        memcpy(path, name.c_str(), name.size() + 1);
        int descriptor;
        {
            TemporaryCreation creation;
            if (creation.refused()) {
                why = EINTR;  // the process is ending
                break;
            }
            descriptor = calls->openNamed(path);
            if (descriptor >= 0) noteLiveTemporary(path);
        }
        if (descriptor < 0) {
            if (errno != ENOSYS) why = errno;
            continue;
        }
        int removed = calls->unlink(path);
        int unlinkWhy = errno;
        noteTemporaryGone(path);
        if (removed == 0) return descriptor;
        calls->close(descriptor);
        why = unlinkWhy;
    }
    errno = why;
    return -1;
}

bool spillWrite(int descriptor, const void *bytes, size_t count, int64_t offset) {
    const uint8_t *from = static_cast<const uint8_t *>(bytes);
    while (count > 0) {
        int64_t put = calls->writeAt(descriptor, from, count, offset);
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;  // a write that takes nothing: the disk is full
            return false;
        }
        from += put;
        count -= size_t(put);
        offset += put;
    }
    return true;
}

bool spillRead(int descriptor, void *bytes, size_t count, int64_t offset) {
    uint8_t *to = static_cast<uint8_t *>(bytes);
    while (count > 0) {
        int64_t got = calls->readAt(descriptor, to, count, offset);
        if (got <= 0) {
            if (got == 0) errno = EIO;  // the file ends before the rows written to it
            return false;
        }
        to += got;
        count -= size_t(got);
        offset += got;
    }
    return true;
}

void closeSpillFile(int descriptor) {
    if (descriptor >= 0) calls->close(descriptor);
}

void adviseHugePages(void *block, size_t bytes) {
#if defined(MADV_HUGEPAGE)
    const uintptr_t kHugePage = uintptr_t(2) << 20;
    uintptr_t first = (reinterpret_cast<uintptr_t>(block) + kHugePage - 1) & ~(kHugePage - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kHugePage - 1);
    if (end > first) madvise(reinterpret_cast<void *>(first), end - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

}  // namespace tgakit

extern "C" TGAKIT_API int tgaKitOpenUnnamedTemporary(void) { return tgakit::openSpillFile(); }
