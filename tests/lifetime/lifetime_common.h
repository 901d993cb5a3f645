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

#include "tgafilter.h"

namespace lifetime {

typedef int32_t(TGA_CALL *LoadFn)(LoadRequest *);

const int32_t kWidth = 61, kHeight = 40, kPixelBytes = 4;

// Stops the program with a message: the ctest entry fails.
[[noreturn]] inline void fail(const char *what) {
    fprintf(stderr, "FAIL: %s\n", what);
    fflush(stderr);
    _exit(1);
}

inline uint64_t mix(uint64_t hash, const uint8_t *bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    return hash;
}

// The file's rows, run-length encoded at 32 bits: runs as well as raw
// packets, some crossing rows. Its checksum goes to *expected.
std::string writeRunLengthFile(uint64_t *expected);

// One load of the file; true when it succeeded with the expected rows.
bool loadMatches(LoadFn load, const std::string &path, uint64_t expected);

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

inline LoadFn openModule(void **handle) {
    *handle = dlopen(TGAFILTER_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    if (*handle == nullptr) fail(dlerror());
    LoadFn load = reinterpret_cast<LoadFn>(dlsym(*handle, "fltLoad"));
    if (load == nullptr) fail("no fltLoad");
    return load;
}

}  // namespace lifetime

#endif
