/* SPDX-License-Identifier: MIT */
/* The TGA file format's rules, in one place for the module, the host kit and
 * the plug-ins: the 18-byte header's layout, parsing and packing, the image
 * types and descriptor bits, which headers the module accepts, where the
 * pixel data start and how few bytes they can take, the TGA 2.0 footer and
 * extension area's layout, and the host depth each pixel depth loads into.
 *
 * Header-only and C-compatible (C99 or C++): it needs nothing but
 * <stdint.h>. Every function is static inline, so each floor that includes
 * it carries its own copy and no library exports it. */
#ifndef TGA_FORMAT_H
#define TGA_FORMAT_H

#include <stdint.h>

#define TGA_FORMAT_INLINE static inline

/* The header --------------------------------------------------------------- */

enum { TGA_HEADER_BYTES = 18 };

/* Byte offsets of the header fields; two-byte fields are little-endian. */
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
    TGA_TYPE_NONE = 0, /* no image data */
    TGA_TYPE_MAPPED = 1,
    TGA_TYPE_TRUECOLOR = 2,
    TGA_TYPE_GRAY = 3,
    TGA_TYPE_MAPPED_RLE = 9,
    TGA_TYPE_TRUECOLOR_RLE = 10,
    TGA_TYPE_GRAY_RLE = 11
};

/* The three kinds of image, each stored uncompressed or run-length encoded. */
enum TgaImageKind { TGA_KIND_NONE = 0, TGA_KIND_MAPPED = 1, TGA_KIND_TRUECOLOR = 2, TGA_KIND_GRAY = 3 };

/* Colour map types: 0 none, 1 a map follows the image ID. */
enum { TGA_COLOR_MAP_NONE = 0, TGA_COLOR_MAP_PRESENT = 1 };

/* Descriptor bits: 0-3 attribute (alpha) bits per pixel, 4 right-to-left,
 * 5 top-down. */
enum { TGA_DESCRIPTOR_ATTRIBUTE_BITS = 0x0F, TGA_DESCRIPTOR_RIGHT_TO_LEFT = 0x10, TGA_DESCRIPTOR_TOP_DOWN = 0x20 };

/* A run-length packet: a count byte whose high bit marks a run (one pixel
 * repeated) and whose low 7 bits are the pixels it covers less one. */
enum { TGA_PACKET_RUN = 0x80, TGA_PACKET_MOST_PIXELS = 128 };

typedef struct TgaHeader {
    uint8_t idLength;          /* bytes of image ID after the header */
    uint8_t colorMapType;      /* TGA_COLOR_MAP_NONE or TGA_COLOR_MAP_PRESENT */
    uint8_t imageType;         /* TgaImageType */
    uint16_t colorMapFirst;    /* palette index of the first stored entry */
    uint16_t colorMapLength;   /* stored entries */
    uint8_t colorMapEntrySize; /* bits per entry */
    uint16_t xOrigin;          /* not used */
    uint16_t yOrigin;          /* not used */
    uint16_t width;            /* pixels per row */
    uint16_t height;           /* rows */
    uint8_t pixelDepth;        /* bits per pixel */
    uint8_t descriptor;        /* attribute bits and origin */
} TgaHeader;

TGA_FORMAT_INLINE uint16_t tgaGet16(const uint8_t *bytes, int offset) {
    return (uint16_t)(bytes[offset] | (bytes[offset + 1] << 8));
}

TGA_FORMAT_INLINE uint32_t tgaGet32(const uint8_t *bytes, int offset) {
    return (uint32_t)tgaGet16(bytes, offset) | (uint32_t)tgaGet16(bytes, offset + 2) << 16;
}

TGA_FORMAT_INLINE void tgaPut16(uint8_t *bytes, int offset, uint32_t value) {
    bytes[offset] = (uint8_t)(value & 0xFF);
    bytes[offset + 1] = (uint8_t)((value >> 8) & 0xFF);
}

TGA_FORMAT_INLINE void tgaPut32(uint8_t *bytes, int offset, uint32_t value) {
    tgaPut16(bytes, offset, value & 0xFFFF);
    tgaPut16(bytes, offset + 2, value >> 16);
}

/* Takes each field from its offset in the 18 bytes read from a file. */
TGA_FORMAT_INLINE void tgaParseHeader(const uint8_t *bytes, TgaHeader *header) {
    header->idLength = bytes[TGA_OFFSET_ID_LENGTH];
    header->colorMapType = bytes[TGA_OFFSET_COLOR_MAP_TYPE];
    header->imageType = bytes[TGA_OFFSET_IMAGE_TYPE];
    header->colorMapFirst = tgaGet16(bytes, TGA_OFFSET_COLOR_MAP_FIRST);
    header->colorMapLength = tgaGet16(bytes, TGA_OFFSET_COLOR_MAP_LENGTH);
    header->colorMapEntrySize = bytes[TGA_OFFSET_COLOR_MAP_ENTRY_SIZE];
    header->xOrigin = tgaGet16(bytes, TGA_OFFSET_X_ORIGIN);
    header->yOrigin = tgaGet16(bytes, TGA_OFFSET_Y_ORIGIN);
    header->width = tgaGet16(bytes, TGA_OFFSET_WIDTH);
    header->height = tgaGet16(bytes, TGA_OFFSET_HEIGHT);
    header->pixelDepth = bytes[TGA_OFFSET_PIXEL_DEPTH];
    header->descriptor = bytes[TGA_OFFSET_DESCRIPTOR];
}

