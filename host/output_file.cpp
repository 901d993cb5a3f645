// SPDX-License-Identifier: MIT
// Output files written under a temporary name beside the target and renamed
// over it only when complete (see output_file.h).
#ifndef _WIN32
#  ifndef _GNU_SOURCE
#    define _GNU_SOURCE 1  // memfd_create
#  endif
#endif

#include "output_file.h"

#include "error_text.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#ifdef _WIN32
#  include <io.h>
#  include <windows.h>
#else
#  include <sys/mman.h>
#  include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <vector>

namespace tgahost {
namespace {

namespace fs = std::filesystem;

std::string systemError(int code) { return errorText(code); }

// A name no other output of this process or another one picks at the same
// time: the process id, a counter and the clock.
std::string temporarySuffix() {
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

// The file a commit replaces: a symbolic link's target, so that the link stays
// a link; the name itself otherwise.
std::string resolvedTarget(const std::string &target) {
    std::error_code failure;
    if (!fs::is_symlink(fs::u8path(target), failure)) return target;
    fs::path resolved = fs::weakly_canonical(fs::u8path(target), failure);
    return failure ? target : resolved.u8string();
}

bool exists(const std::string &path) {
#ifdef _WIN32
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
#endif
}

// Creates a new, empty file beside finalPath and opens it for writing. Its
// permissions are the target's when it exists, else the usual ones for a new
// file (the process's umask applies).
int createTemporary(const std::string &finalPath, std::string &path, int &why) {
    fs::path target = fs::u8path(finalPath);
    std::string folder = target.parent_path().u8string();
    std::string base = target.filename().u8string();
    if (base.size() > 180) base.resize(180);  // room for the suffix within a name's 255 bytes
    if (!folder.empty()) folder += '/';
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = folder;
        path += '.';
        path += base;
        path += '.';
        path += temporarySuffix();
        path += ".tmp";
#ifdef _WIN32
        int descriptor = _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        int descriptor = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
#endif
        if (descriptor >= 0) return descriptor;
        why = errno;
        if (why != EEXIST) break;
    }
    path.clear();
    return -1;
}

#ifndef _WIN32
// Where a writer by name writes standard output's bytes: an anonymous memory
// file, or a temporary file (removed at the commit) where there is none.
int createSpool(OutputFile &output, int &why) {
#  ifdef MFD_CLOEXEC
    int descriptor = memfd_create("tgahost-output", MFD_CLOEXEC);
    if (descriptor >= 0) {
        output.path = "/proc/self/fd/" + std::to_string(descriptor);
        return descriptor;
    }
#  endif
    const char *folder = getenv("TMPDIR");
    std::string pattern = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/tgahost-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int spool = mkstemp(name.data());
    if (spool < 0) {
        why = errno;
        return -1;
    }
    output.spoolPath = name.data();
    output.path = output.spoolPath;
    return spool;
}
#else
int createSpool(OutputFile &output, int &why) {
    char folder[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, "tga", 0, name) == 0) {
        why = ENOSPC;
        return -1;
    }
    int descriptor = _open(name, _O_RDWR | _O_BINARY);
    if (descriptor < 0) {
        why = errno;
        remove(name);
        return -1;
    }
    output.spoolPath = name;
    output.path = name;
    return descriptor;
}
#endif

// Copies the spool's bytes to standard output.
bool copySpoolOut(OutputFile &output, std::string &error) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
    if (_lseek(output.descriptor, 0, SEEK_SET) != 0) {
#else
    if (lseek(output.descriptor, 0, SEEK_SET) != 0) {
#endif
        error = "the output could not be read back: " + systemError(errno);
        return false;
    }
    char buffer[65536];
    for (;;) {
#ifdef _WIN32
        int got = _read(output.descriptor, buffer, sizeof buffer);
#else
        ssize_t got = read(output.descriptor, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
#endif
        if (got < 0) {
            error = "the output could not be read back: " + systemError(errno);
            return false;
        }
        if (got == 0) break;
        if (fwrite(buffer, 1, size_t(got), stdout) != size_t(got)) {
            error = "standard output could not be written: " + systemError(errno);
            return false;
        }
    }
    if (fflush(stdout) != 0) {
        error = "standard output could not be written: " + systemError(errno);
        return false;
    }
    return true;
}

// Makes the temporary's bytes durable before it replaces an existing file, so
// that a crash leaves the old file or the new one, never an empty one.
bool syncFile(const std::string &path) {
#ifdef _WIN32
    (void)path;
    return true;
#else
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    bool synced = fsync(descriptor) == 0 || errno == EINVAL;
    close(descriptor);
    return synced;
#endif
}

// Renames the temporary over the target; with noClobber only when the target
// is still absent (a hard link fails on an existing name, atomically).
bool placeOutput(OutputFile &output, std::string &error) {
#ifdef _WIN32
    DWORD flags = MOVEFILE_WRITE_THROUGH | (output.noClobber ? 0 : MOVEFILE_REPLACE_EXISTING);
    if (MoveFileExA(output.path.c_str(), output.finalPath.c_str(), flags)) return true;
    if (output.noClobber && exists(output.finalPath)) {
        output.clobberRefused = true;
        error = "exists already; left alone (--no-clobber)";
    } else {
        error =
            "the finished output could not be renamed over it (Windows error " + std::to_string(GetLastError()) + ")";
    }
    return false;
#else
    if (output.noClobber) {
        if (link(output.path.c_str(), output.finalPath.c_str()) == 0) {
            unlink(output.path.c_str());
            return true;
        }
        if (errno == EEXIST) {
            output.clobberRefused = true;
            error = "exists already; left alone (--no-clobber)";
            return false;
        }
        // A file system without hard links: check, then rename.
        if (exists(output.finalPath)) {
            output.clobberRefused = true;
            error = "exists already; left alone (--no-clobber)";
            return false;
        }
    }
    if (rename(output.path.c_str(), output.finalPath.c_str()) == 0) return true;
    error = "the finished output could not be renamed over it: " + systemError(errno);
    return false;
#endif
}

}  // namespace

bool isStandardStream(const std::string &name) { return name == "-"; }

bool beginOutput(const std::string &target, const OutputOptions &options, OutputFile &output, std::string &error) {
    output = OutputFile();
    output.target = target;
    output.noClobber = options.noClobber;
    int why = 0;
    if (isStandardStream(target)) {
        output.toStandardOutput = true;
        if (!options.byName) {
#ifdef _WIN32
            _setmode(_fileno(stdout), _O_BINARY);
#endif
            output.stream = stdout;
            output.path = "-";
            output.active = true;
            return true;
        }
        output.descriptor = createSpool(output, why);
        if (output.descriptor < 0) {
            error = "no memory file for standard output could be made: " + systemError(why);
            output = OutputFile();
            return false;
        }
        output.active = true;
        return true;
    }

    output.finalPath = resolvedTarget(target);
    if (options.noClobber && exists(output.finalPath)) {
        output.clobberRefused = true;
        error = "exists already; left alone (--no-clobber)";
        return false;
    }
    struct stat status;
    output.replacing = stat(output.finalPath.c_str(), &status) == 0;
    if (output.replacing && (status.st_mode & S_IFMT) == S_IFDIR) {
        // No file can be made under a folder's name: said before a temporary
        // is written and its rename fails.
        output.replacing = false;
        error = "the file could not be created: " + systemError(EISDIR);
        return false;
    }
#ifndef _WIN32
    if (output.replacing && !S_ISREG(status.st_mode)) {
        // A device or a pipe holds no data a rename could keep, and renaming
        // over it would replace the device node itself: write into it.
        output.direct = true;
        output.path = output.finalPath;
        output.active = true;
        if (options.byName) return true;
        output.stream = fopen(output.path.c_str(), "wb");
        if (output.stream == nullptr) {
            why = errno;
            output = OutputFile();
            error = "the file could not be opened for writing: " + systemError(why);
            return false;
        }
        return true;
    }
#endif
    int descriptor = createTemporary(output.finalPath, output.path, why);
    if (descriptor < 0) {
        error = "the file could not be created: " + systemError(why);
        return false;
    }
#ifndef _WIN32
    // The new file keeps the permissions of the one it replaces.
    if (output.replacing && S_ISREG(status.st_mode)) (void)fchmod(descriptor, status.st_mode & 07777);
#endif
    output.active = true;
    if (options.byName) {
#ifdef _WIN32
        _close(descriptor);
#else
        close(descriptor);
#endif
        return true;
    }
#ifdef _WIN32
    output.stream = _fdopen(descriptor, "wb");
#else
    output.stream = fdopen(descriptor, "wb");
#endif
    if (output.stream == nullptr) {
        why = errno;
#ifdef _WIN32
        _close(descriptor);
#else
        close(descriptor);
#endif
        abortOutput(output);
        error = "the file could not be created: " + systemError(why);
        return false;
    }
    return true;
}

bool commitOutput(OutputFile &output, std::string &error) {
    if (!output.active) {
        error = "the output was not begun";
        return false;
    }
    bool good = true;
    if (output.toStandardOutput) {
        if (output.stream != nullptr) {
            // Standard output stays open for the program's own lines.
            if (fflush(output.stream) != 0 || ferror(output.stream)) {
                error = "standard output could not be written: " + systemError(errno);
                good = false;
            }
            output.stream = nullptr;
        } else {
            good = copySpoolOut(output, error);
        }
        abortOutput(output);  // closes and removes the spool
        return good;
    }

    if (output.direct) {
        FILE *stream = output.stream;
        output.stream = nullptr;
        output.active = false;
        if (stream != nullptr && (fflush(stream) != 0 || ferror(stream))) {
            error = "could not be written completely: " + systemError(errno);
            good = false;
        }
        if (stream != nullptr && fclose(stream) != 0 && good) {
            error = "could not be written completely: " + systemError(errno);
            good = false;
        }
        return good;
    }
    if (output.stream != nullptr) {
        FILE *stream = output.stream;
        output.stream = nullptr;
        if (fflush(stream) != 0 || ferror(stream)) {
            error = "could not be written completely: " + systemError(errno);
            good = false;
        }
#ifndef _WIN32
        if (good && output.replacing && fsync(fileno(stream)) != 0 && errno != EINVAL) {
            error = "could not be written completely: " + systemError(errno);
            good = false;
        }
#endif
        if (fclose(stream) != 0 && good) {
            error = "could not be written completely: " + systemError(errno);
            good = false;
        }
    } else if (output.replacing && !syncFile(output.path)) {
        error = "could not be written completely: " + systemError(errno);
        good = false;
    }
    if (good) good = placeOutput(output, error);
    if (!good) {
        abortOutput(output);
        return false;
    }
    output.active = false;
    return true;
}

void abortOutput(OutputFile &output) {
    if (!output.active) return;
    output.active = false;
    if (output.toStandardOutput) {
        output.stream = nullptr;  // never closes stdout
        if (output.descriptor >= 0) {
#ifdef _WIN32
            _close(output.descriptor);
#else
            close(output.descriptor);
#endif
        }
        output.descriptor = -1;
        if (!output.spoolPath.empty()) remove(output.spoolPath.c_str());
        return;
    }
    if (output.stream != nullptr) fclose(output.stream);
    output.stream = nullptr;
    if (!output.path.empty() && !output.direct) remove(output.path.c_str());
}

bool spoolStandardInput(StandardInput &input, std::string &error) {
    input = StandardInput();
    OutputFile spool;
    int why = 0;
    int descriptor = createSpool(spool, why);
    if (descriptor < 0) {
        error = "no memory file for standard input could be made: " + systemError(why);
        return false;
    }
    input.path = spool.path;
    input.spoolPath = spool.spoolPath;
    input.descriptor = descriptor;
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    char buffer[65536];
    for (;;) {
        size_t got = fread(buffer, 1, sizeof buffer, stdin);
        if (got == 0) break;
#ifdef _WIN32
        bool written = _write(descriptor, buffer, unsigned(got)) == int(got);
#else
        size_t done = 0;
        while (done < got) {
            ssize_t put = write(descriptor, buffer + done, got - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) break;
            done += size_t(put);
        }
        bool written = done == got;
#endif
        if (!written) {
            error = "standard input could not be spooled: " + systemError(errno);
            releaseStandardInput(input);
            return false;
        }
    }
    if (ferror(stdin)) {
        error = "standard input could not be read: " + systemError(errno);
        releaseStandardInput(input);
        return false;
    }
    return true;
}

void releaseStandardInput(StandardInput &input) {
    if (input.descriptor >= 0) {
#ifdef _WIN32
        _close(input.descriptor);
#else
        close(input.descriptor);
#endif
    }
    if (!input.spoolPath.empty()) remove(input.spoolPath.c_str());
    input = StandardInput();
}

}  // namespace tgahost
