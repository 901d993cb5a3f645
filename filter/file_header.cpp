// SPDX-License-Identifier: MIT
// TGA header parsing, packing and acceptance.
#include "file_header.h"

#include "tgafilter.h"

namespace {

uint16_t get16(const uint8_t *bytes, int offset) {
    return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

void put16(uint8_t *bytes, int offset, uint16_t value) {
    bytes[offset] = static_cast<uint8_t>(value & 0xFF);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

void fltParseHeader(const uint8_t bytes[TGA_HEADER_BYTES], TgaHeader *header) {
    header->idLength = bytes[TGA_OFFSET_ID_LENGTH];
    header->colorMapType = bytes[TGA_OFFSET_COLOR_MAP_TYPE];
    header->imageType = bytes[TGA_OFFSET_IMAGE_TYPE];
    header->colorMapFirst = get16(bytes, TGA_OFFSET_COLOR_MAP_FIRST);
    header->colorMapLength = get16(bytes, TGA_OFFSET_COLOR_MAP_LENGTH);
    header->colorMapEntrySize = bytes[TGA_OFFSET_COLOR_MAP_ENTRY_SIZE];
    header->xOrigin = get16(bytes, TGA_OFFSET_X_ORIGIN);
    header->yOrigin = get16(bytes, TGA_OFFSET_Y_ORIGIN);
    header->width = get16(bytes, TGA_OFFSET_WIDTH);
    header->height = get16(bytes, TGA_OFFSET_HEIGHT);
    header->pixelDepth = bytes[TGA_OFFSET_PIXEL_DEPTH];
    header->descriptor = bytes[TGA_OFFSET_DESCRIPTOR];
}

void fltPackHeader(const TgaHeader *header, uint8_t bytes[TGA_HEADER_BYTES]) {
    bytes[TGA_OFFSET_ID_LENGTH] = header->idLength;
    bytes[TGA_OFFSET_COLOR_MAP_TYPE] = header->colorMapType;
    bytes[TGA_OFFSET_IMAGE_TYPE] = header->imageType;
    put16(bytes, TGA_OFFSET_COLOR_MAP_FIRST, header->colorMapFirst);
    put16(bytes, TGA_OFFSET_COLOR_MAP_LENGTH, header->colorMapLength);
    bytes[TGA_OFFSET_COLOR_MAP_ENTRY_SIZE] = header->colorMapEntrySize;
    put16(bytes, TGA_OFFSET_X_ORIGIN, header->xOrigin);
    put16(bytes, TGA_OFFSET_Y_ORIGIN, header->yOrigin);
    put16(bytes, TGA_OFFSET_WIDTH, header->width);
    put16(bytes, TGA_OFFSET_HEIGHT, header->height);
    bytes[TGA_OFFSET_PIXEL_DEPTH] = header->pixelDepth;
    bytes[TGA_OFFSET_DESCRIPTOR] = header->descriptor;
}

int32_t fltCheckHeader(const TgaHeader *header) {
    if (header->colorMapType > 1) return RESULT_BAD_FORMAT;
    switch (header->imageType) {
    case TGA_TYPE_MAPPED:
    case TGA_TYPE_MAPPED_RLE:
        // A colour-mapped image needs its map and 8-bit indices.
        if (header->colorMapType != 1 || header->pixelDepth != 8) return RESULT_BAD_FORMAT;
        return RESULT_OK;
    case TGA_TYPE_TRUECOLOR:
    case TGA_TYPE_GRAY:
    case TGA_TYPE_TRUECOLOR_RLE:
    case TGA_TYPE_GRAY_RLE: return RESULT_OK;
    default: return RESULT_BAD_FORMAT;
    }
}

int32_t fltHeaderOrientation(const TgaHeader *header) {
    return (header->descriptor & TGA_DESCRIPTOR_TOP_DOWN) ? ORIENT_TOP_DOWN : ORIENT_BOTTOM_UP;
}

int32_t fltHeaderColorOrder(const TgaHeader *header) {
    bool indexed = header->colorMapType == 1 && header->colorMapLength > 0 && header->pixelDepth <= 8;
    return indexed ? COLORORDER_INDEXED : COLORORDER_STORED;
}
