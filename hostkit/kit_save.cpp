// SPDX-License-Identifier: MIT
// The save's host half: the three conversion callbacks that hand fltSave a
// picture's rows at the depth asked for, the colour map of 8-bit files, and
// the finish the module leaves to its host (the alpha bits in the descriptor,
// the extension area and footer, the size check), written through the safe
// output's descriptor so that the temporary is opened by the output and by
// fltSave and by nothing else.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#ifdef _WIN32
#  include <io.h>
#else
#  include <unistd.h>
#endif

#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit_internal.h"
#include "tga_format.h"
#include "tgakernel.h"

namespace {

using namespace tgakit;
using Bytes = std::vector<uint8_t>;

const int32_t kSaveDepths[] = {8, 16, 24, 32};
const int kRgbaBytes = 4;
const uint8_t kOpaque = 0xFF;
const int kAlphaBitFrom = 128;  // 16 bits: alpha of 128 or more sets the attribute bit

// One save's conversion state, handed to the callbacks as conversionArg1.
struct SaveJob {
    const TgaKitPicture *picture = nullptr;
    const TgaKitSaveOptions *options = nullptr;
    TgaKitSaveResult *result = nullptr;
    size_t sourcePixelBytes = 0;
    BitmapDesc converted = {};
    Bytes rowBuffer;
    Bytes sourceRow;   // a row from the row source
    Bytes rgbaRow;     // a source row as R, G, B, A
    Bytes colorTable;  // the module's table: a few bytes it skips, then entries of blue, green, red, 0
    Bytes indices;     // 8 bits: one colour index per pixel, top row first
    // RGB at 24 bits and RGBA at 32: the load's converter of such stored
    // rows, whose swap of red and blue is its own inverse (0: not tried, 1
    // ready, -1 not this pair).
    int32_t swapState = 0;
    TgaRowConverter swap = {};
    // A picture of 8 MiB or more in memory: its rows converted ahead on a
    // thread beside the module's (null: each row when the module asks).
    RowsAhead *ahead = nullptr;
};

void setText(char *to, size_t size, const std::string &text) { snprintf(to, size, "%s", text.c_str()); }

void fail(SaveJob &job, const std::string &text) { setText(job.result->message, sizeof job.result->message, text); }

bool formatKnown(int32_t format) {
    return format == TGAKIT_FORMAT_GRAY || format == TGAKIT_FORMAT_GRAY_ALPHA || format == TGAKIT_FORMAT_RGB ||
           format == TGAKIT_FORMAT_RGBA || format == TGAKIT_FORMAT_INDEX;
}

bool paletteHasAlpha(const TgaKitPicture &picture) {
    for (int32_t i = 0; i < picture.paletteColors; ++i)
        if (picture.palette[size_t(i) * kRgbaBytes + 3] != kOpaque) return true;
    return false;
}

// Whether the saved picture carries alpha the file's depth can hold.
bool pictureHasAlpha(const TgaKitPicture &picture) {
    if (picture.format == TGAKIT_FORMAT_INDEX) return paletteHasAlpha(picture);
    return picture.format == TGAKIT_FORMAT_GRAY_ALPHA || picture.format == TGAKIT_FORMAT_RGBA;
}

// Row `row` of the source, from the buffer or the row source; null with the
// source's code in code when it failed.
const uint8_t *sourceRowAt(SaveJob &job, int32_t row, int32_t &code) {
    const TgaKitPicture &picture = *job.picture;
    if (picture.pixels != nullptr) {
        int64_t stride = picture.stride != 0 ? picture.stride : int64_t(picture.width) * int64_t(job.sourcePixelBytes);
        return picture.pixels + int64_t(row) * stride;
    }
    code = picture.rowSource(picture.rowContext, row, job.sourceRow.data());
    return code == TGAKIT_OK ? job.sourceRow.data() : nullptr;
}

// A source row as R, G, B, A.
void toRgba(const TgaKitPicture &picture, const uint8_t *from, uint8_t *rgba) {
    for (size_t x = 0; x < size_t(picture.width); ++x, rgba += kRgbaBytes) {
        switch (picture.format) {
        case TGAKIT_FORMAT_GRAY: rgba[0] = rgba[1] = rgba[2] = from[x], rgba[3] = kOpaque; break;
        case TGAKIT_FORMAT_GRAY_ALPHA: rgba[0] = rgba[1] = rgba[2] = from[2 * x], rgba[3] = from[2 * x + 1]; break;
        case TGAKIT_FORMAT_RGB:
            rgba[0] = from[3 * x], rgba[1] = from[3 * x + 1], rgba[2] = from[3 * x + 2], rgba[3] = kOpaque;
            break;
        case TGAKIT_FORMAT_INDEX: {
            int32_t index = from[x] < picture.paletteColors ? from[x] : 0;
            memcpy(rgba, picture.palette + size_t(index) * kRgbaBytes, kRgbaBytes);
            break;
        }
        default: memcpy(rgba, from + x * kRgbaBytes, kRgbaBytes); break;
        }
    }
}

void setTableEntry(Bytes &table, int index, const uint8_t *rgb) {
    uint8_t *entry = &table[TGA_COLOR_TABLE_HEADER_BYTES + size_t(index) * TGA_COLOR_TABLE_ENTRY_BYTES];
    entry[0] = rgb[2], entry[1] = rgb[1], entry[2] = rgb[0], entry[3] = 0;
}

// How many different colours (red, green, blue) an R, G, B, A picture holds.
int32_t distinctColors(const Bytes &rgba) {
    std::vector<uint64_t> seen(size_t(1) << 18, 0);  // one bit per 24-bit colour
    int32_t count = 0;
    for (size_t i = 0; i < rgba.size(); i += kRgbaBytes) {
        uint32_t key = uint32_t(rgba[i]) << 16 | uint32_t(rgba[i + 1]) << 8 | rgba[i + 2];
        uint64_t bit = uint64_t(1) << (key & 63);
        if ((seen[key >> 6] & bit) == 0) ++count;
        seen[key >> 6] |= bit;
    }
    return count;
}

// More than 256 colours at 8 bits: the host's quantizer chooses, from the
// whole picture made opaque (the colour map holds no alpha).
int32_t quantize(SaveJob &job) {
    const TgaKitPicture &picture = *job.picture;
    if (job.options == nullptr || job.options->quantizer == nullptr) {
        fail(job, "the picture has more than 256 colours; save it at 16, 24 or 32 bits (or quantize it first)");
        return RESULT_FAIL;
    }
    size_t rowBytes = size_t(picture.width) * kRgbaBytes;
    Bytes opaque(rowBytes * size_t(picture.height));
    for (int32_t row = 0; row < picture.height; ++row) {
        int32_t code = TGAKIT_OK;
        const uint8_t *from = sourceRowAt(job, row, code);
        if (from == nullptr) return code;
        uint8_t *rgba = &opaque[size_t(row) * rowBytes];
        toRgba(picture, from, rgba);
        for (size_t x = 3; x < rowBytes; x += kRgbaBytes) rgba[x] = kOpaque;
    }
    uint8_t palette[TGA_COLOR_TABLE_ENTRIES * kRgbaBytes] = {};
    int32_t colors = 0;
    int32_t code = job.options->quantizer(job.options->quantizerContext, picture.width, picture.height, opaque.data(),
                                          job.indices.data(), palette, &colors);
    if (code != TGAKIT_OK) {
        fail(job, "the picture's colours could not be quantized");
        return code;
    }
    if (colors < 1 || colors > TGA_COLOR_TABLE_ENTRIES) {
        fail(job, "the quantizer chose " + std::to_string(colors) + " colours");
        return RESULT_FAIL;
    }
    job.colorTable.assign(TGA_COLOR_TABLE_BYTES, 0);  // no exact colour of the first attempt stays
    for (int32_t i = 0; i < colors; ++i) setTableEntry(job.colorTable, i, palette + size_t(i) * kRgbaBytes);
    job.converted.colors = colors;
    job.result->quantized = 1;
    job.result->distinctColors = distinctColors(opaque);
    return TGAKIT_OK;
}

// A colour table and an index per pixel for 8 bits: a gray ramp for gray
// pictures, the palette for indexed ones, the exact colours when there are
// at most 256, else the quantizer's.
int32_t prepareIndices(SaveJob &job) {
    const TgaKitPicture &picture = *job.picture;
    size_t width = size_t(picture.width);
    job.indices.assign(width * size_t(picture.height), 0);
    if (picture.format == TGAKIT_FORMAT_GRAY || picture.format == TGAKIT_FORMAT_GRAY_ALPHA ||
        picture.format == TGAKIT_FORMAT_INDEX) {
        bool gray = picture.format != TGAKIT_FORMAT_INDEX;
        for (int32_t i = 0; i < (gray ? TGA_COLOR_TABLE_ENTRIES : picture.paletteColors); ++i) {
            uint8_t ramp[3] = {uint8_t(i), uint8_t(i), uint8_t(i)};
            setTableEntry(job.colorTable, i, gray ? ramp : picture.palette + size_t(i) * kRgbaBytes);
        }
        for (int32_t row = 0; row < picture.height; ++row) {
            int32_t code = TGAKIT_OK;
            const uint8_t *from = sourceRowAt(job, row, code);
            if (from == nullptr) return code;
            size_t step = picture.format == TGAKIT_FORMAT_GRAY_ALPHA ? 2 : 1;
            for (size_t x = 0; x < width; ++x) job.indices[size_t(row) * width + x] = from[x * step];
        }
        job.converted.colors = gray ? TGA_COLOR_TABLE_ENTRIES : picture.paletteColors;
        return TGAKIT_OK;
    }

    std::unordered_map<uint32_t, uint8_t> exact;
    for (int32_t row = 0; row < picture.height; ++row) {
        int32_t code = TGAKIT_OK;
        const uint8_t *from = sourceRowAt(job, row, code);
        if (from == nullptr) return code;
        toRgba(picture, from, job.rgbaRow.data());
        for (size_t x = 0; x < width; ++x) {
            const uint8_t *rgba = &job.rgbaRow[x * kRgbaBytes];
            uint32_t key = uint32_t(rgba[0]) << 16 | uint32_t(rgba[1]) << 8 | rgba[2];
            auto found = exact.find(key);
            if (found == exact.end()) {
                if (exact.size() == size_t(TGA_COLOR_TABLE_ENTRIES)) return quantize(job);
                uint8_t index = uint8_t(exact.size());
                setTableEntry(job.colorTable, index, rgba);
                found = exact.emplace(key, index).first;
            }
            job.indices[size_t(row) * width + x] = found->second;
        }
    }
    job.converted.colors = int32_t(exact.size());
    return TGAKIT_OK;
}

// The nearest 5-bit level of an 8-bit channel: the inverse of widening by
// v x 255 / 31, a value midway between two levels going to the upper one.
unsigned fiveBits(uint8_t value) { return (value * 31u + 127) / 255; }

// The common saves, RGB at 24 bits and RGBA at 32 (straight alpha), take
// one pass: the load's conversion of such stored rows, whose swap of red and
// blue into the stored order is its own inverse (SIMD where the processor
// has it), without the R, G, B, A row between. Prepared once, before any row.
void prepareSwap(SaveJob &job, int32_t bits) {
    job.swapState = -1;
    int32_t format = job.picture->format;
    if ((format == TGAKIT_FORMAT_RGB && bits == 24) || (format == TGAKIT_FORMAT_RGBA && bits == 32)) {
        // A top-left true-colour header of the picture's row, 8 alpha bits at 32.
        uint8_t header[TGA_HEADER_BYTES] = {};
        header[TGA_OFFSET_IMAGE_TYPE] = TGA_TYPE_TRUECOLOR;
        tgaPut16(header, TGA_OFFSET_WIDTH, uint32_t(job.picture->width));
        tgaPut16(header, TGA_OFFSET_HEIGHT, 1);
        header[TGA_OFFSET_PIXEL_DEPTH] = uint8_t(bits);
        header[TGA_OFFSET_DESCRIPTOR] = uint8_t(TGA_DESCRIPTOR_TOP_DOWN | (bits == 32 ? 8 : 0));
        TgaHeaderView view;
        int32_t alpha = bits == 32 ? TGAKIT_ALPHA_STRAIGHT : TGAKIT_ALPHA_NONE;
        if (tgaKitParseHeader(header, TGA_HEADER_BYTES, &view) == TGAKIT_OK &&
            tgaKitPrepareConverter(&job.swap, &view, format, alpha, nullptr, 0, -1) == TGAKIT_OK &&
            job.swap.mirror == 0)
            job.swapState = 1;
    }
}

// A source row in the stored layout of 16, 24 or 32 bits; rgba is a row of
// R, G, B, A of the caller's. Reads nothing of the job but what
// beginConversion settled, so that it runs on the thread ahead as well.
void storeRow(const SaveJob &job, int32_t bits, const uint8_t *from, uint8_t *rowBuffer, uint8_t *rgbaRow) {
    if (job.swapState == 1) {
        tgaKitConvertRow(&job.swap, from, rowBuffer);
        return;
    }
    const TgaKitPicture &picture = *job.picture;
    size_t width = size_t(picture.width);
    toRgba(picture, from, rgbaRow);
    const uint8_t *rgba = rgbaRow;
    for (size_t x = 0; x < width; ++x, rgba += kRgbaBytes) {
        if (bits == 16) {
            unsigned value = fiveBits(rgba[0]) << TGA_16_RED_SHIFT | fiveBits(rgba[1]) << TGA_16_GREEN_SHIFT |
                             fiveBits(rgba[2]) | (rgba[3] >= kAlphaBitFrom ? unsigned(TGA_16_ALPHA_BIT) : 0u);
            tgaPut16(rowBuffer, int(2 * x), value);
        } else {
            // Stored order: blue, green, red (and alpha).
            uint8_t *to = rowBuffer + x * size_t(bits / 8);
            to[0] = rgba[2], to[1] = rgba[1], to[2] = rgba[0];
            if (bits == 32) to[3] = rgba[3];
        }
    }
}

// The thread ahead's row: from the picture in memory.
void produceRow(void *context, int32_t row, uint8_t *out, uint8_t *scratch) {
    const SaveJob &job = *static_cast<const SaveJob *>(context);
    const TgaKitPicture &picture = *job.picture;
    int64_t stride = picture.stride != 0 ? picture.stride : int64_t(picture.width) * int64_t(job.sourcePixelBytes);
    storeRow(job, job.converted.bitsPerPixel, picture.pixels + int64_t(row) * stride, out, scratch);
}

// A save's rows go to a thread ahead from this many bytes of stored rows.
const int64_t kRowsAheadBytes = int64_t(8) << 20;

// Starts the thread ahead for a picture in memory (a row source is asked on
// the caller's thread alone) of kRowsAheadBytes or more, where the kit may
// use a second thread. The module asks for the bottom row first.
void startAhead(SaveJob &job, int32_t bits) {
    const TgaKitPicture &picture = *job.picture;
    size_t rowBytes = size_t(picture.width) * size_t(tgaBytesPerPixel(bits));
    if (picture.pixels == nullptr || bits == 8 || int64_t(rowBytes) * picture.height < kRowsAheadBytes) return;
    if (threadsToUse() < 2) return;
    job.ahead = startRowsAhead(picture.height - 1, -1, picture.height, rowBytes, size_t(picture.width) * kRgbaBytes,
                               produceRow, &job);
}

int32_t TGA_CALL beginConversion(BitmapDesc * /*bitmap*/, BitmapDesc **convertedBitmap, int32_t bitsPerPixel,
                                 int32_t * /*conversionFlags*/, uint8_t **rowBuffer, int32_t /*one*/,
                                 TgaHostWord conversionArg1, TgaHostWord /*conversionArg2*/, uint8_t **colorTable) {
    SaveJob &job = *reinterpret_cast<SaveJob *>(conversionArg1);
    try {
        const TgaKitPicture &picture = *job.picture;
        job.converted.width = picture.width;
        job.converted.height = picture.height;
        job.converted.bitsPerPixel = bitsPerPixel;
        job.converted.colors = 0;
        job.converted.palette = nullptr;
        job.converted.orientation = ORIENT_TOP_DOWN;
        job.converted.colorOrder = bitsPerPixel == 8 ? COLORORDER_INDEXED : COLORORDER_STORED;
        job.rowBuffer.assign(size_t(picture.width) * size_t(tgaBytesPerPixel(bitsPerPixel)) + 4, 0);
        job.sourceRow.assign(size_t(picture.width) * job.sourcePixelBytes, 0);
        job.rgbaRow.assign(size_t(picture.width) * kRgbaBytes, 0);
        job.colorTable.assign(TGA_COLOR_TABLE_BYTES, 0);
        if (bitsPerPixel == 8) {
            int32_t prepared = prepareIndices(job);
            if (prepared != TGAKIT_OK) return prepared;
        } else {
            prepareSwap(job, bitsPerPixel);
            startAhead(job, bitsPerPixel);
        }
    } catch (const std::bad_alloc &) {
        fail(job, tgaKitResultText(RESULT_NO_MEMORY));
        return RESULT_NO_MEMORY;
    }
    *convertedBitmap = &job.converted;
    *rowBuffer = job.rowBuffer.data();
    *colorTable = job.colorTable.data();
    return TGAKIT_OK;
}

// row counts the picture's rows from the top (the source bitmap is top-down).
int32_t TGA_CALL getConvertedRow(BitmapDesc * /*bitmap*/, BitmapDesc *convertedBitmap, uint8_t *rowBuffer, int32_t row,
                                 int32_t /*one*/, int32_t /*conversionFlags*/, TgaHostWord conversionArg1,
                                 TgaHostWord /*conversionArg2*/, uint8_t * /*colorTable*/) {
    SaveJob &job = *reinterpret_cast<SaveJob *>(conversionArg1);
    const TgaKitPicture &picture = *job.picture;
    if (row < 0 || row >= picture.height) return RESULT_FAIL;
    size_t width = size_t(picture.width);
    int32_t bits = convertedBitmap->bitsPerPixel;
    if (bits == 8) {
        memcpy(rowBuffer, &job.indices[size_t(row) * width], width);
        return TGAKIT_OK;
    }
    if (job.ahead != nullptr) {
        const uint8_t *ready = takeRowAhead(job.ahead, row);
        if (ready != nullptr) {
            memcpy(rowBuffer, ready, width * size_t(tgaBytesPerPixel(bits)));
            return TGAKIT_OK;
        }
        // A row out of the order asked for: each row from here on is converted here.
        finishRowsAhead(job.ahead);
        job.ahead = nullptr;
    }
    int32_t code = TGAKIT_OK;
    const uint8_t *from = sourceRowAt(job, row, code);
    if (from == nullptr) return code;
    storeRow(job, bits, from, rowBuffer, job.rgbaRow.data());
    return TGAKIT_OK;
}

int32_t TGA_CALL endConversion(BitmapDesc * /*bitmap*/, BitmapDesc **convertedBitmap, int32_t * /*conversionFlags*/,
                               uint8_t **rowBuffer, uint8_t **colorTable) {
    // The buffers belong to the save's job and go with it; the module's
    // variables are cleared so that nothing points into them afterwards.
    if (convertedBitmap != nullptr) *convertedBitmap = nullptr;
    if (rowBuffer != nullptr) *rowBuffer = nullptr;
    if (colorTable != nullptr) *colorTable = nullptr;
    return TGAKIT_OK;
}

// Reads count bytes at offset of a descriptor; false unless all came.
bool readAt(int descriptor, int64_t offset, uint8_t *bytes, size_t count) {
#ifdef _WIN32
    if (_lseeki64(descriptor, offset, SEEK_SET) != offset) return false;
    return _read(descriptor, bytes, unsigned(count)) == int(count);
#else
    return pread(descriptor, bytes, count, off_t(offset)) == ssize_t(count);
#endif
}

int64_t sizeOf(int descriptor) {
    struct stat status;
    if (fstat(descriptor, &status) != 0) return -1;
    return (status.st_mode & S_IFMT) == S_IFREG ? int64_t(status.st_size) : -1;
}

bool writeAt(int descriptor, int64_t offset, const uint8_t *bytes, size_t count) {
    return tgakit::outputCalls().writeAt(descriptor, bytes, count, offset) == int64_t(count);
}

// What fltSave leaves to its host, through the output's descriptor: the size
// the header asks for, the alpha bits in the descriptor, the extension area.
int32_t finishFile(SaveJob &job, const TgaKitOutput &output, bool withAlpha) {
    TgaKitSaveResult &result = *job.result;
    const std::string failed = tgaKitResultText(RESULT_WRITE_FAILED);
    uint8_t bytes[TGA_HEADER_BYTES];
    TgaHeader header = {};
    int64_t size = sizeOf(output.descriptor);
    bool regular = size >= 0;
    if (regular && readAt(output.descriptor, 0, bytes, sizeof bytes)) tgaParseHeader(bytes, &header);
    int64_t expected = tgaPixelDataOffset(&header) + tgaFewestDataBytes(&header);
    if (regular && (header.width != job.picture->width || header.height != job.picture->height ||
                    header.pixelDepth != result.bitsPerPixel || size != expected)) {
        fail(job, failed + ": " + std::to_string(size) + " of " + std::to_string(expected) + " bytes on disk");
        return RESULT_WRITE_FAILED;
    }
    if (withAlpha) {
        header.pixelDepth = uint8_t(result.bitsPerPixel);
        header.imageType = TGA_TYPE_TRUECOLOR;
        result.alphaBits = tgaAlphaBitsTheDepthHolds(&header);
        uint8_t descriptor = uint8_t((header.descriptor & ~TGA_DESCRIPTOR_ATTRIBUTE_BITS) | result.alphaBits);
        if (!writeAt(output.descriptor, TGA_OFFSET_DESCRIPTOR, &descriptor, 1)) {
            fail(job, failed + ": the alpha bits could not be declared");
            return RESULT_WRITE_FAILED;
        }
    }
    result.fileSize = expected;
    if (job.options != nullptr && job.options->extension != nullptr) {
        if (expected > int64_t(UINT32_MAX)) {
            fail(job, "the extension area could not be written: " + std::string(tgaKitResultText(RESULT_BAD_FORMAT)));
            return RESULT_BAD_FORMAT;
        }
        TgaExtension extension = *job.options->extension;
        extension.attributesType = withAlpha ? TGA_ATTRIBUTES_ALPHA : TGA_ATTRIBUTES_NONE;
        uint8_t area[TGA_EXTENSION_BYTES + TGA_FOOTER_BYTES];
        tgakit::packExtension(&extension, uint32_t(expected), area);
        if (!writeAt(output.descriptor, expected, area, sizeof area)) {
            fail(job, "the extension area could not be written: " + failed);
            return RESULT_WRITE_FAILED;
        }
        result.fileSize += int64_t(sizeof area);
    }
    return TGAKIT_OK;
}

}  // namespace

