// SPDX-License-Identifier: MIT
// The safe output: a temporary beside the target, renamed over it only when
// complete, so that a failure at any point leaves the target as it was.
//
// The temporary lies in the folder of the file the commit replaces (a
// symbolic link's target, so that the link stays a link), under a name short
// enough for that folder whatever the target's name. It is created writable
// by its owner, so that a writer by name (fltSave) can open it even when the
// target it replaces is read-only; the commit gives it the target's mode (or
// a new file's) on its descriptor, flushes it and renames it into place.
#ifndef _WIN32
#  ifndef _GNU_SOURCE
#    define _GNU_SOURCE 1
#  endif
#endif

#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#ifndef _WIN32
#  include <sys/mman.h>
#endif
#include <time.h>

#ifdef _WIN32
#  include <io.h>
#  include <windows.h>
#else
#  include <pthread.h>
#  include <unistd.h>
#endif

#include <atomic>
#include <string>

#include "kit_internal.h"

namespace tgakit {
namespace {

#ifdef _WIN32
int systemOpen(const char *path, int flags, int mode) {
    int translated = _O_BINARY | _O_NOINHERIT | ((flags & O_WRONLY) ? _O_WRONLY : _O_RDWR);
    if (flags & O_CREAT) translated |= _O_CREAT;
    if (flags & O_EXCL) translated |= _O_EXCL;
    if (flags & O_TRUNC) translated |= _O_TRUNC;
    return _open(path, translated, mode != 0 ? (_S_IREAD | _S_IWRITE) : 0);
}
int64_t systemWriteAt(int descriptor, const void *bytes, size_t count, int64_t offset) {
    if (_lseeki64(descriptor, offset, SEEK_SET) != offset) return -1;
    return _write(descriptor, bytes, unsigned(count));
}
int systemSync(int descriptor) { return _commit(descriptor); }
int systemChangeMode(int descriptor, int mode) {
    (void)descriptor;
    (void)mode;  // Windows keeps no permission bits a replaced file could pass on
    return 0;
}
int systemRename(const char *from, const char *to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? 0 : (errno = EACCES, -1);
}
int systemLink(const char *from, const char *to) {
    if (MoveFileExA(from, to, MOVEFILE_WRITE_THROUGH)) return 0;
    errno = GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS ? EEXIST : EACCES;
    return -1;
}
int systemUnlink(const char *path) { return _unlink(path); }
int systemClose(int descriptor) { return _close(descriptor); }
#else
int systemOpen(const char *path, int flags, int mode) {
    int descriptor;
    do {
        descriptor = open(path, flags | O_CLOEXEC, mode);
    } while (descriptor < 0 && errno == EINTR);
    return descriptor;
}
int64_t systemWriteAt(int descriptor, const void *bytes, size_t count, int64_t offset) {
    ssize_t put;
    do {
        put = pwrite(descriptor, bytes, count, off_t(offset));
    } while (put < 0 && errno == EINTR);
    return put;
}
int systemSync(int descriptor) { return fsync(descriptor); }
int systemChangeMode(int descriptor, int mode) { return fchmod(descriptor, mode_t(mode)); }
int systemRename(const char *from, const char *to) { return rename(from, to); }
int systemLink(const char *from, const char *to) { return link(from, to); }
int systemUnlink(const char *path) { return unlink(path); }
int systemClose(int descriptor) { return close(descriptor); }
#endif

const OutputCalls kSystemCalls = {systemOpen,   systemWriteAt, systemSync,   systemChangeMode,
                                  systemRename, systemLink,    systemUnlink, systemClose};
const OutputCalls *calls = &kSystemCalls;

const int kPathBytes = TGAKIT_PATH_BYTES;
const char kTemporaryEnd[] = ".tmp";

void setMessage(TgaKitOutput *output, const char *what, int why) {
    output->systemError = why;
    if (why != 0) {
        snprintf(output->message, sizeof output->message, "%s: %s", what, strerror(why));
    } else {
        snprintf(output->message, sizeof output->message, "%s", what);
    }
}

bool copyPath(char *to, const std::string &from) {
    if (from.size() >= size_t(kPathBytes)) return false;
    memcpy(to, from.c_str(), from.size() + 1);
    return true;
}

// A part of the temporary's name no other output of this process or another
// one picks at the same time: the process id, a counter and the clock.
std::string uniquePart() {
    static std::atomic<unsigned> counter{0};
    unsigned long long stamp = (unsigned long long)time(nullptr) * 2654435761ull;
#ifdef _WIN32
    unsigned long long pid = GetCurrentProcessId();
#else
    unsigned long long pid = (unsigned long long)getpid();
#endif
    char text[64];
    snprintf(text, sizeof text, "%llx-%x-%llx", pid, counter.fetch_add(1) + 1, stamp & 0xFFFFFFull);
    return text;
}

size_t folderEnd(const std::string &path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? 0 : slash + 1;
}

// The longest name the folder takes (255 on most file systems).
size_t longestName(const std::string &folder) {
#ifdef _WIN32
    (void)folder;
    return 255;
#else
    long most = pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
    return most > 0 && most < 4096 ? size_t(most) : 255;
#endif
}

#ifndef _WIN32
// The file a name ends at through symbolic links. False when the links loop
// or the name grows too long, and for a dangling link (dangling set): as cp
// refuses it, since creating its target would let a link planted in a shared
// folder steer the write anywhere.
bool followLinks(const std::string &target, std::string &resolved, int &why, bool &dangling) {
    resolved = target;
    dangling = false;
    for (int hop = 0; hop < 40; ++hop) {
        char text[PATH_MAX];
        ssize_t length = readlink(resolved.c_str(), text, sizeof text - 1);
        if (length < 0) {
            if (errno == EINVAL) return true;  // not a link: the name itself
            if (errno == ENOENT) {
                dangling = hop > 0;  // nothing at the end of a link
                why = ENOENT;
                return !dangling;
            }
            why = errno;
            return false;
        }
        text[length] = '\0';
        if (text[0] == '/') {
            resolved = text;
        } else {
            resolved = resolved.substr(0, folderEnd(resolved)) + text;
        }
    }
    why = ELOOP;
    return false;
}
#endif

// The temporaries of the outputs begun and not yet committed or abandoned,
// on any thread, by the address of their path in the caller's record: what
// tgaKitOutputRemoveAll removes when a signal ends the process. Slots are
// claimed and freed with atomic exchanges, so that a signal handler may read
// the table at any moment. An output that finds no free slot is just not
// removed by a signal.
const int kLiveSlots = 256;
std::atomic<const char *> liveTemporaries[kLiveSlots];
static_assert(std::atomic<const char *>::is_always_lock_free, "a signal handler reads the table");

void noteLive(const char *path) {
    for (std::atomic<const char *> &slot : liveTemporaries) {
        const char *none = nullptr;
        if (slot.compare_exchange_strong(none, path)) return;
    }
}

// Set once a signal's removal begins; creations under way, counted.
std::atomic<bool> removalBegun{false};
std::atomic<int> creationsUnderWay{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "a signal handler reads them");

void noteGone(const char *path) {
    for (std::atomic<const char *> &slot : liveTemporaries) {
        const char *expected = path;
        if (slot.compare_exchange_strong(expected, nullptr)) return;
    }
}

// Creates the temporary beside output->finalPath, open for reading and
// writing; its name is cut from the target's so that it fits the folder.
int createTemporary(TgaKitOutput *output, int &why) {
    std::string finalPath = output->finalPath;
    size_t nameAt = folderEnd(finalPath);
    std::string folder = finalPath.substr(0, nameAt), base = finalPath.substr(nameAt);
    size_t most = longestName(folder);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string unique = "." + uniquePart() + kTemporaryEnd;
        size_t room = most > unique.size() + 1 ? most - unique.size() - 1 : 0;
        std::string name = "." + base.substr(0, room) + unique;
        if (!copyPath(output->path, folder + name)) {
            why = ENAMETOOLONG;
            return -1;
        }
        TemporaryCreation creation;
        if (creation.refused()) {
            why = EINTR;  // the process is ending
            break;
        }
        int descriptor = calls->open(output->path, O_CREAT | O_EXCL | O_RDWR, 0666);
        if (descriptor >= 0) {
            noteLive(output->path);  // from its first moment: a signal removes it
            return descriptor;
        }
        why = errno;
        if (why != EEXIST) break;
    }
    output->path[0] = '\0';
    return -1;
}

// A flag of TgaKitOutput.flags the kit keeps: the output is a memory file
// whose bytes the commit copies into the target (a pipe or a device).
const int32_t kCopyIntoTarget = 0x10000;

#ifndef _WIN32
// The commit of such an output: the target opened for writing only (a pipe's
// open waits for its reader), every byte of the memory file written to it.
int32_t copyIntoTarget(TgaKitOutput *output) {
    output->active = 0;
    int spool = output->descriptor;
    output->descriptor = -1;
    int target = calls->open(output->finalPath, O_WRONLY, 0666);
    int why = target < 0 ? errno : 0;
    char buffer[65536];
    off_t at = 0;
    while (why == 0) {
        ssize_t got = pread(spool, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) why = errno;
            break;
        }
        for (ssize_t done = 0; done < got && why == 0;) {
            ssize_t put = write(target, buffer + done, size_t(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) why = put < 0 ? errno : EIO;
            if (put > 0) done += put;
        }
        at += got;
    }
    if (target >= 0 && calls->close(target) != 0 && why == 0) why = errno;
    close(spool);
    if (why != 0) {
        setMessage(output, "could not be written completely", why);
        return RESULT_WRITE_FAILED;
    }
    return TGAKIT_OK;
}
#else
int32_t copyIntoTarget(TgaKitOutput *output) { return output->active ? TGAKIT_OK : RESULT_WRITE_FAILED; }
#endif

int32_t refuse(TgaKitOutput *output, const char *what, int why) {
    setMessage(output, what, why);
    output->path[0] = '\0';
    output->descriptor = -1;
    output->active = 0;
    return RESULT_CREATE_FAILED;
}

}  // namespace

