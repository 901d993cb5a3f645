// SPDX-License-Identifier: MIT
// What the kit's files share and its tests reach; not installed.
#ifndef TGAHOSTKIT_KIT_INTERNAL_H
#define TGAHOSTKIT_KIT_INTERNAL_H

#include <stdint.h>

#include "tgahostkit.h"

namespace tgakit {

// How stored pixels are read (TgaRowConverter.storedKind).
enum StoredKind {
    STORED_NONE = 0,
    STORED_INDEX = 1,       // one byte: a palette index
    STORED_GRAY = 2,        // one byte of gray
    STORED_GRAY_ALPHA = 3,  // gray, then alpha
    STORED_RGB555 = 4,      // 15/16 bits: 5-5-5 and the attribute bit 15
    STORED_BGR = 5,
    STORED_BGRA = 6
};

// Fills view from the first count header bytes (fewer than 18: only bytesRead).
void parseHeaderBytes(const uint8_t *bytes, int32_t count, TgaHeaderView *view);

// Records the file's size in view and, from it, whether the file can hold
// the pixels its header claims (holdsPixels).
void noteFileSize(TgaHeaderView *view, int64_t fileSize);

// Alpha bits the pixels (or the colour map's entries) can carry.
int32_t alphaBitsTheDepthHolds(const TgaHeaderView *view);

// The stored kind of a view's pixels, STORED_NONE for a depth the kit cannot
// convert. Indices where the module hands out palette indices.
int32_t storedKindOf(const TgaHeaderView *view);

// The row conversion's code paths: each includes the ones below it.
enum ConvertPath {
    CONVERT_PORTABLE = 0,  // plain C++: every build, the i686 one included
    CONVERT_SSE2 = 1,      // x86-64's baseline
    CONVERT_SSSE3 = 2,     // byte shuffles
    CONVERT_AVX2 = 3
};

// The best path this processor runs, chosen once per process.
int32_t bestConvertPath();

// Whether this processor (and build) runs path.
bool convertPathRuns(int32_t path);

// tgaKitConvertRow on a given path (one that runs here; the tests compare
// every path with the portable one).
void convertRowOnPath(const TgaRowConverter *converter, const uint8_t *storedRow, uint8_t *out, int32_t path);

// The conversion pixel by pixel, every rule spelled out once: what every loop
// of kit_convert.cpp must equal, and the one used for records whose members
// do not fit together.
void convertRowGeneric(const TgaRowConverter *converter, const uint8_t *storedRow, uint8_t *out);

}  // namespace tgakit

#endif
