// SPDX-License-Identifier: MIT
// The TGA writer: header and colour map of the files fltSave creates.
#ifndef TGA_SAVE_TGA_WRITER_H
#define TGA_SAVE_TGA_WRITER_H

#include <stdint.h>

#include "tgafilter.h"

enum {
    TGA_SAVE_MAP_ENTRIES = 256,    // the colour map of an 8-bit file always has every entry
    TGA_SAVE_MAP_ENTRY_BYTES = 3,  // 24-bit entries: blue, green, red
    TGA_SAVE_MAP_BYTES = TGA_SAVE_MAP_ENTRIES * TGA_SAVE_MAP_ENTRY_BYTES
};
// The host's colour table: TGA_COLOR_TABLE_HEADER_BYTES, then entries of
// TGA_COLOR_TABLE_ENTRY_BYTES (tgafilter.h).

// Writes the 18-byte header for convertedBitmap at bitsPerPixel at the file's
// current position and, for 8 bits, the 768-byte colour map taken from
// colorTable's 256 entries. Width and height go in as their low 16 bits.
// RESULT_OK, or RESULT_WRITE_FAILED when a write is short.
int32_t fltWriteHeader(int32_t file, const BitmapDesc *convertedBitmap, int32_t bitsPerPixel,
                       const uint8_t *colorTable);

#endif