void setOutputCalls(const OutputCalls *replacement) { calls = replacement != nullptr ? replacement : &kSystemCalls; }

const OutputCalls &outputCalls() { return *calls; }

const OutputCalls &systemOutputCalls() { return kSystemCalls; }

TemporaryCreation::TemporaryCreation() {
#ifndef _WIN32
    static_assert(sizeof before_ >= sizeof(sigset_t), "room for a signal mask");
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGHUP);
    masked_ = pthread_sigmask(SIG_BLOCK, &ending, reinterpret_cast<sigset_t *>(before_)) == 0;
#endif
    // Counted before the flag is read: a removal that begins later waits for
    // this creation, one that began earlier is seen here.
    creationsUnderWay.fetch_add(1);
    refused_ = removalBegun.load();
}

TemporaryCreation::~TemporaryCreation() {
    creationsUnderWay.fetch_sub(1);
#ifndef _WIN32
    // A signal held off meanwhile arrives now, and finds the temporary noted.
    if (masked_) pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t *>(before_), nullptr);
#endif
}

void noteLiveTemporary(const char *path) { noteLive(path); }

void noteTemporaryGone(const char *path) { noteGone(path); }

void reserveOutputBytes(const TgaKitOutput *output, int64_t bytes) {
#ifdef __linux__
    // The blocks taken in one call, not one a page as the writes come: a
    // save of 36 MB spends a third less in the file system. The size is
    // kept; where the system cannot (a pipe, a file system without it), the
    // writes take their blocks as they would have.
    if (output != nullptr && output->descriptor >= 0 && bytes > 0)
        (void)fallocate(output->descriptor, FALLOC_FL_KEEP_SIZE, 0, off_t(bytes));
#else
    (void)output;
    (void)bytes;
#endif
}

}  // namespace tgakit

