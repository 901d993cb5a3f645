// SPDX-License-Identifier: MIT
// Shared parts of the lifetime programs: small hosts that dlopen the shipped
// module and unload it, exit, or starve it while threads run. Each program
// writes its own run-length file, loads it through fltLoad with a row
// callback that allocates nothing (one program refuses allocations), and
// checks the rows by a checksum.
#ifndef TGA_TESTS_LIFETIME_COMMON_H
#define TGA_TESTS_LIFETIME_COMMON_H

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "lifetime_load.h"

namespace lifetime {

// Stops the program with a message: the ctest entry fails.
[[noreturn]] inline void fail(const char *what) {
    fprintf(stderr, "FAIL: %s\n", what);
    fflush(stderr);
    _exit(1);
}

// The file's rows, run-length encoded at 32 bits: runs as well as raw
// packets, some crossing rows. Its checksum goes to *expected.
std::string writeRunLengthFile(uint64_t *expected);

// The code of a loaded library, by a part of its file name: the programs'
// allocation hooks tell callers apart by it.
struct CodeRange {
    uintptr_t start = 0, end = 0;
    bool holds(void *address) const {
        uintptr_t at = reinterpret_cast<uintptr_t>(address);
        return at >= start && at < end;
    }
};
CodeRange findCode(const char *nameContains);

inline LoadFunction openModule(void **handle) {
    *handle = dlopen(TGAFILTER_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (*handle == nullptr) fail(dlerror());
    LoadFunction load = reinterpret_cast<LoadFunction>(dlsym(*handle, "fltLoad"));
    if (load == nullptr) fail("no fltLoad");
    return load;
}

}  // namespace lifetime

#endif
