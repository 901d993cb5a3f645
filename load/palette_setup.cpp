// SPDX-License-Identifier: MIT
// Palette set-up: colour map to 256-entry palette, or a gray ramp.
#include "palette_setup.h"

#include <string.h>

#include "tgakernel.h"

namespace {

const uint32_t kPaletteEntries = 256;
const uint32_t kEntryBytes = 4;  // blue, green, red, 0

// Widens a field of `width` bits to 0..255 as v * 255 / (2^width - 1), the
// rule other decoders use, so that colours match theirs exactly.
uint8_t widenField(uint8_t value, uint32_t width) {
    if (width == 0) return 0;
    if (width >= 8) return value;
    return static_cast<uint8_t>(value * 255u / ((1u << width) - 1));
}

void convertEntry(const uint8_t *stored, uint32_t fieldWidth, uint8_t *entry) {
    if (fieldWidth >= 8) {
        // Byte-wise: blue, green, red; a fourth (alpha) byte is not used.
        entry[0] = stored[0];
        entry[1] = stored[1];
        entry[2] = stored[2];
        return;
    }
    // Bit fields from the low bit up (5-5-5 for 15- and 16-bit entries); the
    // fields lie within the entry since 3 x fieldWidth <= the entry's bits.
    for (uint32_t channel = 0; channel < 3; ++channel)
        entry[channel] = widenField(fltGetBits(stored, channel * fieldWidth, fieldWidth), fieldWidth);
}

// Reads the stored entries that land at palette indices up to 255 into the
// palette, through a fixed staging area, and steps over the rest of the map.
int32_t readColorMap(int32_t file, const TgaHeader *header, uint32_t entryBytes, uint8_t *palette) {
    uint8_t staging[kPaletteEntries * kEntryBytes];
    uint32_t first = header->colorMapFirst;
    uint32_t fitting = first < kPaletteEntries ? kPaletteEntries - first : 0;
    if (fitting > header->colorMapLength) fitting = header->colorMapLength;
    uint32_t fieldWidth = header->colorMapEntrySize / 3;
    if (fieldWidth > 8) fieldWidth = 8;

    if (entryBytes > 0) {
        uint32_t entriesPerRead = sizeof staging / entryBytes;  // entryBytes <= 32, so at least 32
        for (uint32_t done = 0; done < fitting;) {
            uint32_t entries = fitting - done < entriesPerRead ? fitting - done : entriesPerRead;
            uint32_t bytes = entries * entryBytes;
            if (kernelRead(file, staging, bytes) != static_cast<int32_t>(bytes)) return RESULT_READ_FAILED;
            for (uint32_t j = 0; j < entries; ++j)
                convertEntry(staging + size_t(j) * entryBytes, fieldWidth,
                             palette + size_t(first + done + j) * kEntryBytes);
            done += entries;
        }
    }
    uint32_t restBytes = (header->colorMapLength - fitting) * entryBytes;
    if (restBytes > 0) kernelSeek(file, restBytes, SEEK_FROM_CURRENT);
    return RESULT_OK;
}

}  // namespace

uint8_t fltGetBits(const uint8_t *bytes, uint32_t firstBit, uint32_t width) {
    uint32_t value = 0;
    for (uint32_t k = 0; k < width && k < 8; ++k) {
        uint32_t bit = firstBit + k;
        value |= ((bytes[bit / 8] >> (bit % 8)) & 1u) << k;
    }
    return static_cast<uint8_t>(value);
}

int32_t fltBuildPalette(int32_t file, const TgaHeader *header, BitmapDesc *bitmap, uint32_t *colorMapBytes) {
    uint8_t palette[kPaletteEntries * kEntryBytes];
    memset(palette, 0, sizeof palette);

    bool mapPresent = header->colorMapType == 1;
    uint32_t entryBytes = (header->colorMapEntrySize + 7u) / 8u;
    *colorMapBytes = mapPresent ? entryBytes * header->colorMapLength : 0;
    uint32_t colors = header->colorMapLength;

    if (mapPresent && header->colorMapLength > 0) {
        if (header->pixelDepth > 8) {
            kernelSeek(file, *colorMapBytes, SEEK_FROM_CURRENT);  // the driver seeks absolutely after
        } else if (readColorMap(file, header, entryBytes, palette) != RESULT_OK) {
            return RESULT_READ_FAILED;
        }
        // Stored entry j is palette index colorMapFirst + j.
        colors = static_cast<uint32_t>(header->colorMapFirst) + header->colorMapLength;
    }

    uint32_t pixelBytes = (header->pixelDepth + 7u) / 8u;
    bool gray = header->imageType == TGA_TYPE_GRAY || header->imageType == TGA_TYPE_GRAY_RLE;
    bool trueColor = header->imageType == TGA_TYPE_TRUECOLOR || header->imageType == TGA_TYPE_TRUECOLOR_RLE;
    if (gray || (trueColor && pixelBytes <= 1)) {
        for (uint32_t i = 0; i < kPaletteEntries; ++i) {
            palette[i * kEntryBytes + 0] = static_cast<uint8_t>(i);
            palette[i * kEntryBytes + 1] = static_cast<uint8_t>(i);
            palette[i * kEntryBytes + 2] = static_cast<uint8_t>(i);
        }
        colors = kPaletteEntries;
    }

    if (colors > kPaletteEntries) colors = kPaletteEntries;
    bitmap->colors = static_cast<int32_t>(colors);
    if (colors > 0 && header->pixelDepth <= 8)
        bitmap->palette = kernelCreatePalette(palette, static_cast<int32_t>(colors));
    return RESULT_OK;
}
