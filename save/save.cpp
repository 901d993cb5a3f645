// SPDX-License-Identifier: MIT
// fltSave: the save driver, and the writer of the header and colour map.
#include "tga_writer.h"

#include <stddef.h>

#include "file_header.h"
#include "tgafilter.h"
#include "tgakernel.h"

namespace {

const int32_t kCreateFlags = OPEN_BINARY | OPEN_CREATE | OPEN_TRUNCATE | OPEN_READ_WRITE;
const int32_t kHeaderFieldMax = 65535;  // width and height are 16-bit header fields

bool isSavedDepth(int32_t bitsPerPixel) {
    return bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32;
}

bool fitsHeaderField(int32_t value) { return value >= 0 && value <= kHeaderFieldMax; }

// The three variables that beginConversion fills through their addresses.
struct Conversion {
    BitmapDesc *convertedBitmap;
    uint8_t *rowBuffer;
    uint8_t *colorTable;
};

// RESULT_OK when what beginConversion handed back describes the file truthfully:
// a header that states the converted size and depth, and exactly one row per
// source row. Anything else would write a file that misstates its own size.
int32_t checkConversion(const SaveRequest *request, const Conversion *conversion) {
    const BitmapDesc *converted = conversion->convertedBitmap;
    const BitmapDesc *source = request->bitmap;
    if (converted == nullptr || source == nullptr) return RESULT_BAD_CONVERSION;
    if (!fitsHeaderField(converted->width) || !fitsHeaderField(converted->height)) return RESULT_BAD_CONVERSION;
    // The header's height comes from the converted bitmap, the row count from
    // the source; a negative source height never matches a valid converted one.
    if (source->height != converted->height) return RESULT_BAD_CONVERSION;
    if (converted->bitsPerPixel != request->bitsPerPixel) return RESULT_BAD_CONVERSION;
    if (conversion->rowBuffer == nullptr) return RESULT_BAD_CONVERSION;
    if (request->bitsPerPixel == 8 && conversion->colorTable == nullptr) return RESULT_BAD_CONVERSION;
    return RESULT_OK;
}

// Asks for every source row, the image's bottom row first, and writes each one
// straight from the host's row buffer.
int32_t writeRows(int32_t file, const SaveRequest *request, const Conversion *conversion) {
    const BitmapDesc *converted = conversion->convertedBitmap;
    // Both factors are checked (width at most 65535, depth at most 32), so the
    // unsigned product cannot wrap.
    uint32_t rowBytes = static_cast<uint32_t>(converted->width) * static_cast<uint32_t>(converted->bitsPerPixel) / 8;
    // A bottom-up source stores its bottom row first; any other orientation
    // stores it last. The file's origin is the lower left corner.
    bool bottomUp = request->bitmap->orientation == ORIENT_BOTTOM_UP;
    int32_t height = request->bitmap->height;
    int32_t step = bottomUp ? 1 : -1;
    int32_t end = bottomUp ? height : -1;
    for (int32_t row = bottomUp ? 0 : height - 1; row != end; row += step) {
        // Flags and arguments are read afresh: beginConversion may have changed them.
        int32_t got = request->getConvertedRow(request->bitmap, conversion->convertedBitmap, conversion->rowBuffer, row,
                                               1, request->conversionFlags, request->conversionArg1,
                                               request->conversionArg2, conversion->colorTable);
        if (got != RESULT_OK) return got;
        if (kernelWrite(file, conversion->rowBuffer, rowBytes) != static_cast<int64_t>(rowBytes))
            return RESULT_WRITE_FAILED;
    }
    return RESULT_OK;
}

// Creates the file, writes header, colour map and rows, and closes the file on
// every way out, before the caller ends the conversion.
int32_t writeFile(const SaveRequest *request, const Conversion *conversion) {
    // The kernel refuses a null name too; the save does not hand it one.
    if (request->fileName == nullptr) return RESULT_CREATE_FAILED;
    int32_t file = kernelOpen(request->fileName, kCreateFlags, PERMIT_WRITE);
    if (file < 0) return RESULT_CREATE_FAILED;
    int32_t result = fltWriteHeader(file, conversion->convertedBitmap, request->bitsPerPixel, conversion->colorTable);
    if (result == RESULT_OK) result = writeRows(file, request, conversion);
    kernelClose(file);
    return result;
}

}  // namespace

int32_t fltWriteHeader(int32_t file, const BitmapDesc *convertedBitmap, int32_t bitsPerPixel,
                       const uint8_t *colorTable) {
    bool mapped = bitsPerPixel == 8;
    TgaHeader header = {};  // no image ID, origin lower left, descriptor 0 at every depth
    header.colorMapType = mapped ? 1 : 0;
    header.imageType = mapped ? TGA_TYPE_MAPPED : TGA_TYPE_TRUECOLOR;
    header.colorMapLength = mapped ? TGA_SAVE_MAP_ENTRIES : 0;
    header.colorMapEntrySize = mapped ? 24 : 0;
    header.width = static_cast<uint16_t>(convertedBitmap->width & 0xFFFF);
    header.height = static_cast<uint16_t>(convertedBitmap->height & 0xFFFF);
    header.pixelDepth = static_cast<uint8_t>(bitsPerPixel);
    uint8_t headerBytes[TGA_HEADER_BYTES];
    fltPackHeader(&header, headerBytes);
    if (kernelWrite(file, headerBytes, TGA_HEADER_BYTES) != TGA_HEADER_BYTES) return RESULT_WRITE_FAILED;
    if (!mapped) return RESULT_OK;

    // Blue, green, red of each table entry; the table's leading bytes and each
    // entry's fourth byte stay behind.
    uint8_t map[TGA_SAVE_MAP_BYTES];
    for (int entry = 0; entry < TGA_SAVE_MAP_ENTRIES; ++entry) {
        const uint8_t *from = colorTable + TGA_COLOR_TABLE_HEADER_BYTES + size_t(entry) * TGA_COLOR_TABLE_ENTRY_BYTES;
        uint8_t *to = map + size_t(entry) * TGA_SAVE_MAP_ENTRY_BYTES;
        to[0] = from[0];
        to[1] = from[1];
        to[2] = from[2];
    }
    if (kernelWrite(file, map, TGA_SAVE_MAP_BYTES) != TGA_SAVE_MAP_BYTES) return RESULT_WRITE_FAILED;
    return RESULT_OK;
}

extern "C" int32_t fltSave(SaveRequest *request) {
    // Refused before any callback, with the request untouched.
    if (!isSavedDepth(request->bitsPerPixel)) return RESULT_BAD_BPP;
    // Tells the host's conversion that true colour is wanted; never cleared.
    if (request->bitsPerPixel > 8) request->conversionFlags |= TGA_CONVERSION_TRUECOLOR;

    // Null until beginConversion fills them; endConversion gets their addresses
    // on every way out, a failed beginConversion included.
    Conversion conversion = {nullptr, nullptr, nullptr};
    int32_t result = request->beginConversion(request->bitmap, &conversion.convertedBitmap, request->bitsPerPixel,
                                              &request->conversionFlags, &conversion.rowBuffer, 1,
                                              request->conversionArg1, request->conversionArg2, &conversion.colorTable);
    if (result >= RESULT_OK) result = checkConversion(request, &conversion);
    if (result == RESULT_OK) result = writeFile(request, &conversion);
    request->endConversion(request->bitmap, &conversion.convertedBitmap, &request->conversionFlags,
                           &conversion.rowBuffer, &conversion.colorTable);
    return result;
}
