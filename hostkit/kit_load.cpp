// SPDX-License-Identifier: MIT
// Band planning for uncompressed files, and whole loads into converted rows
// handed over top row first.
#include <string.h>

#include "kit_internal.h"
#include "tgakernel.h"

namespace {

using namespace tgakit;

// A row callback's answer that ends the alpha scan early: positive, so that
// it cannot be taken for one of the module's codes.
const int32_t kStopScan = 3;
const int32_t kDefaultBufferHint = 65536;
// Stored bytes a band of an uncompressed bottom-up file holds when the host
// names no band height.
const int64_t kDefaultBandBytes = 1 << 20;

// One kit load: what every row callback of its module loads shares.
struct LoadState {
    const TgaKitLoadOptions *options;
    TgaKitRowSink sink;
    void *context;
    TgaKitLoadResult *result;
    const char *fileName;
    int32_t alphaKind;
    int32_t format;
    bool converterReady;
    uint8_t *outRow;  // one converted row
    // Uncompressed bottom-up files: the converted rows of the current band.
    uint8_t *bandRows;
    const TgaBand *band;
    // Run-length bottom-up files: every stored row so far, in file order. The
    // block grows with the rows that come, so that a header claiming more rows
    // than the file holds costs no more than the rows it does hold.
    bool keepStored;
    uint8_t *storedRows;
    size_t storedRowBytes;
    int32_t storedCount;
    int32_t storedCapacity;  // rows the block holds
    // The alpha scan: set when a non-zero alpha value turned up.
    bool scanning;
    bool alphaSeen;
};

// Prepares the converter from the palette the module has just made (once per
// kit load), reading a 32-bit map's alpha from the file.
int32_t prepareOnce(LoadState *state, const BitmapDesc *bitmap) {
    if (state->converterReady) return TGAKIT_OK;
    const TgaHeaderView *view = &state->result->view;
    const uint8_t *entries = bitmap->palette != nullptr ? kernelPaletteEntries(bitmap->palette) : nullptr;
    int32_t colors = bitmap->palette != nullptr ? kernelPaletteColors(bitmap->palette) : 0;
    int32_t kind = state->scanning ? TGAKIT_ALPHA_STRAIGHT : state->alphaKind;
    int32_t file = -1;
    if (kind != TGAKIT_ALPHA_NONE && storedKindOf(view) == STORED_INDEX && view->colorMapEntrySize == 32) {
        // Without the file the map's alpha would silently become opaque.
        file = kernelOpen(state->fileName, OPEN_BINARY | OPEN_READ_ONLY, PERMIT_READ);
        if (file < 0) return RESULT_OPEN_FAILED;
    }
    int32_t format = state->scanning ? TGAKIT_FORMAT_RGBA : state->format;
    int32_t result = tgaKitPrepareConverter(&state->result->converter, view, format, kind, entries, colors, file);
    if (file >= 0) kernelClose(file);
    if (result == TGAKIT_OK) state->converterReady = true;
    return result;
}

// A block of bytes through the kernel library; null when the size cannot be had.
uint8_t *allocate(uint64_t bytes) {
    if (bytes > 0xFFFFFFF0u) return nullptr;
    return static_cast<uint8_t *>(kernelAlloc(uint32_t(bytes == 0 ? 1 : bytes)));
}

// Doubles the stored rows' block (from 16 rows, at most height); false when
// the larger block cannot be had (the old one is kept and freed later).
bool growStoredRows(LoadState *state, int32_t height) {
    int64_t capacity = state->storedCapacity == 0 ? 16 : int64_t(state->storedCapacity) * 2;
    if (capacity > height) capacity = height;
    uint8_t *grown = allocate(uint64_t(capacity) * state->storedRowBytes);
    if (grown == nullptr) return false;
    if (state->storedRows != nullptr) {
        memcpy(grown, state->storedRows, size_t(state->storedCount) * state->storedRowBytes);
        kernelFree(state->storedRows);
    }
    state->storedRows = grown;
    state->storedCapacity = int32_t(capacity);
    return true;
}

int32_t TGA_CALL receiveRow(TgaHostWord callbackContext, BitmapDesc *bitmap, uint8_t *lineBuffer, int32_t /*flags*/,
                            int32_t rowIndex, int32_t /*rowsInBuffer*/, TgaHostWord /*callbackParam*/) {
    LoadState *state = reinterpret_cast<LoadState *>(callbackContext);
    int32_t prepared = prepareOnce(state, bitmap);
    if (prepared != TGAKIT_OK) return prepared;
    TgaKitLoadResult *result = state->result;
    const TgaRowConverter *converter = &result->converter;
    const TgaHeaderView *view = &result->view;

    if (state->scanning) {
        tgaKitConvertRow(converter, lineBuffer, state->outRow);
        for (int32_t x = 0; x < converter->width; ++x) {
            if (state->outRow[size_t(x) * 4 + 3] != 0) {
                state->alphaSeen = true;
                return kStopScan;
            }
        }
        return 1;
    }
    if (state->keepStored) {
        if (rowIndex != state->storedCount || rowIndex >= view->height) return RESULT_READ_FAILED;
        if (rowIndex == state->storedCapacity && !growStoredRows(state, view->height)) return RESULT_NO_MEMORY;
        memcpy(state->storedRows + size_t(rowIndex) * state->storedRowBytes, lineBuffer, state->storedRowBytes);
        state->storedCount = rowIndex + 1;
        return 1;
    }
    size_t outBytes = size_t(converter->width) * size_t(tgaKitFormatBytes(converter->format));
    if (state->bandRows != nullptr) {
        // A bottom-up band arrives bottom row first: place each by its picture row.
        const TgaBand *band = state->band;
        if (rowIndex < 0 || rowIndex >= band->rowCount) return RESULT_READ_FAILED;
        int32_t row = tgaKitPictureRow(view, band, rowIndex) - band->firstRow;
        tgaKitConvertRow(converter, lineBuffer, state->bandRows + size_t(row) * outBytes);
        return 1;
    }
    tgaKitConvertRow(converter, lineBuffer, state->outRow);
    int32_t answer = state->sink(state->context, converter, tgaKitPictureRow(view, nullptr, rowIndex), state->outRow);
    if (answer == 1) ++result->rowsDelivered;
    return answer;
}

// One fltLoad of the file (a band, or the whole when band is null); the
// palette object it makes is freed here, after the converter took it over.
int32_t runModuleLoad(const TgaModule *module, LoadState *state, const TgaBand *band) {
    const TgaHeaderView *view = &state->result->view;
    BitmapDesc bitmap = {};
    bitmap.width = view->width;
    bitmap.height = view->height;
    bitmap.bitsPerPixel = view->hostDepth;
    bitmap.orientation = -1;
    bitmap.colorOrder = -1;
    LoadRequest request = {};
    request.fileName = state->fileName;
    request.bitmap = &bitmap;
    request.rowCallback = receiveRow;
    request.bufferSizeHint = state->options->bufferSizeHint > 0 ? state->options->bufferSizeHint : kDefaultBufferHint;
    request.firstRow = band != nullptr ? band->firstRow : 0;
    request.rowCount = band != nullptr ? band->rowCount : view->height;
    request.callbackContext = reinterpret_cast<TgaHostWord>(state);
    int32_t result = module->load(&request);
    // A picture of no rows still gets its converter (and a failed load's
    // palette object is freed all the same).
    if (result == RESULT_OK) result = prepareOnce(state, &bitmap);
    if (bitmap.palette != nullptr) kernelDestroyPalette(bitmap.palette);
    return result;
}

// Under the auto rule: a scan load that stops at the first non-zero alpha.
// TGAKIT_OK with state->alphaSeen telling, or the load's failure.
int32_t scanAlpha(const TgaModule *module, LoadState *state) {
    state->scanning = true;
    state->alphaSeen = false;
    int32_t result = runModuleLoad(module, state, nullptr);
    state->scanning = false;
    state->converterReady = false;
    if (result == kStopScan && state->alphaSeen) return TGAKIT_OK;
    return result;
}

// Hands the rows kept for a band or a bottom-up run-length file to the sink.
int32_t deliverRows(LoadState *state, const uint8_t *rows, int32_t firstRow, int32_t count, bool stored) {
    TgaKitLoadResult *result = state->result;
    const TgaRowConverter *converter = &result->converter;
    size_t outBytes = size_t(converter->width) * size_t(tgaKitFormatBytes(converter->format));
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t *pixels = rows + size_t(i) * outBytes;
        if (stored) {
            // Stored row height - 1 - i of a bottom-up file is picture row i.
            tgaKitConvertRow(converter, rows + size_t(count - 1 - i) * state->storedRowBytes, state->outRow);
            pixels = state->outRow;
        }
        int32_t answer = state->sink(state->context, converter, firstRow + i, pixels);
        if (answer != 1) return answer;
        ++result->rowsDelivered;
    }
    return TGAKIT_OK;
}

}  // namespace