using tgakit::calls;

extern "C" TGAKIT_API int32_t tgaKitOutputBegin(const char *target, int32_t flags, TgaKitOutput *output) {
    if (output == nullptr) return RESULT_CREATE_FAILED;
    memset(output, 0, sizeof *output);
    output->descriptor = -1;
    output->flags = flags;
    if (target == nullptr || *target == '\0') return tgakit::refuse(output, "no file name given", ENOENT);

    std::string finalPath = target;
#ifndef _WIN32
    int why = 0;
    bool dangling = false;
    if ((flags & TGAKIT_OUTPUT_IN_PLACE) == 0 && !tgakit::followLinks(target, finalPath, why, dangling))
        return tgakit::refuse(output,
                              dangling ? "is a symbolic link to a file that does not exist; not followed"
                                       : "the file could not be created",
                              dangling ? 0 : why);
#endif
    if (!tgakit::copyPath(output->finalPath, finalPath))
        return tgakit::refuse(output, "the file could not be created", ENAMETOOLONG);

    struct stat status;
    bool exists = stat(output->finalPath, &status) == 0;
    if (exists && (flags & TGAKIT_OUTPUT_NO_CLOBBER) != 0) {
        output->clobberRefused = 1;
        return tgakit::refuse(output, "exists already; left alone", 0);
    }
    if (exists && (status.st_mode & S_IFMT) == S_IFDIR)
        return tgakit::refuse(output, "the file could not be created", EISDIR);

    bool inPlace = (flags & TGAKIT_OUTPUT_IN_PLACE) != 0;
#if !defined(_WIN32) && defined(MFD_CLOEXEC)
    // A device or a pipe holds no data a rename could keep, and renaming over
    // it would replace the node itself; nor can a writer patch bytes it has
    // already sent down a pipe. The output goes to a memory file, copied into
    // the target by the commit.
    if (exists && !S_ISREG(status.st_mode) && !inPlace) {
        int spool = memfd_create("tgakit-output", MFD_CLOEXEC);
        if (spool < 0) return tgakit::refuse(output, "no memory file for the output could be made", errno);
        snprintf(output->path, sizeof output->path, "/proc/self/fd/%d", spool);
        output->descriptor = spool;
        output->flags |= tgakit::kCopyIntoTarget;
        output->inPlace = 1;
        output->active = 1;
        return TGAKIT_OK;
    }
#elif !defined(_WIN32)
    if (exists && !S_ISREG(status.st_mode)) inPlace = true;
#endif
    if (inPlace) {
        // A pipe is opened for writing only, so that the open waits for its
        // reader, as any writer's does, and no byte is lost.
        bool regular = !exists || (status.st_mode & S_IFMT) == S_IFREG;
        int descriptor = calls->open(output->finalPath, regular ? O_CREAT | O_RDWR : O_WRONLY, 0666);
        if (descriptor < 0) return tgakit::refuse(output, "the file could not be opened for writing", errno);
        memcpy(output->path, output->finalPath, sizeof output->path);
        output->descriptor = descriptor;
        output->inPlace = 1;
        output->active = 1;
        return TGAKIT_OK;
    }

    output->replacing = exists ? 1 : 0;
    int created = 0;
    int descriptor = tgakit::createTemporary(output, created);
    if (descriptor < 0) return tgakit::refuse(output, "the file could not be created", created);
    // The temporary has the mode of any new file (the umask applied); the
    // commit gives it the replaced file's. Until then its owner may write it,
    // so that a writer by name can open it, whatever the umask.
    struct stat made;
    int newMode = fstat(descriptor, &made) == 0 ? int(made.st_mode & 07777) : 0644;
    output->mode = exists ? int32_t(status.st_mode & 07777) : newMode;
#ifndef _WIN32
    if ((newMode & S_IWUSR) == 0) (void)fchmod(descriptor, mode_t(newMode | S_IWUSR));
#endif
    output->descriptor = descriptor;
    output->active = 1;
    return TGAKIT_OK;
}

