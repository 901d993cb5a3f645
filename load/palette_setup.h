// SPDX-License-Identifier: MIT
// Palette set-up of a load: reads or steps over the colour map and gives the
// target bitmap its colour count and palette object.
#ifndef TGA_LOAD_PALETTE_SETUP_H
#define TGA_LOAD_PALETTE_SETUP_H

#include <stdint.h>

#include "file_header.h"
#include "tgafilter.h"

// Called with the file positioned at the colour map (byte 18 + idLength).
// RESULT_OK, with bitmap->colors (and bitmap->palette for depths up to 8)
// written; RESULT_READ_FAILED when the colour map is cut short, with neither
// written. *colorMapBytes is the whole map's size in the file either way.
int32_t fltBuildPalette(int32_t file, const TgaHeader *header, BitmapDesc *bitmap, uint32_t *colorMapBytes);

// The width-bit field (0 to 8 bits) starting at bit firstBit of bytes, bits
// numbered from the least significant bit of the first byte upwards.
uint8_t fltGetBits(const uint8_t *bytes, uint32_t firstBit, uint32_t width);

#endif