extern "C" TGAKIT_API int32_t tgaKitBandCount(const TgaHeaderView *view, int32_t bandHeight) {
    if (view == nullptr || bandHeight < 1 || view->height <= 0) return 0;
    return int32_t((int64_t(view->height) + bandHeight - 1) / bandHeight);
}

extern "C" TGAKIT_API TgaBand tgaKitBand(const TgaHeaderView *view, int32_t bandHeight, int32_t index) {
    TgaBand band = {0, 0};
    if (index < 0 || index >= tgaKitBandCount(view, bandHeight)) return band;
    band.firstRow = int32_t(int64_t(index) * bandHeight);
    int32_t left = view->height - band.firstRow;
    band.rowCount = left < bandHeight ? left : bandHeight;
    return band;
}

extern "C" TGAKIT_API int32_t tgaKitPictureRow(const TgaHeaderView *view, const TgaBand *band, int32_t rowIndex) {
    if (band == nullptr) return view->topToBottom ? rowIndex : view->height - 1 - rowIndex;
    return view->topToBottom ? band->firstRow + rowIndex : band->firstRow + band->rowCount - 1 - rowIndex;
}

extern "C" TGAKIT_API int32_t tgaKitLoad(const TgaModule *module, const char *fileName,
                                         const TgaKitLoadOptions *options, TgaKitRowSink sink, void *context,
                                         TgaKitLoadResult *result) {
    TgaKitLoadResult ownResult;
    if (result == nullptr) result = &ownResult;
    memset(result, 0, sizeof *result);
    if (module == nullptr || module->load == nullptr || sink == nullptr) return RESULT_FAIL;
    if (fileName == nullptr) return RESULT_NO_FILE_NAME;
    TgaKitLoadOptions defaults = {};
    if (options == nullptr) options = &defaults;

    int32_t status = tgaKitReadHeaderOfFile(fileName, &result->view);
    if (status != TGAKIT_OK) return status;
    const TgaHeaderView *view = &result->view;
    if (!view->loadable || storedKindOf(view) == STORED_NONE) return RESULT_BAD_FORMAT;
    // A format the file cannot be converted to is refused before any load, so
    // that the answer does not hang on whether a first row can be read.
    if (options->format != TGAKIT_FORMAT_NATURAL) {
        TgaRowConverter probe;
        if (tgaKitPrepareConverter(&probe, view, options->format, TGAKIT_ALPHA_NONE, nullptr, 0, -1) != TGAKIT_OK)
            return RESULT_BAD_FORMAT;
    }

    LoadState state = {};
    state.options = options;
    state.sink = sink;
    state.context = context;
    state.result = result;
    state.fileName = fileName;
    state.alphaKind = tgaKitDeclaredAlpha(view, options->alphaRule);
    state.format = options->format;

    size_t storedBytes = size_t(view->width) * size_t(view->pixelBytes);
    state.outRow = allocate(uint64_t(view->width) * 4);
    if (state.outRow == nullptr) return RESULT_NO_MEMORY;

    if (options->alphaRule == TGAKIT_ALPHA_AUTO && state.alphaKind != TGAKIT_ALPHA_NONE) {
        status = scanAlpha(module, &state);
        if (status == RESULT_OK && !state.alphaSeen) {
            state.alphaKind = TGAKIT_ALPHA_NONE;
            result->alphaAllZero = 1;
        }
    }
    if (state.format == TGAKIT_FORMAT_NATURAL) state.format = tgaKitNaturalFormat(view, state.alphaKind);

    if (status != RESULT_OK) {
        // the scan's failure is the load's
    } else if (view->topToBottom) {
        status = runModuleLoad(module, &state, nullptr);
    } else if (view->runLength) {
        // Run-length files load whole: keep the stored rows until the top one has come.
        state.keepStored = true;
        state.storedRowBytes = storedBytes;
        status = runModuleLoad(module, &state, nullptr);
        if (status == RESULT_OK && state.storedCount != view->height) status = RESULT_READ_FAILED;
        if (status == RESULT_OK && view->height > 0)
            status = deliverRows(&state, state.storedRows, 0, view->height, true);
    } else {
        int32_t bandHeight = options->bandHeight;
        if (bandHeight < 1) {
            int64_t rows = storedBytes > 0 ? kDefaultBandBytes / int64_t(storedBytes) : view->height;
            bandHeight = int32_t(rows < 1 ? 1 : rows > view->height ? view->height : rows);
            if (bandHeight < 1) bandHeight = 1;
        }
        if (bandHeight > view->height && view->height > 0) bandHeight = view->height;
        int32_t formatBytes = tgaKitFormatBytes(state.format);
        state.bandRows = allocate(uint64_t(view->width) * uint64_t(formatBytes) * uint64_t(bandHeight));
        int32_t bands = tgaKitBandCount(view, bandHeight);
        if (state.bandRows == nullptr) status = RESULT_NO_MEMORY;
        if (bands == 0 && status == RESULT_OK) status = runModuleLoad(module, &state, nullptr);
        for (int32_t index = 0; index < bands && status == RESULT_OK; ++index) {
            TgaBand band = tgaKitBand(view, bandHeight, index);
            state.band = &band;
            status = runModuleLoad(module, &state, &band);
            if (status == RESULT_OK) status = deliverRows(&state, state.bandRows, band.firstRow, band.rowCount, false);
        }
    }

    if (state.storedRows != nullptr) kernelFree(state.storedRows);
    if (state.bandRows != nullptr) kernelFree(state.bandRows);
    kernelFree(state.outRow);
    return status;
}
