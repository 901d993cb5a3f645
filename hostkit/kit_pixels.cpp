// SPDX-License-Identifier: MIT
// The alpha rule and the conversion of stored rows to 8-bit pixels.
#include <string.h>

#include "kit_internal.h"
#include "tga_format.h"
#include "tgakernel.h"

namespace tgakit {

// Classifies a parsed header's stored pixels, settles which alpha they may claim, and turns stored
// rows into 8-bit pixels. The alpha rule, the natural format and the converter's setup all rest on
// storedKindOf, so they agree on the layout. A caller settles alphaKind and format, prepares a
// TgaRowConverter, then converts rows with it; convertRowGeneric reads the converter alone, not
// the header. A short or unloadable header, or a depth without a layout here, becomes STORED_NONE,
// which the preparation refuses.
int32_t storedKindOf(const TgaHeaderView *view) {
    if (view->bytesRead < TGA_HEADER_BYTES || !view->loadable) return STORED_NONE;
    // The module hands out indices for colour-mapped types and wherever a
    // colour map meets a depth of 8 bits or less (its colorOrder rule).
    bool indexed = view->imageClass == TGAKIT_CLASS_COLOR_MAPPED ||
                   (view->colorMapType == 1 && view->colorMapLength > 0 && view->pixelDepth <= 8);
    // Returns even when the depth does not fit: a colour-mapped file at 16 bits must not fall
    // through to STORED_RGB555, and the row loop reads one byte per index.
    if (indexed) return view->pixelDepth >= 1 && view->pixelDepth <= 8 ? STORED_INDEX : STORED_NONE;
    // Tested before the depth switch because 16 bits mean gray plus an alpha byte here, but 5-5-5
    // colour there.
    if (view->imageClass == TGAKIT_CLASS_GRAY) {
        if (view->pixelDepth == 8) return STORED_GRAY;
        if (view->pixelDepth == 16) return STORED_GRAY_ALPHA;
        return STORED_NONE;
    }
    switch (view->pixelDepth) {
    case 8: return STORED_GRAY;  // the module gives such files a gray ramp
    // Both depths share one layout; only depthHoldsAlpha tells them apart, granting the top bit to
    // 16.
    case 15:
    case 16: return STORED_RGB555;
    case 24: return STORED_BGR;
    case 32: return STORED_BGRA;
    default: return STORED_NONE;
    }
}

}  // namespace tgakit

namespace {

using namespace tgakit;

// v x 255 / (2^5 - 1), rounded down: 31 becomes 255.
uint8_t widenFive(uint32_t value) { return uint8_t(value * 255 / 31); }

// Straight colour from premultiplied: min(255, (c x 255 + a / 2) / a).
uint8_t unpremultiply(uint8_t color, uint8_t alpha) {
    // alpha must not be 0; callers handle that case first. Adding alpha / 2 rounds to nearest:
    // colour 64 at alpha 128 gives 16384 / 128 = 128. A colour above its alpha overshoots, 200 at
    // 100 giving 510, and without the cap the cast would wrap it to 254.
    uint32_t value = (uint32_t(color) * 255 + alpha / 2) / alpha;
    return uint8_t(value > 255 ? 255 : value);
}

// Whether the stored pixels carry an alpha channel the rule may use.
bool depthHoldsAlpha(const TgaHeaderView *view) {
    switch (storedKindOf(view)) {
    case STORED_INDEX: return view->colorMapEntrySize == 32;
    case STORED_GRAY_ALPHA: return true;
    case STORED_RGB555: return view->pixelDepth == 16;
    case STORED_BGRA: return true;
    default: return false;
    }
}

uint8_t luminance(const uint8_t *rgb) {
    // The weights add up to 1000 and 500 rounds to nearest, so white stays 255 and equal channels
    // keep their value; pure red gives 76745 / 1000 = 76.
    return uint8_t((uint32_t(rgb[0]) * 299 + uint32_t(rgb[1]) * 587 + uint32_t(rgb[2]) * 114 + 500) / 1000);
}

}  // namespace

extern "C" TGAKIT_API int32_t tgaKitDeclaredAlpha(const TgaHeaderView *view, int32_t rule) {
    if (view == nullptr || rule == TGAKIT_ALPHA_OPAQUE || !depthHoldsAlpha(view)) return TGAKIT_ALPHA_NONE;
    const TgaExtension &extension = view->extension;
    // Comes before the keep rule, so that TGAKIT_ALPHA_KEEP still reports premultiplied colour and
    // the converter can undo it.
    if (extension.present && extension.attributesType == 4) return TGAKIT_ALPHA_PREMULTIPLIED;
    if (rule == TGAKIT_ALPHA_KEEP) return TGAKIT_ALPHA_STRAIGHT;
    // An extension area outweighs the descriptor: with attributesType 0 and 8 attribute bits the
    // answer is no alpha. The bits count only when no extension is present.
    if (extension.present) return extension.attributesType == 3 ? TGAKIT_ALPHA_STRAIGHT : TGAKIT_ALPHA_NONE;
    return view->attributeBits > 0 ? TGAKIT_ALPHA_STRAIGHT : TGAKIT_ALPHA_NONE;
}

