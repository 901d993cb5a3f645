// SPDX-License-Identifier: MIT
// The part of the lifetime programs that POSIX and Windows share: one load of
// their kWidth x kHeight run-length file through a loaded module's fltLoad,
// checked by a checksum of the rows with a row callback that allocates
// nothing (the refused-storage program refuses allocations on the loading
// thread).
#ifndef TGA_TESTS_LIFETIME_LOAD_H
#define TGA_TESTS_LIFETIME_LOAD_H

#include <stdint.h>
#include <string.h>

#include <string>

#include "tgafilter.h"

namespace lifetime {

typedef int32_t(TGA_CALL *LoadFunction)(LoadRequest *);

const int32_t kWidth = 61, kHeight = 40, kPixelBytes = 4;
const uint64_t kChecksumStart = 0xCBF29CE484222325ull;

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
    check->hash = mix(check->hash, lineBuffer, size_t(kWidth) * kPixelBytes);
    ++check->rows;
    return 1;
}

// One load of the file at path; true when it succeeded with the rows whose
// checksum is expected.
inline bool loadMatches(LoadFunction load, const std::string &path, uint64_t expected) {
    BitmapDesc bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = kWidth;
    bitmap.height = kHeight;
    bitmap.bitsPerPixel = 32;
    RowCheck check = {kChecksumStart, 0};
    LoadRequest request;
    memset(&request, 0, sizeof request);
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = checkRow;
    request.callbackContext = reinterpret_cast<TgaHostWord>(&check);
    request.bufferSizeHint = 4096;
    return load(&request) == RESULT_OK && check.rows == kHeight && check.hash == expected;
}

}  // namespace lifetime

#endif