extern "C" TGAKIT_API int32_t tgaKitOutputCommit(TgaKitOutput *output) {
    if (output == nullptr || !output->active) {
        if (output != nullptr) tgakit::setMessage(output, "the output was not begun", 0);
        return RESULT_WRITE_FAILED;
    }
    if ((output->flags & tgakit::kCopyIntoTarget) != 0) return tgakit::copyIntoTarget(output);
    if (output->inPlace) {
        output->active = 0;
        int descriptor = output->descriptor;
        output->descriptor = -1;
        if (calls->close(descriptor) != 0) {
            tgakit::setMessage(output, "could not be written completely", errno);
            return RESULT_WRITE_FAILED;
        }
        return TGAKIT_OK;
    }
    // The bytes are made durable before they replace an existing file, so
    // that a crash leaves the old file or the new one, never an empty one.
    if (output->replacing && calls->sync(output->descriptor) != 0 && errno != EINVAL) {
        tgakit::setMessage(output, "could not be written completely", errno);
        tgaKitOutputAbandon(output);
        return RESULT_WRITE_FAILED;
    }
    if (calls->changeMode(output->descriptor, output->mode) != 0) {
        tgakit::setMessage(output, "the finished output could not be given the target's permissions", errno);
        tgaKitOutputAbandon(output);
        return RESULT_WRITE_FAILED;
    }
    int descriptor = output->descriptor;
    output->descriptor = -1;
    if (calls->close(descriptor) != 0) {
        tgakit::setMessage(output, "could not be written completely", errno);
        tgaKitOutputAbandon(output);
        return RESULT_WRITE_FAILED;
    }
    if ((output->flags & TGAKIT_OUTPUT_NO_CLOBBER) != 0) {
        // Only while the target is still absent: a hard link fails on an
        // existing name, atomically.
        if (calls->link(output->path, output->finalPath) == 0) {
            calls->unlink(output->path);
            output->active = 0;
            tgakit::noteGone(output->path);
            return TGAKIT_OK;
        }
        int why = errno;
        struct stat status;
        if (why == EEXIST || stat(output->finalPath, &status) == 0) {
            output->clobberRefused = 1;
            tgakit::setMessage(output, "exists already; left alone", 0);
            tgaKitOutputAbandon(output);
            return RESULT_WRITE_FAILED;
        }
        // A file system without hard links is checked, then renamed into;
        // any other failure is one.
        if (why != EPERM && why != EOPNOTSUPP && why != ENOSYS) {
            tgakit::setMessage(output, "the finished output could not be put in place", why);
            tgaKitOutputAbandon(output);
            return RESULT_WRITE_FAILED;
        }
    }
    if (calls->rename(output->path, output->finalPath) != 0) {
        tgakit::setMessage(output, "the finished output could not be renamed over it", errno);
        tgaKitOutputAbandon(output);
        return RESULT_WRITE_FAILED;
    }
    output->active = 0;
    tgakit::noteGone(output->path);
    return TGAKIT_OK;
}

extern "C" TGAKIT_API void tgaKitOutputAbandon(TgaKitOutput *output) {
    if (output == nullptr || !output->active) return;
    output->active = 0;
    if (output->descriptor >= 0) calls->close(output->descriptor);
    output->descriptor = -1;
    if (!output->inPlace && output->path[0] != '\0') calls->unlink(output->path);
    tgakit::noteGone(output->path);
}

extern "C" TGAKIT_API void tgaKitOutputRemoveAll(void) {
    // No temporary is created from now on; those being created on other
    // threads are waited for (a thousandth of a second at a time, a second
    // at most), so that they are in the table when it is read.
    tgakit::removalBegun.store(true);
    for (int waits = 0; waits < 1000 && tgakit::creationsUnderWay.load() > 0; ++waits) {
#ifdef _WIN32
        Sleep(1);
#else
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
#endif
    }
    for (std::atomic<const char *> &slot : tgakit::liveTemporaries) {
        const char *path = slot.exchange(nullptr);
#ifdef _WIN32
        if (path != nullptr) DeleteFileA(path);
#else
        if (path != nullptr) unlink(path);
#endif
    }
}