extern "C" TGAKIT_API int32_t tgaKitNaturalFormat(const TgaHeaderView *view, int32_t alphaKind) {
    if (view == nullptr) return TGAKIT_FORMAT_RGBA;
    bool alpha = alphaKind != TGAKIT_ALPHA_NONE;
    switch (storedKindOf(view)) {
    // Stays an index whatever alphaKind says, since any alpha belongs to the palette entries.
    case STORED_INDEX: return TGAKIT_FORMAT_INDEX;
    case STORED_GRAY: return TGAKIT_FORMAT_GRAY;
    case STORED_GRAY_ALPHA: return alpha ? TGAKIT_FORMAT_GRAY_ALPHA : TGAKIT_FORMAT_GRAY;
    case STORED_NONE: return TGAKIT_FORMAT_RGBA;
    default: return alpha ? TGAKIT_FORMAT_RGBA : TGAKIT_FORMAT_RGB;
    }
}

extern "C" TGAKIT_API int32_t tgaKitFormatBytes(int32_t format) {
    switch (format) {
    case TGAKIT_FORMAT_GRAY:
    case TGAKIT_FORMAT_INDEX: return 1;
    case TGAKIT_FORMAT_GRAY_ALPHA: return 2;
    case TGAKIT_FORMAT_RGB: return 3;
    default: return 4;
    }
}

extern "C" TGAKIT_API int32_t tgaKitPrepareConverter(TgaRowConverter *converter, const TgaHeaderView *view,
                                                     int32_t format, int32_t alphaKind, const uint8_t *paletteEntries,
                                                     int32_t paletteColors, int32_t file) {
    if (converter == nullptr || view == nullptr) return RESULT_BAD_FORMAT;
    // Cleared before the remaining checks, so a refused format leaves width 0 and no pixel to
    // convert. A failed map read comes later and leaves the fields already set.
    memset(converter, 0, sizeof *converter);
    int32_t kind = storedKindOf(view);
    if (kind == STORED_NONE) return RESULT_BAD_FORMAT;
    // Must precede the range check, and uses alphaKind as passed: 24-bit pixels with straight
    // alpha asked for become RGBA with alpha 255.
    if (format == TGAKIT_FORMAT_NATURAL) format = tgaKitNaturalFormat(view, alphaKind);
    if (format < TGAKIT_FORMAT_GRAY || format > TGAKIT_FORMAT_INDEX) return RESULT_BAD_FORMAT;
    if (format == TGAKIT_FORMAT_INDEX && kind != STORED_INDEX) return RESULT_BAD_FORMAT;
    if (alphaKind < TGAKIT_ALPHA_NONE || alphaKind > TGAKIT_ALPHA_PREMULTIPLIED) return RESULT_BAD_FORMAT;
    // Alpha the depth cannot hold is dropped rather than refused.
    if (!depthHoldsAlpha(view)) alphaKind = TGAKIT_ALPHA_NONE;

    converter->width = view->width;
    converter->pixelBytes = view->pixelBytes;
    converter->storedKind = kind;
    converter->format = format;
    converter->alphaKind = alphaKind;
    converter->mirror = view->rightToLeft;

    if (kind == STORED_INDEX) {
        // Indices without a palette object (an empty colour map) meet
        // all-zero entries: black.
        int32_t colors = paletteEntries != nullptr ? paletteColors : 0;
        colors = colors < 0 ? 0 : colors > KERNEL_PALETTE_ENTRIES ? KERNEL_PALETTE_ENTRIES : colors;
        converter->paletteColors = colors;
        // Fills the whole table whatever paletteColors says, so paletteEntries must hold
        // KERNEL_PALETTE_ENTRIES entries of four bytes.
        for (int i = 0; i < KERNEL_PALETTE_ENTRIES; ++i) {
            uint8_t *entry = converter->palette[i];
            if (paletteEntries != nullptr) {
                entry[0] = paletteEntries[i * 4 + 2];
                entry[1] = paletteEntries[i * 4 + 1];
                entry[2] = paletteEntries[i * 4 + 0];
            }
            entry[3] = 255;
        }
        // The palette object keeps blue, green, red only: a 32-bit map's
        // alpha is read from the file (entry j is index colorMapFirst + j),
        // or taken from the view that read it with the header.
        bool mapAlpha = alphaKind != TGAKIT_ALPHA_NONE && view->colorMapEntrySize == 32;
        // A valid file takes precedence over the alpha kept in the view; with neither, entries
        // stay opaque.
        if (mapAlpha && file < 0 && view->colorMapAlphaRead) {
            for (int i = 0; i < KERNEL_PALETTE_ENTRIES; ++i) converter->palette[i][3] = view->colorMapAlpha[i];
        } else if (mapAlpha && file >= 0) {
            int32_t first = view->colorMapFirst;
            // Keeps first + j below 256 and the read within map: a map of 20 entries starting at
            // 250 yields 6, for indices 250 to 255.
            int32_t fitting = first < 256 ? 256 - first : 0;
            if (fitting > view->colorMapLength) fitting = view->colorMapLength;
            uint8_t map[256 * 4];
            int64_t start = TGA_HEADER_BYTES + int64_t(view->idLength);  // the map follows the ID
            uint32_t bytes = uint32_t(fitting) * 4;
            if (bytes > 0) {
                // Moves the file's position and does not restore it.
                if (kernelSeek(file, start, SEEK_FROM_START) != start || kernelRead(file, map, bytes) != int32_t(bytes))
                    return RESULT_READ_FAILED;
                for (int32_t j = 0; j < fitting; ++j) converter->palette[first + j][3] = map[j * 4 + 3];
            }
        }
        // Undoes premultiplication once per entry, so the row loop can copy entries as they are.
        // Entries past paletteColors neither set paletteHasAlpha nor change.
        for (int i = 0; i < converter->paletteColors; ++i) {
            uint8_t *entry = converter->palette[i];
            if (entry[3] < 255) converter->paletteHasAlpha = 1;
            if (alphaKind == TGAKIT_ALPHA_PREMULTIPLIED) {
                if (entry[3] == 0) {
                    entry[0] = entry[1] = entry[2] = 0;
                } else {
                    for (int c = 0; c < 3; ++c) entry[c] = unpremultiply(entry[c], entry[3]);
                }
            }
        }
    }
    return TGAKIT_OK;
}

