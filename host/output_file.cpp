// SPDX-License-Identifier: MIT
// Output files: the kit's safe output for files, memory files for standard
// input and output (see output_file.h).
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
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#ifdef _WIN32
#  include <io.h>
#  include <windows.h>
#else
#  include <sys/mman.h>
#  include <unistd.h>
#endif

#include <vector>

namespace tgahost {
namespace {

std::string systemError(int code) { return errorText(code); }

// The kit's reason, with tgahost's option named where it left a file alone.
std::string kitError(OutputFile &output) {
    output.clobberRefused = output.kit.clobberRefused != 0;
    return std::string(output.kit.message) + (output.clobberRefused ? " (--no-clobber)" : "");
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

#ifndef _WIN32
// Writes count bytes whole; false with errno set.
bool writeWhole(int descriptor, const char *bytes, size_t count) {
    size_t done = 0;
    while (done < count) {
        ssize_t put = write(descriptor, bytes + done, count - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return false;
        }
        done += size_t(put);
    }
    return true;
}

// Moves a spool's first held bytes from memory into an unlinked temporary
// file that takes its place. False with the reason.
bool spillSpool(StandardInput &input, size_t held, std::string &error) {
    // The kit's temporary: unnamed, so that no way out of tgahost leaves it.
    int file = tgaKitOpenUnnamedTemporary();
    if (file < 0) {
        error = "no temporary file for the spool could be made: " + errorText(errno);
        return false;
    }
    char buffer[65536];
    for (size_t at = 0; at < held;) {
        ssize_t got = pread(input.descriptor, buffer, sizeof buffer, off_t(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !writeWhole(file, buffer, size_t(got))) {
            error = "the spool could not be moved into a temporary file: " + errorText(got == 0 ? EIO : errno);
            close(file);
            return false;
        }
        at += size_t(got);
    }
    close(input.descriptor);
    input.descriptor = file;
    input.path = "/proc/self/fd/" + std::to_string(file);
    return true;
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

}  // namespace

bool isStandardStream(const std::string &name) { return name == "-"; }

bool beginOutput(const std::string &target, const OutputOptions &options, OutputFile &output, std::string &error) {
    output = OutputFile();
    output.target = target;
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
        // A writer by name writes the memory file through the kit's output,
        // in place.
        if (tgaKitOutputBegin(output.path.c_str(), TGAKIT_OUTPUT_IN_PLACE, &output.kit) != TGAKIT_OK) {
            error = "no memory file for standard output could be made: " + std::string(output.kit.message);
            abortOutput(output);
            return false;
        }
        return true;
    }

    int32_t flags = options.noClobber ? TGAKIT_OUTPUT_NO_CLOBBER : 0;
    if (tgaKitOutputBegin(target.c_str(), flags, &output.kit) != TGAKIT_OK) {
        error = kitError(output);
        return false;
    }
    output.path = output.kit.path;
    output.active = true;
    if (options.byName) return true;
        // The stream writes through a descriptor of its own, so that closing it
        // leaves the kit's open for the commit.
#ifdef _WIN32
    int descriptor = _dup(output.kit.descriptor);
    output.stream = descriptor >= 0 ? _fdopen(descriptor, "wb") : nullptr;
#else
    int descriptor = dup(output.kit.descriptor);
    output.stream = descriptor >= 0 ? fdopen(descriptor, "wb") : nullptr;
#endif
    if (output.stream == nullptr) {
        why = errno;
#ifdef _WIN32
        if (descriptor >= 0) _close(descriptor);
#else
        if (descriptor >= 0) close(descriptor);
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
            good = tgaKitOutputCommit(&output.kit) == TGAKIT_OK;
            if (!good) error = output.kit.message;
            if (good) good = copySpoolOut(output, error);
        }
        abortOutput(output);  // closes and removes the spool
        return good;
    }

    if (output.stream != nullptr) {
        FILE *stream = output.stream;
        output.stream = nullptr;
        if (fflush(stream) != 0 || ferror(stream)) {
            error = "could not be written completely: " + systemError(errno);
            good = false;
        }
        if (fclose(stream) != 0 && good) {
            error = "could not be written completely: " + systemError(errno);
            good = false;
        }
    }
    if (!good) {
        abortOutput(output);
        return false;
    }
    output.active = false;
    if (tgaKitOutputCommit(&output.kit) != TGAKIT_OK) {
        output.clobberRefused = output.kit.clobberRefused != 0;
        error = kitError(output);
        return false;
    }
    return true;
}

void abortOutput(OutputFile &output) {
    if (!output.active) return;
    output.active = false;
    if (output.toStandardOutput) {
        output.stream = nullptr;  // never closes stdout
        tgaKitOutputAbandon(&output.kit);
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
    tgaKitOutputAbandon(&output.kit);
}

size_t spoolMemoryBudget() {
    const char *text = getenv("TGAHOST_SPOOL_MEMORY");
    if (text == nullptr || *text == '\0') return kSpoolMemoryBudget;
    char *end = nullptr;
    unsigned long long bytes = strtoull(text, &end, 10);
    return *end == '\0' ? size_t(bytes) : kSpoolMemoryBudget;
}

bool spoolStandardInput(StandardInput &input, std::string &error) {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    return spoolStream(stdin, "standard input", input, error);
}

bool spoolStream(FILE *from, const std::string &what, StandardInput &input, std::string &error) {
    input = StandardInput();
    OutputFile spool;
    int why = 0;
    int descriptor = createSpool(spool, why);
    if (descriptor < 0) {
        error = "no memory file for " + what + " could be made: " + systemError(why);
        return false;
    }
    input.path = spool.path;
    input.spoolPath = spool.spoolPath;
    input.descriptor = descriptor;
    char buffer[65536];
#ifndef _WIN32
    // A memory file holds the bytes up to the budget; a named temporary
    // (no memory file on this system) holds them all.
    bool inMemory = input.spoolPath.empty();
    size_t budget = spoolMemoryBudget(), held = 0;
#endif
    for (;;) {
        size_t got = fread(buffer, 1, sizeof buffer, from);
        if (got == 0) break;
#ifdef _WIN32
        bool written = _write(input.descriptor, buffer, unsigned(got)) == int(got);
#else
        if (inMemory && held + got > budget) {
            if (!spillSpool(input, held, error)) {
                error.insert(0, what + ": ");
                releaseStandardInput(input);
                return false;
            }
            inMemory = false;
        }
        bool written = writeWhole(input.descriptor, buffer, got);
        held += got;
#endif
        if (!written) {
            error = what + " could not be spooled: " + systemError(errno);
            releaseStandardInput(input);
            return false;
        }
    }
    if (ferror(from)) {
        error = what + " could not be read: " + systemError(errno);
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