extern "C" TGAKIT_API int32_t tgaKitDefaultSaveDepth(int32_t format) {
    switch (format) {
    case TGAKIT_FORMAT_GRAY_ALPHA:
    case TGAKIT_FORMAT_RGBA: return 32;
    case TGAKIT_FORMAT_GRAY:
    case TGAKIT_FORMAT_INDEX: return 8;
    default: return 24;
    }
}

extern "C" TGAKIT_API int32_t tgaKitSaveFits(int32_t width, int32_t height, int32_t bitsPerPixel,
                                             TgaKitSaveResult *result) {
    TgaKitSaveResult ignored;
    TgaKitSaveResult &out = result != nullptr ? *result : ignored;
    out.tooWide = 0;
    out.message[0] = '\0';
    out.widthLimit = TGA_MAX_WIDTH(bitsPerPixel);
    out.fittingDepths = 0;
    for (int i = 0; i < 4; ++i)
        if (width <= TGA_MAX_WIDTH(kSaveDepths[i])) out.fittingDepths |= 1 << i;
    if (out.widthLimit == 0) {
        setText(out.message, sizeof out.message, tgaKitResultText(RESULT_BAD_BPP));
        return RESULT_BAD_BPP;
    }
    if (width < 0 || height < 0 || width > UINT16_MAX || height > UINT16_MAX) {
        out.tooWide = 1;
        setText(out.message, sizeof out.message,
                "a TGA file holds at most " + std::to_string(UINT16_MAX) + " x " + std::to_string(UINT16_MAX) +
                    " pixels; the picture is " + std::to_string(width) + " x " + std::to_string(height));
        return RESULT_FAIL;
    }
    if (width > out.widthLimit) {
        out.tooWide = 1;
        setText(out.message, sizeof out.message,
                "width " + std::to_string(width) + " is above the module's limit of " + std::to_string(out.widthLimit) +
                    " pixels at " + std::to_string(bitsPerPixel) + " bits per pixel");
        return RESULT_FAIL;
    }
    return TGAKIT_OK;
}

