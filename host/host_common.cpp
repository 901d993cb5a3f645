// SPDX-License-Identifier: MIT
// What tgahost's commands share (see host_common.h).
#include "host_common.h"

#ifdef _WIN32
#  include <io.h>
#  include <windows.h>
#else
#  include <fcntl.h>
#  include <unistd.h>
#endif

#include <errno.h>
#include <stdio.h>

#include <iostream>

#include "error_text.h"
#include "reporter.h"
#include "tgafilter.h"
#include "tgahostkit.h"

namespace tgahost {

#ifdef _WIN32
const char kModuleName[] = "tgafilter.dll";
// Back to the line's start over a blank line: the console may not take
// terminal control sequences.
const char kClearLine[] = "\r                                                                               \r";

// Mode 4 asks _access for read permission, as R_OK does for access below.
bool readable(const std::string &fileName) { return _access(fileName.c_str(), 4) == 0; }
// Names are UTF-8 throughout (the command line is taken as UTF-16 and
// converted, and the process's code page is UTF-8 by its manifest);
// std::filesystem is told so.
fs::path pathOf(const std::string &fileName) { return fs::u8path(fileName); }
bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
#else
const char kModuleName[] = "libtgafilter.so";
// The carriage return goes to the line's start and the escape sequence erases from there to its
// end.
const char kClearLine[] = "\r\033[K";

bool readable(const std::string &fileName) { return access(fileName.c_str(), R_OK) == 0; }
fs::path pathOf(const std::string &fileName) { return fs::path(fileName); }
bool stderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }
#endif

// maxBytes must be at least 3, the room the dots take; a smaller one would wrap the subtraction. A
// 20-byte name with maxBytes 10 starts at byte 13: three dots and the last 7 bytes. Skipping
// continuation bytes can only shorten the result.
std::string tailOfName(const std::string &name, size_t maxBytes) {
    if (name.size() <= maxBytes) return name;
    size_t start = name.size() - (maxBytes - 3);
    while (start < name.size() && (uint8_t(name[start]) & 0xC0) == 0x80) ++start;
    return "..." + name.substr(start);
}

// With the replace handler a file name that is not UTF-8 cannot make dump throw, as its default
// handler would. Indent -1 keeps the object on one line.
std::string jsonLine(const json &line) { return line.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string orientationText(int32_t orientation) {
    return orientation == ORIENT_TOP_DOWN ? "top-down" : orientation == ORIENT_BOTTOM_UP ? "bottom-up" : "not set";
}

std::string colorOrderText(int32_t colorOrder) {
    return colorOrder == COLORORDER_INDEXED  ? "palette indices"
           : colorOrder == COLORORDER_STORED ? "stored colours"
                                             : "not set";
}

namespace {

// Kept because writes to the null device succeed, so no later flush could tell that the output was
// lost.
bool standardOutputClosed = false;

}  // namespace

void holdStandardStreams() {
#ifndef _WIN32
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        // Only EBADF means the descriptor is closed; an open one is left as it is.
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
        int held = open("/dev/null", descriptor == 0 ? O_RDONLY : O_WRONLY);
        // open returns the lowest free descriptor, which is normally the one being filled; only a
        // different one has to be moved there and closed.
        if (held >= 0 && held != descriptor) {
            dup2(held, descriptor);
            close(held);
        }
        if (descriptor == 1) standardOutputClosed = true;
    }
#endif
}

bool standardOutputWritten(Reporter &reporter) {
    if (standardOutputClosed) {
        reporter.fail("standard output", "is closed: what was written to it is lost");
        return false;
    }
    // Cleared so that an old error number is not reported as the cause; where the flush sets none,
    // EIO stands in.
    errno = 0;
    // The stream goes first, since its flush may hand bytes to stdout's buffer, which fflush then
    // empties.
    std::cout.flush();
    bool good = !std::cout.fail();
    if (fflush(stdout) != 0 || ferror(stdout)) good = false;
    if (!good) {
        reporter.fail("standard output", "could not be written: " + errorText(errno != 0 ? errno : EIO));
        // Both error states are reset so that a later call does not report the same failure again.
        std::cout.clear();
        clearerr(stdout);
    }
    return good;
}
}  // namespace tgahost