/* Packs the fields into 18 bytes in file layout. */
TGA_FORMAT_INLINE void tgaPackHeader(const TgaHeader *header, uint8_t *bytes) {
    bytes[TGA_OFFSET_ID_LENGTH] = header->idLength;
    bytes[TGA_OFFSET_COLOR_MAP_TYPE] = header->colorMapType;
    bytes[TGA_OFFSET_IMAGE_TYPE] = header->imageType;
    tgaPut16(bytes, TGA_OFFSET_COLOR_MAP_FIRST, header->colorMapFirst);
    tgaPut16(bytes, TGA_OFFSET_COLOR_MAP_LENGTH, header->colorMapLength);
    bytes[TGA_OFFSET_COLOR_MAP_ENTRY_SIZE] = header->colorMapEntrySize;
    tgaPut16(bytes, TGA_OFFSET_X_ORIGIN, header->xOrigin);
    tgaPut16(bytes, TGA_OFFSET_Y_ORIGIN, header->yOrigin);
    tgaPut16(bytes, TGA_OFFSET_WIDTH, header->width);
    tgaPut16(bytes, TGA_OFFSET_HEIGHT, header->height);
    bytes[TGA_OFFSET_PIXEL_DEPTH] = header->pixelDepth;
    bytes[TGA_OFFSET_DESCRIPTOR] = header->descriptor;
}

/* Questions a header answers ---------------------------------------------- */

TGA_FORMAT_INLINE int tgaImageKind(int imageType) {
    switch (imageType) {
    case TGA_TYPE_MAPPED:
    case TGA_TYPE_MAPPED_RLE: return TGA_KIND_MAPPED;
    case TGA_TYPE_TRUECOLOR:
    case TGA_TYPE_TRUECOLOR_RLE: return TGA_KIND_TRUECOLOR;
    case TGA_TYPE_GRAY:
    case TGA_TYPE_GRAY_RLE: return TGA_KIND_GRAY;
    default: return TGA_KIND_NONE;
    }
}

/* 1 for the run-length encoded image types 9, 10 and 11. */
TGA_FORMAT_INLINE int tgaIsRunLength(int imageType) {
    return imageType == TGA_TYPE_MAPPED_RLE || imageType == TGA_TYPE_TRUECOLOR_RLE || imageType == TGA_TYPE_GRAY_RLE;
}

/* 1 when the module loads a file of this header: a colour map type of 0 or 1,
 * an image type of a known kind, and for colour-mapped types a map and 8-bit
 * indices. Pixel depths and widths are the load's and the host's to judge. */
TGA_FORMAT_INLINE int tgaHeaderAccepted(const TgaHeader *header) {
    int kind = tgaImageKind(header->imageType);
    if (header->colorMapType > TGA_COLOR_MAP_PRESENT || kind == TGA_KIND_NONE) return 0;
    if (kind == TGA_KIND_MAPPED && (header->colorMapType != TGA_COLOR_MAP_PRESENT || header->pixelDepth != 8)) return 0;
    return 1;
}

/* Bytes of one stored pixel (or colour map entry) of depth bits. */
TGA_FORMAT_INLINE int tgaBytesPerPixel(int bits) { return (bits + 7) / 8; }

/* Bytes of the colour map the file stores (0 without a map). */
TGA_FORMAT_INLINE int64_t tgaColorMapBytes(const TgaHeader *header) {
    if (header->colorMapType != TGA_COLOR_MAP_PRESENT) return 0;
    return (int64_t)header->colorMapLength * tgaBytesPerPixel(header->colorMapEntrySize);
}

/* Where the pixel data start: after the header, the image ID and the map. */
TGA_FORMAT_INLINE int64_t tgaPixelDataOffset(const TgaHeader *header) {
    return TGA_HEADER_BYTES + (int64_t)header->idLength + tgaColorMapBytes(header);
}

/* The fewest bytes of pixel data that can hold the header's pixels: every
 * stored pixel for an uncompressed file; for a run-length file one packet of
 * a count byte and one pixel per 128 pixels. A file with fewer bytes after
 * tgaPixelDataOffset cannot be decoded, whatever else it holds. */
TGA_FORMAT_INLINE int64_t tgaFewestDataBytes(const TgaHeader *header) {
    int64_t pixels = (int64_t)header->width * header->height;
    int64_t pixelBytes = tgaBytesPerPixel(header->pixelDepth);
    if (!tgaIsRunLength(header->imageType)) return pixels * pixelBytes;
    return (pixels + TGA_PACKET_MOST_PIXELS - 1) / TGA_PACKET_MOST_PIXELS * (1 + pixelBytes);
}