extern "C" TGAKIT_API void tgaKitConvertRow(const TgaRowConverter *converter, const uint8_t *storedRow, uint8_t *out) {
    convertRowOnPath(converter, storedRow, out, bestConvertPath());
}

void tgakit::convertRowGeneric(const TgaRowConverter *converter, const uint8_t *storedRow, uint8_t *out) {
    int32_t width = converter->width, pixelBytes = converter->pixelBytes;
    int32_t format = converter->format, outBytes = tgaKitFormatBytes(format);
    bool alpha = converter->alphaKind != TGAKIT_ALPHA_NONE;
    bool premultiplied = converter->alphaKind == TGAKIT_ALPHA_PREMULTIPLIED;
    for (int32_t x = 0; x < width; ++x) {
        const uint8_t *in = storedRow + size_t(x) * size_t(pixelBytes);
        // A right-to-left row is written from its far end: at width 4, stored pixel 0 lands in
        // column 3.
        int32_t column = converter->mirror ? width - 1 - x : x;
        uint8_t *to = out + size_t(column) * size_t(outBytes);
        if (format == TGAKIT_FORMAT_INDEX) {
            to[0] = in[0];
            continue;
        }
        uint8_t rgba[4] = {0, 0, 0, 255};
        bool grayPixel = false;
        switch (converter->storedKind) {
        case STORED_INDEX: memcpy(rgba, converter->palette[in[0]], 4); break;  // already straight
        case STORED_GRAY: rgba[0] = rgba[1] = rgba[2] = in[0], grayPixel = true; break;
        case STORED_GRAY_ALPHA:
            rgba[0] = rgba[1] = rgba[2] = in[0], grayPixel = true;
            if (alpha) rgba[3] = in[1];
            break;
        case STORED_RGB555: {
            // Low byte first: bytes 0x00, 0x7C make 0x7C00, whose red field is 31 and widens to
            // 255.
            uint32_t value = uint32_t(in[0]) | uint32_t(in[1]) << 8;
            rgba[0] = widenFive((value >> 10) & 31);
            rgba[1] = widenFive((value >> 5) & 31);
            rgba[2] = widenFive(value & 31);
            if (alpha) rgba[3] = (value & 0x8000) ? 255 : 0;  // attribute bit set: opaque
            break;
        }
        case STORED_BGR: rgba[0] = in[2], rgba[1] = in[1], rgba[2] = in[0]; break;
        case STORED_BGRA:
            rgba[0] = in[2], rgba[1] = in[1], rgba[2] = in[0];
            if (alpha) rgba[3] = in[3];
            break;
        default: break;
        }
        // Palette colours were already divided in tgaKitPrepareConverter; a second division would
        // brighten them again.
        if (premultiplied && converter->storedKind != STORED_INDEX) {
            // Avoids dividing by zero; a fully transparent pixel becomes black.
            if (rgba[3] == 0) {
                rgba[0] = rgba[1] = rgba[2] = 0;
            } else {
                for (int c = 0; c < 3; ++c) rgba[c] = unpremultiply(rgba[c], rgba[3]);
            }
        }
        switch (format) {
        // Alpha is dropped only here, after the colour has been made straight.
        case TGAKIT_FORMAT_GRAY: to[0] = grayPixel ? rgba[0] : luminance(rgba); break;
        case TGAKIT_FORMAT_GRAY_ALPHA: to[0] = grayPixel ? rgba[0] : luminance(rgba), to[1] = rgba[3]; break;
        case TGAKIT_FORMAT_RGB: memcpy(to, rgba, 3); break;
        default: memcpy(to, rgba, 4); break;
        }
    }
}
