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

// The identity of the file fileName names now: known 0 when it cannot be told.
void readFileIdentity(const char *fileName, TgaFileIdentity *identity);

// Whether two identities name the same, unchanged file; an identity that
// was unknown at the start checks nothing.
bool sameFileIdentity(const TgaFileIdentity *before, const TgaFileIdentity *now);

}  // namespace tgakit

#endif
