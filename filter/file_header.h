// SPDX-License-Identifier: MIT
// The module's view of the 18-byte TGA file header (its layout and rules are
// the format's, tga_format.h): parsing, acceptance as result codes, and the
// orientation and colour order the load reports.
#ifndef TGA_FILTER_FILE_HEADER_H
#define TGA_FILTER_FILE_HEADER_H

#include <stdint.h>

#include "tga_format.h"

// Takes each field from its offset in the 18 bytes read from the file.
void fltParseHeader(const uint8_t bytes[TGA_HEADER_BYTES], TgaHeader *header);

// Packs the fields into 18 bytes in file layout.
void fltPackHeader(const TgaHeader *header, uint8_t bytes[TGA_HEADER_BYTES]);

// RESULT_OK when the header is an accepted TGA header, else RESULT_BAD_FORMAT.
int32_t fltCheckHeader(const TgaHeader *header);

// ORIENT_TOP_DOWN when the descriptor's top-down bit is set, else
// ORIENT_BOTTOM_UP; the right-to-left bit does not change the row order.
int32_t fltHeaderOrientation(const TgaHeader *header);

// COLORORDER_INDEXED for a present, non-empty colour map with a pixel depth of
// at most 8, else COLORORDER_STORED.
int32_t fltHeaderColorOrder(const TgaHeader *header);

// True for the run-length encoded image types.
inline bool fltIsRunLength(const TgaHeader *header) { return tgaIsRunLength(header->imageType) != 0; }

#endif
