// Shared parts of the Windows lifetime programs (lifetime_*.cpp): a
// run-length file of known rows, and one load of it through a loaded
// tgafilter.dll, checked by a checksum with a row callback that allocates
// nothing.
#ifndef TGA_TESTS_WINDOWS_LIFETIME_WIN32_H
#define TGA_TESTS_WINDOWS_LIFETIME_WIN32_H

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "tga_files.h"
#include "tgafilter.h"

namespace lifetime {

typedef int32_t(TGA_CALL *LoadFunction)(LoadRequest *);

const int32_t kWidth = 61, kHeight = 40;

[[noreturn]] inline void fail(const char *what) {
    fprintf(stderr, "FAIL: %s\n", what);
    fflush(stderr);
    ExitProcess(1);
}

inline uint64_t mix(uint64_t hash, const uint8_t *bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    return hash;
}

struct RowCheck {
    uint64_t hash;
    int32_t rows;
};

inline int32_t TGA_CALL checkRow(TgaHostWord context, BitmapDesc *, uint8_t *lineBuffer, int32_t, int32_t, int32_t,
                                 TgaHostWord) {
    RowCheck *check = reinterpret_cast<RowCheck *>(context);
    check->hash = mix(check->hash, lineBuffer, size_t(kWidth) * 4);
    ++check->rows;
    return 1;
}

// Writes a 32-bit run-length file of kWidth x kHeight into the temporary
// folder; its rows' checksum goes to *expected.
inline std::string writeRunLengthFile(const char *tag, uint64_t *expected) {
    tgatest::Bytes stored = tgatest::noise(size_t(kWidth) * kHeight * 4, 3);
    for (size_t i = 0; i < stored.size() / 2; ++i) stored[i] = stored[i % 8];  // long runs
    tgatest::HeaderFields h;
    h.imageType = 10;
    h.pixelDepth = 32;
    h.width = kWidth;
    h.height = kHeight;
    tgatest::Bytes file = tgatest::tgaFile(h, {}, {}, tgatest::rleEncode(stored, 4));
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    std::string path = std::string(folder) + "tgafilter-" + tag + "-" + std::to_string(GetCurrentProcessId()) + ".tga";
    FILE *out = fopen(path.c_str(), "wb");
    if (out == nullptr || fwrite(file.data(), 1, file.size(), out) != file.size() || fclose(out) != 0)
        fail("cannot write the run-length file");
    *expected = mix(0xCBF29CE484222325ull, stored.data(), stored.size());
    return path;
}

inline bool loadMatches(LoadFunction load, const std::string &path, uint64_t expected) {
    BitmapDesc bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = kWidth;
    bitmap.height = kHeight;
    bitmap.bitsPerPixel = 32;
    RowCheck check = {0xCBF29CE484222325ull, 0};
    LoadRequest request;
    memset(&request, 0, sizeof request);
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = checkRow;
    request.callbackContext = reinterpret_cast<TgaHostWord>(&check);
    request.bufferSizeHint = 4096;
    return load(&request) == RESULT_OK && check.rows == kHeight && check.hash == expected;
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
    LoadFunction load = reinterpret_cast<LoadFunction>(reinterpret_cast<void (*)()>(GetProcAddress(*handle, "fltLoad")));
    if (load == nullptr) fail("no fltLoad");
    return load;
}

}  // namespace lifetime

#endif
