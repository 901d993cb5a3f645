// SPDX-License-Identifier: MIT
// TGA header parsing, packing and acceptance.
#include "file_header.h"

#include "tgafilter.h"

// Thin adapters over the format's header functions: parsing and packing pass straight through,
// while the others turn header fields into the result, orientation and colour order codes that
// fltInfo works from.
void fltParseHeader(const uint8_t bytes[TGA_HEADER_BYTES], TgaHeader *header) { tgaParseHeader(bytes, header); }

void fltPackHeader(const TgaHeader *header, uint8_t bytes[TGA_HEADER_BYTES]) { tgaPackHeader(header, bytes); }

int32_t fltCheckHeader(const TgaHeader *header) { return tgaHeaderAccepted(header) ? RESULT_OK : RESULT_BAD_FORMAT; }

int32_t fltHeaderOrientation(const TgaHeader *header) {
    return (header->descriptor & TGA_DESCRIPTOR_TOP_DOWN) ? ORIENT_TOP_DOWN : ORIENT_BOTTOM_UP;
}

int32_t fltHeaderColorOrder(const TgaHeader *header) {
    // Acceptance lets a true-colour file carry a map, so the depth test is what keeps a 24-bit
    // image with a map reported as stored.
    bool indexed =
        header->colorMapType == TGA_COLOR_MAP_PRESENT && header->colorMapLength > 0 && header->pixelDepth <= 8;
    return indexed ? COLORORDER_INDEXED : COLORORDER_STORED;
}
