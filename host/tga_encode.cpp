// SPDX-License-Identifier: MIT
// Saving pictures as TGA files through fltSave. The host converts: its three
// callbacks hand the module each row at the depth asked for.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <unordered_map>

#ifdef TGAHOST_HAVE_IMAGEQUANT
#  include <libimagequant.h>
#endif

#include "error_text.h"
#include "tga_convert.h"
#include "tgakernel.h"

namespace tgahost {
namespace {

using Bytes = std::vector<uint8_t>;

// The module's widest row per depth (tgafilter.h): a wider file would be
// written, then refused on reading.
const int kSaveDepths[] = {8, 16, 24, 32};
// The header's 16-bit width and height fields.
const int kTgaMaxSide = 65535;

}  // namespace

std::string saveSizeRefusal(const Picture &picture, int bitsPerPixel) {
    if (picture.width > kTgaMaxSide || picture.height > kTgaMaxSide) {
        return "a TGA file holds at most " + std::to_string(kTgaMaxSide) + " x " + std::to_string(kTgaMaxSide) +
               " pixels; the picture is " + std::to_string(picture.width) + " x " + std::to_string(picture.height);
    }
    int limit = TGA_MAX_WIDTH(bitsPerPixel);
    if (limit == 0 || picture.width <= limit) return std::string();
    std::string fitting;
    for (int depth : kSaveDepths) {
        if (picture.width <= TGA_MAX_WIDTH(depth)) fitting += (fitting.empty() ? "" : ", ") + std::to_string(depth);
    }
    return "width " + std::to_string(picture.width) + " is above the module's limit of " + std::to_string(limit) +
           " pixels at " + std::to_string(bitsPerPixel) + " bits per pixel" +
           (fitting.empty() ? std::string() : "; --bpp " + fitting + " would hold it");
}

namespace {

// One save's conversion state, handed to the callbacks as conversionArg1.
struct SaveJob {
    const Picture *picture = nullptr;
    BitmapDesc converted = {};
    Bytes rowBuffer;
    Bytes colorTable;       // 8 bytes, then 256 entries of blue, green, red, 0
    Bytes indices;          // 8 bits: one colour index per pixel, top row first
    int rowsRequested = 0;  // getConvertedRow calls: the file exists once there was one
    std::string failure;    // why the conversion refused, in words, when it did
    std::string note;       // what the conversion changed without failing (quantization)
};

void rgbaAt(const Picture &picture, size_t pixel, uint8_t rgba[4]) {
    const uint8_t *from = &picture.samples[pixel * size_t(picture.channels)];
    switch (picture.channels) {
    case 1: rgba[0] = rgba[1] = rgba[2] = from[0], rgba[3] = 255; break;
    case 2: rgba[0] = rgba[1] = rgba[2] = from[0], rgba[3] = from[1]; break;
    case 3: rgba[0] = from[0], rgba[1] = from[1], rgba[2] = from[2], rgba[3] = 255; break;
    default: memcpy(rgba, from, 4); break;
    }
}

void setTableEntry(Bytes &table, int index, uint8_t red, uint8_t green, uint8_t blue) {
    uint8_t *entry = &table[TGA_COLOR_TABLE_HEADER_BYTES + size_t(index) * TGA_COLOR_TABLE_ENTRY_BYTES];
    entry[0] = blue, entry[1] = green, entry[2] = red, entry[3] = 0;
}

#ifdef TGAHOST_HAVE_IMAGEQUANT
// How many different colours (red, green, blue) the picture holds.
size_t distinctColors(const Picture &picture) {
    std::vector<uint64_t> seen(size_t(1) << 18, 0);  // one bit per 24-bit colour
    size_t pixels = size_t(picture.width) * size_t(picture.height), count = 0;
    for (size_t i = 0; i < pixels; ++i) {
        uint8_t rgba[4];
        rgbaAt(picture, i, rgba);
        uint32_t key = uint32_t(rgba[0]) << 16 | uint32_t(rgba[1]) << 8 | rgba[2];
        uint64_t bit = uint64_t(1) << (key & 63);
        if ((seen[key >> 6] & bit) == 0) ++count;
        seen[key >> 6] |= bit;
    }
    return count;
}
#endif

// A colour table and an index per pixel for 8 bits: a gray ramp for gray
// pictures, the exact colours when there are at most 256, else libimagequant
// (without it, such pictures are refused). The colour map holds no alpha, so
// alpha is dropped here.
int32_t prepareIndices(SaveJob &job) {
    const Picture &picture = *job.picture;
    size_t pixels = size_t(picture.width) * size_t(picture.height);
    job.indices.resize(pixels);
    if (picture.gray()) {
        for (int i = 0; i < 256; ++i) setTableEntry(job.colorTable, i, uint8_t(i), uint8_t(i), uint8_t(i));
        for (size_t i = 0; i < pixels; ++i) job.indices[i] = picture.samples[i * size_t(picture.channels)];
        job.converted.colors = 256;
        return 1;
    }

    std::unordered_map<uint32_t, uint8_t> exact;
    bool fits = true;
    for (size_t i = 0; i < pixels; ++i) {
        uint8_t rgba[4];
        rgbaAt(picture, i, rgba);
        uint32_t key = uint32_t(rgba[0]) << 16 | uint32_t(rgba[1]) << 8 | rgba[2];
        auto found = exact.find(key);
        if (found == exact.end()) {
            if (exact.size() == 256) {
                fits = false;
                break;
            }
            uint8_t index = uint8_t(exact.size());
            setTableEntry(job.colorTable, index, rgba[0], rgba[1], rgba[2]);
            found = exact.emplace(key, index).first;
        }
        job.indices[i] = found->second;
    }
    if (fits) {
        job.converted.colors = int32_t(exact.size());
        return 1;
    }

#ifdef TGAHOST_HAVE_IMAGEQUANT
    Bytes opaque(pixels * 4);
    for (size_t i = 0; i < pixels; ++i) {
        rgbaAt(picture, i, &opaque[i * 4]);
        opaque[i * 4 + 3] = 255;
    }
    int32_t result = RESULT_NO_MEMORY;
    liq_attr *attributes = liq_attr_create();
    liq_image *image = attributes != nullptr
                           ? liq_image_create_rgba(attributes, opaque.data(), picture.width, picture.height, 0)
                           : nullptr;
    liq_result *quantized = nullptr;
    if (image != nullptr && liq_image_quantize(image, attributes, &quantized) == LIQ_OK) {
        liq_set_dithering_level(quantized, 1.0f);
        if (liq_write_remapped_image(quantized, image, job.indices.data(), job.indices.size()) == LIQ_OK) {
            const liq_palette *palette = liq_get_palette(quantized);
            for (unsigned i = 0; i < palette->count; ++i) {
                setTableEntry(job.colorTable, int(i), palette->entries[i].r, palette->entries[i].g,
                              palette->entries[i].b);
            }
            job.converted.colors = int32_t(palette->count);
            job.note = "the picture has " + std::to_string(distinctColors(picture)) +
                       " colours; 8 bits per pixel hold 256, so it was quantized to " + std::to_string(palette->count) +
                       " (dithered); save at 16, 24 or 32 bits to keep them all";
            result = 1;
        }
    }
    if (quantized != nullptr) liq_result_destroy(quantized);
    if (image != nullptr) liq_image_destroy(image);
    if (attributes != nullptr) liq_attr_destroy(attributes);
    return result;
#else
    job.failure =
        "the picture has more than 256 colours, and colour quantization (libimagequant) is not "
        "built into this tgahost; save it at 16, 24 or 32 bits";
    return RESULT_FAIL;
#endif
}

int32_t TGA_CALL beginConversion(BitmapDesc * /*bitmap*/, BitmapDesc **convertedBitmap, int32_t bitsPerPixel,
                                 int32_t * /*conversionFlags*/, uint8_t **rowBuffer, int32_t /*one*/,
                                 TgaHostWord conversionArg1, TgaHostWord /*conversionArg2*/, uint8_t **colorTable) {
    SaveJob &job = *reinterpret_cast<SaveJob *>(conversionArg1);
    try {
        const Picture &picture = *job.picture;
        job.converted.width = picture.width;
        job.converted.height = picture.height;
        job.converted.bitsPerPixel = bitsPerPixel;
        job.converted.colors = 0;
        job.converted.palette = nullptr;
        job.converted.orientation = ORIENT_TOP_DOWN;
        job.converted.colorOrder = bitsPerPixel == 8 ? COLORORDER_INDEXED : COLORORDER_STORED;
        job.rowBuffer.assign(size_t(picture.width) * size_t(bitsPerPixel) / 8 + 4, 0);
        job.colorTable.assign(TGA_COLOR_TABLE_BYTES, 0);
        if (bitsPerPixel == 8) {
            int32_t prepared = prepareIndices(job);
            if (prepared != 1) return prepared;
        }
    } catch (...) {
        return RESULT_NO_MEMORY;
    }
    *convertedBitmap = &job.converted;
    *rowBuffer = job.rowBuffer.data();
    *colorTable = job.colorTable.data();
    return 1;
}

// row counts the source bitmap's rows, which tgahost keeps top row first.
int32_t TGA_CALL getConvertedRow(BitmapDesc * /*bitmap*/, BitmapDesc *convertedBitmap, uint8_t *rowBuffer, int32_t row,
                                 int32_t /*one*/, int32_t /*conversionFlags*/, TgaHostWord conversionArg1,
                                 TgaHostWord /*conversionArg2*/, uint8_t * /*colorTable*/) {
    SaveJob &job = *reinterpret_cast<SaveJob *>(conversionArg1);
    ++job.rowsRequested;
    const Picture &picture = *job.picture;
    if (row < 0 || row >= picture.height) return RESULT_FAIL;
    size_t first = size_t(row) * size_t(picture.width);
    for (size_t x = 0; x < size_t(picture.width); ++x) {
        size_t pixel = first + x;
        uint8_t rgba[4];
        switch (convertedBitmap->bitsPerPixel) {
        case 8: rowBuffer[x] = job.indices[pixel]; break;
        case 16: {
            rgbaAt(picture, pixel, rgba);
            // Nearest 5-bit level, the inverse of widening by v x 255 / 31.
            unsigned red = (rgba[0] * 31u + 127) / 255, green = (rgba[1] * 31u + 127) / 255,
                     blue = (rgba[2] * 31u + 127) / 255;
            unsigned value = red << 10 | green << 5 | blue | (rgba[3] >= 128 ? 0x8000u : 0u);
            rowBuffer[2 * x] = uint8_t(value), rowBuffer[2 * x + 1] = uint8_t(value >> 8);
            break;
        }
        case 24:
            rgbaAt(picture, pixel, rgba);
            rowBuffer[3 * x] = rgba[2], rowBuffer[3 * x + 1] = rgba[1], rowBuffer[3 * x + 2] = rgba[0];
            break;
        default:
            rgbaAt(picture, pixel, rgba);
            rowBuffer[4 * x] = rgba[2], rowBuffer[4 * x + 1] = rgba[1], rowBuffer[4 * x + 2] = rgba[0];
            rowBuffer[4 * x + 3] = rgba[3];
            break;
        }
    }
    return 1;
}

int32_t TGA_CALL endConversion(BitmapDesc * /*bitmap*/, BitmapDesc **convertedBitmap, int32_t * /*conversionFlags*/,
                               uint8_t **rowBuffer, uint8_t **colorTable) {
    // The buffers belong to the save's job and go with it; the module's
    // variables are cleared so that nothing points into them afterwards.
    if (convertedBitmap != nullptr) *convertedBitmap = nullptr;
    if (rowBuffer != nullptr) *rowBuffer = nullptr;
    if (colorTable != nullptr) *colorTable = nullptr;
    return 1;
}

// Size of a file on disk, or -1.
long long fileSize(const std::string &fileName) {
    FILE *in = fopen(fileName.c_str(), "rb");
    if (in == nullptr) return -1;
    long long size = -1;
    if (fseek(in, 0, SEEK_END) == 0) size = ftell(in);
    fclose(in);
    return size;
}

// The module writes descriptor 0 (no attribute bits). A picture with alpha
// saved at 16 or 32 bits gets its attribute bits declared (1 or 8), so that
// readers, tgahost among them, keep the alpha the file holds.
bool declareAlpha(const std::string &fileName, int bitsPerPixel) {
    int32_t file = kernelOpen(fileName.c_str(), OPEN_BINARY | OPEN_READ_WRITE, PERMIT_WRITE);
    if (file < 0) return false;
    uint8_t descriptor = bitsPerPixel == 32 ? 8 : 1;
    bool written = kernelSeek(file, 17, SEEK_FROM_START) == 17 && kernelWrite(file, &descriptor, 1) == 1;
    return kernelClose(file) == 0 && written;
}

}  // namespace

int defaultSaveDepth(const Picture &picture) {
    if (picture.alpha()) return 32;
    if (picture.gray() || picture.palette) {
        // A palette picture of more than 256 colours cannot be; a TGA source
        // marked palette holds at most 256.
        return 8;
    }
    return 24;
}

bool saveTga(const TgaModule &module, const Picture &picture, const std::string &fileName, int bitsPerPixel,
             int32_t &code, std::string &error, std::string &note) {
    note.clear();
    std::string tooLarge = saveSizeRefusal(picture, bitsPerPixel);
    if (!tooLarge.empty()) {
        code = RESULT_FAIL;
        error = tooLarge;
        return false;
    }
    SaveJob job;
    job.picture = &picture;
    BitmapDesc source = {};
    source.width = picture.width;
    source.height = picture.height;
    source.bitsPerPixel = picture.channels * 8;
    source.orientation = ORIENT_TOP_DOWN;
    source.colorOrder = COLORORDER_STORED;

    SaveRequest request = {};
    request.fileName = fileName.c_str();
    request.bitmap = &source;
    request.bitsPerPixel = bitsPerPixel;
    request.conversionFlags = 0;
    request.conversionArg1 = reinterpret_cast<TgaHostWord>(&job);
    request.conversionArg2 = 0;
    request.beginConversion = beginConversion;
    request.endConversion = endConversion;
    request.getConvertedRow = getConvertedRow;
    errno = 0;
    code = module.save(&request);
    // The kernel's open leaves the system's reason in errno.
    int createErrno = errno;

    if (code == RESULT_OK) {
        long long expected = 18 + (bitsPerPixel == 8 ? 768 : 0) +
                             (long long)picture.height * ((long long)picture.width * bitsPerPixel / 8);
        long long actual = fileSize(fileName);
        if (actual != expected) {
            code = RESULT_WRITE_FAILED;
            error = std::string(tgaKitResultText(code)) + ": " + std::to_string(actual < 0 ? 0 : actual) + " of " +
                    std::to_string(expected) + " bytes on disk";
        } else if (picture.alpha() && (bitsPerPixel == 16 || bitsPerPixel == 32) &&
                   !declareAlpha(fileName, bitsPerPixel)) {
            code = RESULT_WRITE_FAILED;
            error = std::string(tgaKitResultText(code)) + ": the alpha bits could not be declared";
        }
    } else if (!job.failure.empty()) {
        error = job.failure;
    } else {
        error = tgaKitResultText(code);
        if (code == RESULT_CREATE_FAILED && createErrno != 0) error += ": " + errorText(createErrno);
    }
    if (code != RESULT_OK) {
        // A file the save created but did not finish must not pass for a
        // saved one. A file it never created (refused, or not creatable) is
        // not touched: it may be someone's existing file.
        if (code == RESULT_WRITE_FAILED || job.rowsRequested > 0) remove(fileName.c_str());
        return false;
    }
    note = job.note;
    return true;
}

}  // namespace tgahost
