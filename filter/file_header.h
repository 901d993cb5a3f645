// SPDX-License-Identifier: MIT
// The 18-byte TGA file header: on-disk layout, parsing and acceptance.
#ifndef TGA_FILTER_FILE_HEADER_H
#define TGA_FILTER_FILE_HEADER_H

#include <stdint.h>

enum { TGA_HEADER_BYTES = 18 };

// Byte offsets of the header fields; two-byte fields are little-endian.
enum TgaHeaderOffset {
    TGA_OFFSET_ID_LENGTH = 0,
    TGA_OFFSET_COLOR_MAP_TYPE = 1,
    TGA_OFFSET_IMAGE_TYPE = 2,
    TGA_OFFSET_COLOR_MAP_FIRST = 3,
    TGA_OFFSET_COLOR_MAP_LENGTH = 5,
    TGA_OFFSET_COLOR_MAP_ENTRY_SIZE = 7,
    TGA_OFFSET_X_ORIGIN = 8,
    TGA_OFFSET_Y_ORIGIN = 10,
    TGA_OFFSET_WIDTH = 12,
    TGA_OFFSET_HEIGHT = 14,
    TGA_OFFSET_PIXEL_DEPTH = 16,
    TGA_OFFSET_DESCRIPTOR = 17
};

enum TgaImageType {
    TGA_TYPE_MAPPED = 1,
    TGA_TYPE_TRUECOLOR = 2,
    TGA_TYPE_GRAY = 3,
    TGA_TYPE_MAPPED_RLE = 9,
    TGA_TYPE_TRUECOLOR_RLE = 10,
    TGA_TYPE_GRAY_RLE = 11
};

// Descriptor bits: 0-3 attribute bits per pixel, 4 right-to-left, 5 top-down.
enum { TGA_DESCRIPTOR_ATTRIBUTE_BITS = 0x0F, TGA_DESCRIPTOR_RIGHT_TO_LEFT = 0x10, TGA_DESCRIPTOR_TOP_DOWN = 0x20 };

struct TgaHeader {
    uint8_t idLength;           // bytes of image ID after the header
    uint8_t colorMapType;       // 0 none, 1 a colour map follows the image ID
    uint8_t imageType;          // TgaImageType
    uint16_t colorMapFirst;     // palette index of the first stored entry
    uint16_t colorMapLength;    // stored entries
    uint8_t colorMapEntrySize;  // bits per entry
    uint16_t xOrigin;           // not used
    uint16_t yOrigin;           // not used
    uint16_t width;             // pixels per row
    uint16_t height;            // rows
    uint8_t pixelDepth;         // bits per pixel
    uint8_t descriptor;         // attribute bits and origin
};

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
inline bool fltIsRunLength(const TgaHeader *header) { return header->imageType > 8; }

#endif
