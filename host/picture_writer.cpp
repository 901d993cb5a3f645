// SPDX-License-Identifier: MIT
// Streaming picture writers: PNG through libspng (where tgahost is built
// with it), PAM, PPM and PGM headers written here, every row as it comes.
#include "picture_writer.h"

#include "error_text.h"

#include <errno.h>
#include <string.h>

#include <new>
#include <vector>

#ifdef TGAHOST_HAVE_PNG
#  include <spng.h>
#endif

namespace tgahost {
namespace {

#ifdef TGAHOST_HAVE_PNG
// zlib's strategies, by value (libspng takes them as plain integers).
const int kZlibDefault = 0;   // Z_DEFAULT_STRATEGY
const int kZlibFiltered = 1;  // Z_FILTERED
const int kZlibRle = 3;       // Z_RLE: matches of distance 1 only

struct PngPreset {
    int zlibLevel;
    int strategy;
    int filters;       // SPNG_FILTER_CHOICE_* for continuous tone (gray, RGB, with or without alpha)
    int indexedLevel;  // zlib level for indexed pictures (never filtered, default strategy)
};

// Measured on photographs and noisy gradients: after a Paeth or Average
// filter nearly all that deflate finds is runs, so Z_RLE (which only looks
// one pixel back) gives the size of zlib's level 6 in a fifth of its time.
// Palette indices repeat in longer strings: unfiltered with real LZ77
// matching; level 4 is the first within a few percent of level 6. Levels 4
// to 9 search for repeats in continuous tone too: slower, smaller on drawn
// pictures, rarely on photographs.
const PngPreset kPngPresets[kMaxPngLevel + 1] = {
    {0, kZlibDefault, SPNG_FILTER_CHOICE_NONE, 0}, {1, kZlibRle, SPNG_FILTER_CHOICE_UP, 1},
    {1, kZlibRle, SPNG_FILTER_CHOICE_PAETH, 2},    {1, kZlibRle, SPNG_FILTER_CHOICE_AVG | SPNG_FILTER_CHOICE_PAETH, 4},
    {4, kZlibFiltered, SPNG_FILTER_CHOICE_ALL, 5}, {5, kZlibFiltered, SPNG_FILTER_CHOICE_ALL, 6},
    {6, kZlibFiltered, SPNG_FILTER_CHOICE_ALL, 7}, {7, kZlibFiltered, SPNG_FILTER_CHOICE_ALL, 8},
    {8, kZlibFiltered, SPNG_FILTER_CHOICE_ALL, 9}, {9, kZlibFiltered, SPNG_FILTER_CHOICE_ALL, 9},
};
#endif

}  // namespace

struct PictureWriter {
    FILE *out = nullptr;
    FileFormat format = FileFormat::Unknown;
    RowLayout layout;
    int rowsWritten = 0;
    std::vector<uint8_t> converted;  // PAM and PPM: one row in the file's layout
    int fileChannels = 0;            // PAM and PPM: channels of each written pixel
#ifdef TGAHOST_HAVE_PNG
    spng_ctx *png = nullptr;
#endif
};

namespace {

// A short write's reason: the stream's errno when it set one.
std::string writeFailure(int savedErrno) {
    return "could not be written completely" + (savedErrno != 0 ? ": " + errorText(savedErrno) : std::string());
}

#ifdef TGAHOST_HAVE_PNG
std::string pngFailure(int status, int savedErrno) {
    if (status == SPNG_IO_ERROR || status == SPNG_IO_EOF) return writeFailure(savedErrno);
    if (status == SPNG_EMEM) return "out of memory";
    return std::string("PNG encoding failed: ") + spng_strerror(status);
}

bool openPng(PictureWriter *writer, int level, std::string &error) {
    const RowLayout &layout = writer->layout;
    if (layout.width <= 0 || layout.height <= 0) {
        error = "a PNG file cannot hold a picture of " + std::to_string(layout.width) + " x " +
                std::to_string(layout.height) + " pixels";
        return false;
    }
    writer->png = spng_ctx_new(SPNG_CTX_ENCODER);
    if (writer->png == nullptr) {
        error = "out of memory";
        return false;
    }
    static const uint8_t kColorTypes[] = {SPNG_COLOR_TYPE_GRAYSCALE, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA,
                                          SPNG_COLOR_TYPE_TRUECOLOR, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA};
    spng_ctx *png = writer->png;
    struct spng_ihdr ihdr = {};
    ihdr.width = uint32_t(layout.width);
    ihdr.height = uint32_t(layout.height);
    ihdr.bit_depth = 8;
    ihdr.color_type = layout.indexed ? uint8_t(SPNG_COLOR_TYPE_INDEXED) : kColorTypes[layout.channels - 1];
    const PngPreset &preset = kPngPresets[level < 0 ? 0 : level > kMaxPngLevel ? kMaxPngLevel : level];
    errno = 0;
    int status = spng_set_png_file(png, writer->out);
    if (status == 0) status = spng_set_ihdr(png, &ihdr);
    if (status == 0 && layout.indexed) {
        // Every index a byte can hold has an entry (those past the file's
        // colour map are black, as the rows show them), so that no row can
        // name a missing one.
        struct spng_plte plte = {};
        plte.n_entries = 256;
        for (int i = 0; i < 256; ++i) {
            plte.entries[i].red = layout.palette[i][0];
            plte.entries[i].green = layout.palette[i][1];
            plte.entries[i].blue = layout.palette[i][2];
        }
        status = spng_set_plte(png, &plte);
        if (status == 0 && layout.paletteAlpha) {
            // tRNS up to the last entry that is not opaque; the rest default to opaque.
            struct spng_trns trns = {};
            for (int i = 0; i < 256; ++i) {
                if (layout.palette[i][3] != 255) trns.n_type3_entries = uint32_t(i + 1);
                trns.type3_alpha[i] = layout.palette[i][3];
            }
            status = spng_set_trns(png, &trns);
        }
    }
    int zlibLevel = layout.indexed ? preset.indexedLevel : preset.zlibLevel;
    int strategy = layout.indexed ? kZlibDefault : preset.strategy;
    int filters = layout.indexed ? SPNG_FILTER_CHOICE_NONE : preset.filters;
    if (status == 0) status = spng_set_option(png, SPNG_IMG_COMPRESSION_LEVEL, zlibLevel);
    if (status == 0) status = spng_set_option(png, SPNG_IMG_COMPRESSION_STRATEGY, strategy);
    if (status == 0) status = spng_set_option(png, SPNG_FILTER_CHOICE, filters);
    if (status == 0)
        status = spng_encode_image(png, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
    if (status != 0) {
        error = pngFailure(status, errno);
        return false;
    }
    return true;
}
#endif

// The PAM, PPM or PGM header; PAM keeps alpha and gray, PPM holds RGB only,
// PGM gray only. Netpbm readers (tgahost's among them) refuse a width or
// height of 0, so such a picture is refused here.
bool openNetpbm(PictureWriter *writer, std::string &error) {
    const RowLayout &layout = writer->layout;
    if (layout.width <= 0 || layout.height <= 0) {
        FileFormat format = writer->format;
        error = std::string("a ") +
                (format == FileFormat::Pam   ? "PAM"
                 : format == FileFormat::Pgm ? "PGM"
                                             : "PPM") +
                " file cannot hold a picture of " + std::to_string(layout.width) + " x " +
                std::to_string(layout.height) + " pixels";
        return false;
    }
    std::string header;
    if (writer->format == FileFormat::Pam) {
        static const char *const kWrittenTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
        writer->fileChannels = layout.indexed ? (layout.paletteAlpha ? 4 : 3) : layout.channels;
        header = "P7\nWIDTH " + std::to_string(layout.width) + "\nHEIGHT " + std::to_string(layout.height) +
                 "\nDEPTH " + std::to_string(writer->fileChannels) + "\nMAXVAL 255\nTUPLTYPE " +
                 kWrittenTypes[writer->fileChannels - 1] + "\nENDHDR\n";
    } else if (writer->format == FileFormat::Pgm) {
        writer->fileChannels = 1;
        header = "P5\n" + std::to_string(layout.width) + " " + std::to_string(layout.height) + "\n255\n";
    } else {
        writer->fileChannels = 3;
        header = "P6\n" + std::to_string(layout.width) + " " + std::to_string(layout.height) + "\n255\n";
    }
    bool sameLayout = !layout.indexed && writer->fileChannels == layout.channels;
    try {
        if (!sameLayout) writer->converted.resize(size_t(layout.width) * size_t(writer->fileChannels));
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        return false;
    }
    errno = 0;
    if (fwrite(header.data(), 1, header.size(), writer->out) != header.size()) {
        error = writeFailure(errno);
        return false;
    }
    return true;
}

// One row in the PAM or PPM file's layout: indices become colours, gray
// widens to RGB and alpha is dropped where the file has no room for them.
const uint8_t *netpbmRow(PictureWriter *writer, const uint8_t *row) {
    const RowLayout &layout = writer->layout;
    if (writer->converted.empty()) return row;
    uint8_t *out = writer->converted.data();
    size_t outChannels = size_t(writer->fileChannels);
    for (int x = 0; x < layout.width; ++x) {
        uint8_t *to = out + size_t(x) * outChannels;
        const uint8_t *from = layout.indexed ? layout.palette[row[x]] : row + size_t(x) * size_t(layout.channels);
        bool gray = !layout.indexed && layout.channels <= 2;
        if (outChannels == 1) {
            // PGM holds gray only: colour becomes its luma (Rec. 601 weights,
            // as Netpbm's ppmtopgm), alpha is dropped.
            to[0] = gray ? from[0] : uint8_t((299u * from[0] + 587u * from[1] + 114u * from[2] + 500) / 1000);
            continue;
        }
        if (layout.indexed) {
            memcpy(to, from, outChannels);
            continue;
        }
        for (size_t c = 0; c < 3; ++c) to[c] = gray ? from[0] : from[c];
    }
    return out;
}

}  // namespace

bool openPictureWriter(FILE *out, FileFormat format, const RowLayout &layout, int pngLevel, PictureWriter **writer,
                       std::string &error) {
    *writer = nullptr;
    if (format != FileFormat::Png && format != FileFormat::Pam && format != FileFormat::Ppm &&
        format != FileFormat::Pgm) {
        error = "not a picture format tgahost writes";
        return false;
    }
    if (layout.channels < 1 || layout.channels > 4 || (layout.indexed && layout.channels != 1)) {
        error = "rows of an unknown layout";
        return false;
    }
#ifndef TGAHOST_HAVE_PNG
    if (format == FileFormat::Png) {
        error = "PNG support is not built into this tgahost; use .pam or .ppm";
        return false;
    }
#endif
    PictureWriter *made = new (std::nothrow) PictureWriter;
    if (made == nullptr) {
        error = "out of memory";
        return false;
    }
    made->out = out;
    made->format = format;
    made->layout = layout;
    bool opened;
#ifdef TGAHOST_HAVE_PNG
    if (format == FileFormat::Png) {
        opened = openPng(made, pngLevel, error);
    } else
#endif
    {
        (void)pngLevel;
        opened = openNetpbm(made, error);
    }
    if (!opened) {
        freePictureWriter(made);
        return false;
    }
    *writer = made;
    return true;
}

bool writePictureRow(PictureWriter *writer, const uint8_t *row, std::string &error) {
    const RowLayout &layout = writer->layout;
    if (writer->rowsWritten >= layout.height) {
        error = "more rows than the picture has";
        return false;
    }
    ++writer->rowsWritten;
    errno = 0;
#ifdef TGAHOST_HAVE_PNG
    if (writer->png != nullptr) {
        size_t bytes = size_t(layout.width) * size_t(layout.channels);
        int status = spng_encode_row(writer->png, row, bytes);
        // The last row answers SPNG_EOI once the file's end has been written.
        if (status != 0 && !(status == SPNG_EOI && writer->rowsWritten == layout.height)) {
            error = pngFailure(status, errno);
            return false;
        }
        return true;
    }
#endif
    const uint8_t *bytes = netpbmRow(writer, row);
    size_t count = size_t(layout.width) * size_t(writer->fileChannels);
    if (fwrite(bytes, 1, count, writer->out) != count) {
        error = writeFailure(errno);
        return false;
    }
    return true;
}

bool finishPicture(PictureWriter *writer, std::string &error) {
    if (writer->rowsWritten != writer->layout.height) {
        error = "the picture ended after " + std::to_string(writer->rowsWritten) + " of " +
                std::to_string(writer->layout.height) + " rows";
        return false;
    }
    errno = 0;
    if (fflush(writer->out) != 0 || ferror(writer->out)) {
        error = writeFailure(errno);
        return false;
    }
    return true;
}

void freePictureWriter(PictureWriter *writer) {
    if (writer == nullptr) return;
#ifdef TGAHOST_HAVE_PNG
    if (writer->png != nullptr) spng_ctx_free(writer->png);
#endif
    delete writer;
}

}  // namespace tgahost
