// SPDX-License-Identifier: MIT
// Loading TGA files through the module: the rows as delivered, for tgahost
// load, and upright 8-bit pictures through the host kit.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef __linux__
#  include <sys/mman.h>
#endif

#include "error_text.h"
#include "picture_writer.h"
#include "tga_convert.h"
#include "tgakernel.h"

namespace tgahost {
namespace {

// A load of tgahost load: the row list it keeps and where the rows' bytes go.
struct RowCollector {
    LoadedImage *loaded;
    FILE *rawOut;
};

// Notes each delivered row and writes its bytes on (the line buffer holds at
// least the file's row); a failed write stops the load.
int32_t TGA_CALL collectRow(TgaHostWord callbackContext, BitmapDesc * /*bitmap*/, uint8_t *lineBuffer, int32_t flags,
                            int32_t rowIndex, int32_t /*rowsInBuffer*/, TgaHostWord /*callbackParam*/) {
    RowCollector *collector = reinterpret_cast<RowCollector *>(callbackContext);
    LoadedImage *loaded = collector->loaded;
    try {
        loaded->rows.push_back({rowIndex, flags});
    } catch (...) {
        return RESULT_NO_MEMORY;
    }
    if (collector->rawOut != nullptr && loaded->rawErrno == 0 && loaded->rowBytes > 0) {
        errno = 0;
        if (fwrite(lineBuffer, 1, loaded->rowBytes, collector->rawOut) != loaded->rowBytes)
            loaded->rawErrno = errno != 0 ? errno : EIO;
    }
    return 1;
}

}  // namespace

void loadTga(const TgaModule &module, const std::string &fileName, const LoadOptions &options, FILE *rawOut,
             LoadedImage &loaded) {
    loaded = LoadedImage();
    // A file that cannot be opened is still handed to the module, which says so.
    tgaKitReadHeaderOfFile(fileName.c_str(), &loaded.header);
    const TgaHeaderView &header = loaded.header;
    loaded.rowBytes = size_t(header.width) * size_t(header.pixelBytes);
    if (header.bytesRead < tgaKitHeaderBytes()) loaded.rowBytes = 0;

    BitmapDesc &bitmap = loaded.bitmap;
    bitmap.width = options.widthGiven || options.width >= 0 ? options.width : header.width;
    bitmap.height = header.height;
    bitmap.bitsPerPixel = options.bitsPerPixel >= 0 ? options.bitsPerPixel : header.hostDepth;
    bitmap.colors = 0;
    bitmap.palette = nullptr;
    bitmap.orientation = -1;
    bitmap.colorOrder = -1;

    LoadRequest request = {};
    request.fileName = fileName.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = collectRow;
    request.callbackParam = 0;
    request.bufferSizeHint = options.bufferSizeHint;
    request.firstRow = options.firstRow;
    request.rowCount = options.rowCountGiven || options.rowCount >= 0 ? options.rowCount : header.height;
    RowCollector collector = {&loaded, rawOut};
    request.callbackContext = reinterpret_cast<TgaHostWord>(&collector);
    loaded.result = module.load(&request);

    // The palette object is the host's, whatever the load's result.
    if (bitmap.palette != nullptr) {
        loaded.paletteColors = kernelPaletteColors(bitmap.palette);
        const uint8_t *entries = kernelPaletteEntries(bitmap.palette);
        if (entries != nullptr) loaded.paletteEntries.assign(entries, entries + KERNEL_PALETTE_BYTES);
        kernelDestroyPalette(bitmap.palette);
        bitmap.palette = nullptr;
    }
}

namespace {

// What the kit's row sink fills: the picture, set up at the first row.
struct PictureSink {
    Picture *picture;
    bool ready = false;
    size_t rowsPlaced = 0;
};

// Gives the picture the channels of the kit's format and its samples.
int32_t setUpPicture(PictureSink *sink, const TgaRowConverter *converter) {
    Picture &picture = *sink->picture;
    switch (converter->format) {
    case TGAKIT_FORMAT_GRAY: picture.channels = 1; break;
    case TGAKIT_FORMAT_GRAY_ALPHA: picture.channels = 2; break;
    case TGAKIT_FORMAT_RGB: picture.channels = 3; break;
    case TGAKIT_FORMAT_INDEX: picture.channels = converter->alphaKind != TGAKIT_ALPHA_NONE ? 4 : 3; break;
    default: picture.channels = 4; break;
    }
    picture.palette = converter->format == TGAKIT_FORMAT_INDEX;
    sink->ready = true;
    return 1;
}

// Places one converted row; colour indices go through the kit's palette.
int32_t placeRow(void *context, const TgaRowConverter *converter, int32_t pictureRow, const uint8_t *pixels) {
    PictureSink *sink = static_cast<PictureSink *>(context);
    Picture &picture = *sink->picture;
    if (!sink->ready) {
        int32_t answer = setUpPicture(sink, converter);
        if (answer != 1) return answer;
    }
    // Rows come top first, one after another: the samples grow with the rows
    // that arrive, so that a header claiming more rows than the file holds
    // costs no more than the rows it does hold.
    if (pictureRow < 0 || pictureRow >= picture.height || size_t(pictureRow) != sink->rowsPlaced)
        return RESULT_READ_FAILED;
    // A picture of width 0 has no samples (and no buffer to copy into).
    if (picture.rowBytes() == 0) {
        ++sink->rowsPlaced;
        return 1;
    }
    // In 64 bits: up to 4 bytes a pixel can pass a 32-bit size_t.
    uint64_t bytes = (uint64_t(sink->rowsPlaced) + 1) * uint64_t(picture.rowBytes());
    if (bytes > uint64_t(SIZE_MAX)) return RESULT_NO_MEMORY;
    try {
        picture.samples.resize(size_t(bytes));
    } catch (...) {
        return RESULT_NO_MEMORY;
    }
    ++sink->rowsPlaced;
    uint8_t *out = picture.samples.data() + size_t(pictureRow) * picture.rowBytes();
    if (!picture.palette) {
        memcpy(out, pixels, picture.rowBytes());
        return 1;
    }
    size_t channels = size_t(picture.channels);
    for (int x = 0; x < picture.width; ++x) memcpy(out + size_t(x) * channels, converter->palette[pixels[x]], channels);
    return 1;
}

}  // namespace

namespace {

// Whether a kit load that ended with code delivered the whole picture; when
// it did not, code keeps the module's (or the kit's) failure, or is RESULT_OK
// with the reason in error.
bool loadSucceeded(const TgaKitLoadResult &result, int32_t &code, std::string &error) {
    const TgaHeaderView &header = result.view;
    if (code == RESULT_BAD_FORMAT && header.bytesRead == tgaKitHeaderBytes() && header.loadable) {
        // The module loads the header, but its rows are of a depth no picture holds.
        code = RESULT_OK;
        error = std::string("cannot convert a ") +
                (header.imageClass == TGAKIT_CLASS_GRAY           ? "gray"
                 : header.imageClass == TGAKIT_CLASS_COLOR_MAPPED ? "colour-mapped"
                                                                  : "true-colour") +
                " TGA file of " + std::to_string(header.pixelDepth) + " bits per pixel";
        return false;
    }
    if (code != RESULT_OK) return false;
    if (result.rowsDelivered != header.height) {
        error = "the module delivered " + std::to_string(result.rowsDelivered) + " of " +
                std::to_string(header.height) + " rows";
        return false;
    }
    return true;
}

// What names a stored rows' temporary that failed: the system's reason,
// which the kit leaves in errno (the kit's own text heads the message).
void noteTemporaryFailure(int32_t code, int savedErrno, std::string &error) {
    if (code != TGAKIT_TEMPORARY_FAILED) return;
    error = (savedErrno != 0 ? errorText(savedErrno) + " " : std::string()) +
            "(--memory sets how much they may take in memory)";
}

// A sink's answer that stops the load because the writer failed: positive,
// so that it cannot be taken for one of the module's codes.
const int32_t kWriterFailed = 0x57;

// What the kit's rows become in the writer: the converter's format, its
// palette for indices.
RowLayout layoutOf(const TgaRowConverter &converter, int height) {
    RowLayout layout;
    layout.width = converter.width;
    layout.height = height;
    switch (converter.format) {
    case TGAKIT_FORMAT_GRAY: layout.channels = 1; break;
    case TGAKIT_FORMAT_GRAY_ALPHA: layout.channels = 2; break;
    case TGAKIT_FORMAT_RGB: layout.channels = 3; break;
    case TGAKIT_FORMAT_INDEX: layout.channels = 1; break;
    default: layout.channels = 4; break;
    }
    if (converter.format == TGAKIT_FORMAT_INDEX) {
        layout.indexed = true;
        layout.paletteColors = converter.paletteColors;
        layout.paletteAlpha = converter.alphaKind != TGAKIT_ALPHA_NONE && converter.paletteHasAlpha;
        memcpy(layout.palette, converter.palette, sizeof layout.palette);
        if (!layout.paletteAlpha) {
            for (auto &entry : layout.palette) entry[3] = 255;
        }
    }
    return layout;
}

// One streamed conversion: the writer is made at the first row, when the
// kit has settled the rows' format.
struct StreamSink {
    FILE *out;
    FileFormat format;
    int pngLevel;
    const TgaKitLoadResult *result;  // its view is filled before the first row
    PictureWriter *writer = nullptr;
    std::string error;
};

bool openStreamWriter(StreamSink *sink, const TgaRowConverter &converter) {
    RowLayout layout = layoutOf(converter, sink->result->view.height);
    return openPictureWriter(sink->out, sink->format, layout, sink->pngLevel, &sink->writer, sink->error);
}

// The writer, made at the first call (the kit has settled the rows' format
// by then); false when it cannot be.
bool streamWriterReady(StreamSink *sink, const TgaRowConverter &converter) {
    return sink->writer != nullptr || openStreamWriter(sink, converter);
}

int32_t streamRow(void *context, const TgaRowConverter *converter, int32_t /*pictureRow*/, const uint8_t *pixels) {
    StreamSink *sink = static_cast<StreamSink *>(context);
    if (!streamWriterReady(sink, *converter)) return kWriterFailed;
    // The kit hands the rows over top first, one each: the writer's order.
    return writePictureRow(sink->writer, pixels, sink->error) ? 1 : kWriterFailed;
}

// A whole picture's block for a bottom-up run-length file's load, of the
// picture's size at once. On Linux it asks for pages of 2 MiB (where the
// system gives them), so that filling it does not fault every 4 KiB: for
// such files the faults cost more than the decode.
struct WholePicture {
    uint8_t *bytes = nullptr;
    size_t size = 0;
    size_t stride = 0;
    bool mapped = false;
};

uint8_t *placeWholePicture(void *context, const TgaKitLoadResult *result, size_t *stride) {
    WholePicture *whole = static_cast<WholePicture *>(context);
    uint64_t rowBytes = uint64_t(result->view.width) * uint64_t(tgaKitFormatBytes(result->converter.format));
    uint64_t bytes = rowBytes * uint64_t(result->view.height);
    if (bytes == 0 || bytes > uint64_t(SIZE_MAX)) return nullptr;
    whole->size = size_t(bytes);
    whole->stride = size_t(rowBytes);
#ifdef __linux__
    void *block = mmap(nullptr, whole->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block != MAP_FAILED) {
        madvise(block, whole->size, MADV_HUGEPAGE);  // a hint: refused, the pages are small
        whole->bytes = static_cast<uint8_t *>(block);
        whole->mapped = true;
    }
#endif
    if (whole->bytes == nullptr) whole->bytes = static_cast<uint8_t *>(malloc(whole->size));
    *stride = whole->stride;
    return whole->bytes;
}

void releaseWholePicture(WholePicture &whole) {
#ifdef __linux__
    if (whole.mapped) {
        munmap(whole.bytes, whole.size);
        return;
    }
#endif
    free(whole.bytes);
}

// Whether a conversion loads the whole picture first and then streams it: a
// bottom-up run-length file's top row is its last, so the kit would keep every
// stored row anyway, in a block that doubles as the rows come (a copy at each
// step, fresh pages throughout). Only where a converted pixel takes no more
// bytes than a stored one (not for 15- and 16-bit files), so that the block is
// no larger than the kept rows.
bool loadsWholeFirst(const TgaHeaderView &view, FileFormat format) {
    if (format != FileFormat::Png || view.runLength == 0 || view.topToBottom != 0) return false;
    if (view.width <= 0 || view.height <= 0 || view.pixelBytes == 2) return false;
    // Over the memory budget the kit keeps the stored rows in its temporary
    // file instead; the whole picture (at most 4 bytes a pixel) must fit too.
    return uint64_t(view.width) * uint64_t(view.height) * 4 <= uint64_t(tgaKitMemoryBudget());
}

// The load of loadsWholeFirst: the picture into whole, then all its rows to
// the writer at once (a PNG's bands read them in place, so whole is released
// only after the writer).
struct WholeLoad {
    WholePicture *whole;
    StreamSink *sink;
};

uint8_t *placeWholeLoad(void *context, const TgaKitLoadResult *result, size_t *stride) {
    return placeWholePicture(static_cast<WholeLoad *>(context)->whole, result, stride);
}

// Each row the load has placed, bottom row first: the writer starts on the
// rows below it (a PNG's bands deflate while the load goes on).
int32_t wholeRowPlaced(void *context, int32_t pictureRow) {
    WholeLoad *load = static_cast<WholeLoad *>(context);
    StreamSink *sink = load->sink;
    if (!streamWriterReady(sink, sink->result->converter)) return kWriterFailed;
    return picturePlacedFrom(sink->writer, load->whole->bytes, pictureRow, sink->error) ? 1 : kWriterFailed;
}

// A bottom-up row in the file's order, written at its place.
int32_t placeRowAtItsOffset(void *context, const TgaRowConverter *converter, int32_t pictureRow,
                            const uint8_t *pixels) {
    StreamSink *sink = static_cast<StreamSink *>(context);
    if (!streamWriterReady(sink, *converter)) return kWriterFailed;
    return writePictureRowAt(sink->writer, pictureRow, pixels, sink->error) ? 1 : kWriterFailed;
}

// Whether a conversion writes a bottom-up run-length file's rows at their
// places as they come: the kit would keep every stored row until the top
// one, which such a file holds last.
bool placesRowsAsStored(const TgaHeaderView &view, FILE *out, FileFormat format) {
    return view.runLength != 0 && view.topToBottom == 0 && placesRowsIn(out, format);
}

int32_t loadWholeThenStream(const TgaModule &module, const std::string &fileName, const TgaHeaderView &view,
                            const TgaKitLoadOptions &options, StreamSink &sink, TgaKitLoadResult &result,
                            WholePicture &whole) {
    WholeLoad load = {&whole, &sink};
    int32_t code = tgaKitLoadPictureWatched(&module, fileName.c_str(), &view, &options, placeWholeLoad,
                                            view.topToBottom ? nullptr : wholeRowPlaced, &load, &result);
    if (code != TGAKIT_OK || result.rowsDelivered != result.view.height) return code;
    if (!streamWriterReady(&sink, result.converter)) return kWriterFailed;
    return writePictureInPlace(sink.writer, whole.bytes, sink.error) ? TGAKIT_OK : kWriterFailed;
}

}  // namespace

bool streamTgaPicture(const TgaModule &module, const std::string &fileName, const TgaHeaderView &view, FILE *out,
                      FileFormat format, int pngLevel, int32_t alphaRule, int32_t &code, bool &outputFailed,
                      bool &alphaAllZero, std::string &error) {
    outputFailed = false;
    alphaAllZero = false;
    // A lying header is refused before anything of its size is allocated.
    if (!view.holdsPixels) {
        code = RESULT_READ_FAILED;
        return false;
    }
    TgaKitLoadResult result;
    StreamSink sink;
    sink.out = out;
    sink.format = format;
    sink.pngLevel = pngLevel;
    sink.result = &result;
    TgaKitLoadOptions options = {};
    // PPM holds RGB alone: the kit's conversion drops alpha (after making
    // premultiplied colours straight) and looks indices up in its own loop,
    // where the writer's would go pixel by pixel.
    options.format = format == FileFormat::Ppm ? TGAKIT_FORMAT_RGB : TGAKIT_FORMAT_NATURAL;
    options.alphaRule = alphaRule;
    WholePicture whole;
    errno = 0;
    if (placesRowsAsStored(view, out, format)) {
        code = tgaKitLoadInStoredOrder(&module, fileName.c_str(), &view, &options, placeRowAtItsOffset, &sink, &result);
    } else if (loadsWholeFirst(view, format)) {
        code = loadWholeThenStream(module, fileName, view, options, sink, result, whole);
    } else {
        code = tgaKitLoadWithView(&module, fileName.c_str(), &view, &options, streamRow, &sink, &result);
    }
    noteTemporaryFailure(code, errno, error);
    alphaAllZero = code == TGAKIT_OK && result.alphaAllZero != 0;
    bool good;
    if (code == kWriterFailed) {
        code = RESULT_OK;
        error = sink.error;
        outputFailed = true;
        good = false;
    } else {
        good = loadSucceeded(result, code, error);
    }
    // A picture of no rows still gets its file, in the format the kit settled.
    if (good && !streamWriterReady(&sink, result.converter)) {
        error = sink.error;
        outputFailed = true;
        good = false;
    }
    if (good && !finishPicture(sink.writer, error)) {
        outputFailed = true;
        good = false;
    }
    freePictureWriter(sink.writer);
    if (whole.bytes != nullptr) releaseWholePicture(whole);
    return good;
}

bool loadPicture(const TgaModule &module, const std::string &fileName, Picture &picture, int32_t &code,
                 std::string &error) {
    bool alphaAllZero = false;
    TgaHeaderView view = {};
    tgaKitReadHeaderOfFile(fileName.c_str(), &view);
    return loadPicture(module, fileName, view, TGAKIT_ALPHA_AUTO, picture, code, error, alphaAllZero);
}

bool loadPicture(const TgaModule &module, const std::string &fileName, const TgaHeaderView &view, int32_t alphaRule,
                 Picture &picture, int32_t &code, std::string &error, bool &alphaAllZero) {
    picture = Picture();
    alphaAllZero = false;
    PictureSink sink;
    sink.picture = &picture;
    TgaKitLoadOptions options = {};
    options.format = TGAKIT_FORMAT_NATURAL;
    options.alphaRule = alphaRule;
    TgaKitLoadResult result;
    // Picture sizes are known before the first row: from the view.
    picture.width = view.width;
    picture.height = view.height;
    // A lying header is refused before anything of its size is allocated.
    if (!view.holdsPixels) {
        code = RESULT_READ_FAILED;
        return false;
    }
    errno = 0;
    code = tgaKitLoadWithView(&module, fileName.c_str(), &view, &options, placeRow, &sink, &result);
    noteTemporaryFailure(code, errno, error);
    alphaAllZero = code == TGAKIT_OK && result.alphaAllZero != 0;
    if (!loadSucceeded(result, code, error)) return false;
    if (!sink.ready) {
        // No rows: the format still says what the picture holds.
        int32_t answer = setUpPicture(&sink, &result.converter);
        if (answer != 1) {
            code = answer;
            return false;
        }
    }
    return true;
}

}  // namespace tgahost
