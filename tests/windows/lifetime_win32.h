// SPDX-License-Identifier: MIT
// Shared parts of the Windows lifetime programs (lifetime_*.cpp): a
// run-length file of known rows and tgafilter.dll loaded; the checked load of
// the file is the POSIX programs' (lifetime_load.h).
#ifndef TGA_TESTS_WINDOWS_LIFETIME_WIN32_H
#define TGA_TESTS_WINDOWS_LIFETIME_WIN32_H

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "lifetime_load.h"
#include "tga_files.h"

namespace lifetime {

[[noreturn]] inline void fail(const char *what) {
    fprintf(stderr, "FAIL: %s\n", what);
    fflush(stderr);
    ExitProcess(1);
}

// Writes a 32-bit run-length file of kWidth x kHeight into the temporary
// folder; its rows' checksum goes to *expected.
inline std::string writeRunLengthFile(const char *tag, uint64_t *expected) {
    tgatest::Bytes stored = tgatest::noise(size_t(kWidth) * kHeight * kPixelBytes, 3);
    for (size_t i = 0; i < stored.size() / 2; ++i) stored[i] = stored[i % 8];  // long runs
    tgatest::HeaderFields h;
    h.imageType = 10;
    h.pixelDepth = 32;
    h.width = kWidth;
    h.height = kHeight;
    tgatest::Bytes file = tgatest::tgaFile(h, {}, {}, tgatest::rleEncode(stored, kPixelBytes));
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    std::string path = std::string(folder) + "tgafilter-" + tag + "-" + std::to_string(GetCurrentProcessId()) + ".tga";
    FILE *out = fopen(path.c_str(), "wb");
    if (out == nullptr || fwrite(file.data(), 1, file.size(), out) != file.size() || fclose(out) != 0)
        fail("cannot write the run-length file");
    *expected = mix(kChecksumStart, stored.data(), stored.size());
    return path;
}

// tgafilter.dll beside the program.
inline std::string modulePath() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    size_t slash = folder.find_last_of("\\/");
    return (slash == std::string::npos ? std::string(".") : folder.substr(0, slash)) + "\\tgafilter.dll";
}

inline LoadFunction openModule(HMODULE *handle) {
    *handle = LoadLibraryA(modulePath().c_str());
    if (*handle == nullptr) fail("LoadLibrary tgafilter.dll");
    LoadFunction load =
        reinterpret_cast<LoadFunction>(reinterpret_cast<void (*)()>(GetProcAddress(*handle, "fltLoad")));
    if (load == nullptr) fail("no fltLoad");
    return load;
}

}  // namespace lifetime

#endif