extern "C" TGAKIT_API int32_t tgaKitSave(const TgaModule *module, const TgaKitPicture *picture,
                                         const TgaKitSaveOptions *options, TgaKitOutput *output,
                                         TgaKitSaveResult *result) {
    TgaKitSaveResult ignored;
    TgaKitSaveResult &out = result != nullptr ? *result : ignored;
    memset(&out, 0, sizeof out);
    if (picture == nullptr || !formatKnown(picture->format) ||
        (picture->pixels == nullptr && picture->rowSource == nullptr) ||
        (picture->format == TGAKIT_FORMAT_INDEX && (picture->palette == nullptr || picture->paletteColors < 1 ||
                                                    picture->paletteColors > TGA_COLOR_TABLE_ENTRIES))) {
        setText(out.message, sizeof out.message, "the picture's record cannot be saved");
        return RESULT_BAD_FORMAT;
    }
    if (module == nullptr || module->save == nullptr || output == nullptr || !output->active) {
        setText(out.message, sizeof out.message, tgaKitResultText(RESULT_CREATE_FAILED));
        return RESULT_CREATE_FAILED;
    }
    int32_t bits = options != nullptr && options->bitsPerPixel != 0 ? options->bitsPerPixel
                                                                    : tgaKitDefaultSaveDepth(picture->format);
    int32_t fits = tgaKitSaveFits(picture->width, picture->height, bits, &out);
    if (fits != TGAKIT_OK) return fits;
    out.bitsPerPixel = bits;

    SaveJob job;
    job.picture = picture;
    job.options = options;
    job.result = &out;
    job.sourcePixelBytes = size_t(tgaKitFormatBytes(picture->format));
    BitmapDesc source = {};
    source.width = picture->width;
    source.height = picture->height;
    source.bitsPerPixel = int32_t(job.sourcePixelBytes * 8);
    source.orientation = ORIENT_TOP_DOWN;
    source.colorOrder = COLORORDER_STORED;

    // The header, an 8-bit file's colour map of 256 entries, the rows.
    int64_t rowBytes = int64_t(picture->width) * tgaBytesPerPixel(bits);
    reserveOutputBytes(output, TGA_HEADER_BYTES + (bits == 8 ? 256 * 3 : 0) + rowBytes * picture->height);

    SaveRequest request = {};
    request.fileName = output->path;
    request.bitmap = &source;
    request.bitsPerPixel = bits;
    request.conversionArg1 = reinterpret_cast<TgaHostWord>(&job);
    request.beginConversion = beginConversion;
    request.endConversion = endConversion;
    request.getConvertedRow = getConvertedRow;
    // The module writes each row with a write of its own; gathered, its rows
    // reach the system in writes of about 1 MiB. The module does not look at
    // kernelClose's result, so a failure of the last gathered write is asked
    // for here; the size check in finishFile stays.
    int32_t wasGathering = kernelGatherWrites(1);
    kernelTakeGatherFailure();  // none of an earlier caller's
    int32_t code = module->save(&request);
    finishRowsAhead(job.ahead);
    job.ahead = nullptr;
    int gatherFailure = kernelTakeGatherFailure();
    kernelGatherWrites(wasGathering);
    if (gatherFailure != 0 && (code == RESULT_OK || code == RESULT_WRITE_FAILED)) {
        fail(job, std::string(tgaKitResultText(RESULT_WRITE_FAILED)) + ": " + strerror(gatherFailure));
        code = RESULT_WRITE_FAILED;
    }
    if (code == RESULT_OK) {
        bool withAlpha = (bits == 16 || bits == 32) && pictureHasAlpha(*picture);
        code = finishFile(job, *output, withAlpha);
    } else if (out.message[0] == '\0') {
        setText(out.message, sizeof out.message, tgaKitResultText(code));
    }
    if (code == RESULT_OK) {
        out.colors = job.converted.colors;
        return TGAKIT_OK;
    }
    return code;
}