/* 1 when a file of fileSize bytes can hold what its header claims. */
TGA_FORMAT_INLINE int tgaFileHoldsPixels(const TgaHeader *header, int64_t fileSize) {
    return fileSize - tgaPixelDataOffset(header) >= tgaFewestDataBytes(header);
}

/* The smallest host depth of 8, 16, 24 and 32 bits that holds a stored pixel
 * of pixelDepth bits: the depth a host's bitmap asks fltLoad for. */
TGA_FORMAT_INLINE int tgaHostDepth(int pixelDepth) {
    if (pixelDepth <= 8) return 8;
    if (pixelDepth <= 16) return 16;
    if (pixelDepth <= 24) return 24;
    return 32;
}

/* The alpha bits a stored pixel of this header can carry: the map entries'
 * for colour-mapped files (bit 15 of 16-bit entries, the fourth byte of 32),
 * bit 15 of 16-bit true colour, the fourth byte of 32, the second byte of
 * 16-bit gray. */
TGA_FORMAT_INLINE int tgaAlphaBitsTheDepthHolds(const TgaHeader *header) {
    switch (tgaImageKind(header->imageType)) {
    case TGA_KIND_MAPPED: return header->colorMapEntrySize == 32 ? 8 : header->colorMapEntrySize == 16 ? 1 : 0;
    case TGA_KIND_TRUECOLOR: return header->pixelDepth == 32 ? 8 : header->pixelDepth == 16 ? 1 : 0;
    case TGA_KIND_GRAY: return header->pixelDepth == 16 ? 8 : 0;
    default: return 0;
    }
}

/* 16-bit pixels: x RRRRR GGGGG BBBBB, little-endian, bit 15 the alpha bit. */
enum { TGA_16_ALPHA_BIT = 0x8000, TGA_16_RED_SHIFT = 10, TGA_16_GREEN_SHIFT = 5, TGA_16_CHANNEL_MASK = 0x1F };

/* The TGA 2.0 footer and extension area ------------------------------------ */

/* The footer ends the file: the extension area's offset (4 bytes), the
 * developer directory's offset (4), the signature and a NUL (18). */
enum {
    TGA_FOOTER_BYTES = 26,
    TGA_FOOTER_EXTENSION_OFFSET = 0,
    TGA_FOOTER_DIRECTORY_OFFSET = 4,
    TGA_FOOTER_SIGNATURE = 8
};
#define TGA_FOOTER_SIGNATURE_TEXT "TRUEVISION-XFILE." /* followed by a NUL: 18 bytes */

/* The extension area: 495 bytes, its first two giving that size. Offsets of
 * its fields; texts are NUL-padded and hold one character less than their
 * field. */
enum TgaExtensionOffset {
    TGA_EXTENSION_BYTES = 495,
    TGA_EXT_SIZE = 0,
    TGA_EXT_AUTHOR_NAME = 2,
    TGA_EXT_AUTHOR_NAME_BYTES = 41,
    TGA_EXT_COMMENTS = 43,
    TGA_EXT_COMMENT_LINES = 4,
    TGA_EXT_COMMENT_LINE_BYTES = 81,
    TGA_EXT_MONTH = 367,
    TGA_EXT_DAY = 369,
    TGA_EXT_YEAR = 371,
    TGA_EXT_HOUR = 373,
    TGA_EXT_MINUTE = 375,
    TGA_EXT_SECOND = 377,
    TGA_EXT_JOB_NAME = 379,
    TGA_EXT_JOB_NAME_BYTES = 41,
    TGA_EXT_JOB_HOURS = 420,
    TGA_EXT_JOB_MINUTES = 422,
    TGA_EXT_JOB_SECONDS = 424,
    TGA_EXT_SOFTWARE_ID = 426,
    TGA_EXT_SOFTWARE_ID_BYTES = 41,
    TGA_EXT_SOFTWARE_VERSION = 467,
    TGA_EXT_SOFTWARE_LETTER = 469,
    TGA_EXT_KEY_COLOR = 470,
    TGA_EXT_ASPECT_NUMERATOR = 474,
    TGA_EXT_ASPECT_DENOMINATOR = 476,
    TGA_EXT_GAMMA_NUMERATOR = 478,
    TGA_EXT_GAMMA_DENOMINATOR = 480,
    TGA_EXT_COLOR_CORRECTION_OFFSET = 482,
    TGA_EXT_POSTAGE_STAMP_OFFSET = 486,
    TGA_EXT_SCAN_LINE_OFFSET = 490,
    TGA_EXT_ATTRIBUTES_TYPE = 494
};

/* The extension area's attributes type: what the alpha bits mean. */
enum {
    TGA_ATTRIBUTES_NONE = 0,
    TGA_ATTRIBUTES_UNDEFINED_IGNORE = 1,
    TGA_ATTRIBUTES_UNDEFINED_KEEP = 2,
    TGA_ATTRIBUTES_ALPHA = 3,
    TGA_ATTRIBUTES_PREMULTIPLIED = 4
};

#endif
