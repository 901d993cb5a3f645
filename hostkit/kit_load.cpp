// SPDX-License-Identifier: MIT
// Band planning for uncompressed files, and whole loads into converted rows
// handed over top row first.
#include <errno.h>
#include <string.h>

#include <atomic>
#include <new>

#include "kit_internal.h"
#include "tga_format.h"
#include "tgakernel.h"
#include "workers.h"

namespace {

using namespace tgakit;

// A row callback's answer that ends the alpha scan early: positive, so that
// it cannot be taken for one of the module's codes.
const int32_t kStopScan = 3;
const int32_t kDefaultBufferHint = 65536;
// Stored bytes a band of an uncompressed bottom-up file holds when the host
// names no band height: each band is a module load, which reads the header,
// image ID and colour map again and opens the file once more.
const int64_t kDefaultBandBytes = int64_t(8) << 20;
// The bytes of a band of stored rows in memory: each is a block of its own,
// taken when its first row comes, so that no block is ever copied into a
// larger one and a header claiming more rows than the file holds costs no
// more than a band beyond the rows it does hold (and no band is larger than
// the rows the file's data can hold). Each is given huge pages where the
// system has them.
const int64_t kStoredBandBytes = int64_t(8) << 20;
// The bytes of a band of stored rows that go through a temporary file: the
// memory such a load holds besides its rows' buffers.
const int64_t kSpillBandBytes = int64_t(8) << 20;

// A whole load of an uncompressed file goes in bands, each a module load on
// a thread of its own, when the picture holds this many bytes a band: the
// page cache's copy and the conversion then run on every processor, where
// one thread gets a fraction of the memory's bandwidth.
const int64_t kPictureBandBytes = int64_t(4) << 20;
const int32_t kMostPictureBands = 8;
// A run-length file's module load reads ahead from this many bytes of file.
const int64_t kReadAheadBytes = int64_t(4) << 20;
// A whole load of a run-length file hands its rows to threads to convert
// (kit_handoff.cpp) from this many bytes of picture.
const int64_t kHandOffBytes = int64_t(8) << 20;
// A band's answer once another band failed: positive, as kStopScan.
const int32_t kBandStopped = 4;

std::atomic<int64_t> memoryBudget{TGAKIT_DEFAULT_MEMORY_BUDGET};
std::atomic<int32_t> loadThreads{0};  // tgaKitSetThreads

struct PictureBands;

// One kit load: what every row callback of its module loads shares.
struct LoadState {
    // A caller's null result and options stand for these.
    TgaKitLoadResult ownResult;
    TgaKitLoadOptions defaultOptions;
    const TgaKitLoadOptions *options;
    TgaKitRowSink sink;
    void *context;
    TgaKitLoadResult *result;
    const char *fileName;
    TgaFileIdentity identity;  // the file the view was read from
    int32_t alphaKind;
    int32_t format;
    bool converterReady;
    // The module's palette (blue, green, red, 0), kept from the first load
    // that made one, so that a converter can be prepared after the load.
    bool paletteKept;
    bool paletteMade;
    int32_t paletteColors;
    uint8_t paletteEntries[KERNEL_PALETTE_BYTES];
    uint8_t *outRow;  // one converted row
    // Uncompressed bottom-up files: the converted rows of the current band
    // (the band a whole load in bands is loading, without bandRows).
    uint8_t *bandRows;
    const TgaBand *band;
    // Run-length bottom-up files: the stored rows so far, in file order, in
    // bands of storedBandRows rows. In memory each band is a block of
    // storedBands; over the memory budget (spilling) storedBands[0] holds the
    // band being filled, and each full band goes to the temporary file
    // (spillFile, made at the first band's write) when the next begins.
    bool keepStored;
    size_t storedRowBytes;
    int32_t storedCount;
    int32_t storedBandRows;
    uint8_t **storedBands;
    int32_t storedBandCount;  // entries of storedBands
    bool spilling;
    int spillFile;
    int spillErrno;  // why the temporary failed, kept for the caller
    // A whole load into the host's picture: asked for at the first row.
    TgaKitPictureBuffer pictureBuffer;
    TgaKitRowPlaced rowPlaced;  // may be null
    void *pictureContext;
    uint8_t *picture;
    size_t pictureStride;
    // The alpha scan: set when a non-zero alpha value turned up. A scan load
    // of its own (scanning), or over the stored rows as they come
    // (scanKept, with a converter of its own).
    bool scanning;
    bool scanKept;
    bool scanConverterReady;
    bool alphaSeen;
    TgaRowConverter scanConverter;
    // A whole load in bands on several threads: what every band's state
    // shares (null for a load of one thread).
    PictureBands *pictureBands;
    // A whole load in one band whose rows threads beside it convert.
    RowHandOff *handOff;
    bool readingAhead;  // the module load's file is read ahead on a thread of its own
};

// The bands of a whole load. The calling thread loads the top band; at its
// first row, once the picture and the converter are there, it starts the
// threads that load the others, each band a state of its own made from
// `shared`.
struct PictureBands {
    const TgaModule *module;
    LoadState *first;         // the calling thread's
    TgaKitLoadResult shared;  // the view and converter, as settled at the first row
    int32_t count;
    TgaBand band[kMostPictureBands];
    int32_t status[kMostPictureBands];
    int32_t rowsPlaced[kMostPictureBands];
    std::atomic<int32_t> next;  // the next band nobody took
    std::atomic<bool> failed;   // a band failed: the others stop at their next row
    bool started;
    tgathreads::WorkerGroup *workers;
};

// Keeps the palette of the module's first load (the same file makes the
// same palette each time).
void keepPalette(LoadState *state, const BitmapDesc *bitmap) {
    if (state->paletteKept) return;
    state->paletteKept = true;
    if (bitmap->palette == nullptr) return;
    const uint8_t *entries = kernelPaletteEntries(bitmap->palette);
    if (entries == nullptr) return;
    memcpy(state->paletteEntries, entries, sizeof state->paletteEntries);
    state->paletteColors = kernelPaletteColors(bitmap->palette);
    state->paletteMade = true;
}

// Prepares converter at format and kind from the kept palette; a 32-bit
// map's alpha comes from the view, which read it with the header.
int32_t prepareFromPalette(const LoadState *state, TgaRowConverter *converter, int32_t format, int32_t kind) {
    const TgaHeaderView *view = &state->result->view;
    // Without it the map's alpha would silently become opaque.
    if (kind != TGAKIT_ALPHA_NONE && storedKindOf(view) == STORED_INDEX && view->colorMapEntrySize == 32 &&
        !view->colorMapAlphaRead)
        return RESULT_READ_FAILED;
    const uint8_t *entries = state->paletteMade ? state->paletteEntries : nullptr;
    return tgaKitPrepareConverter(converter, view, format, kind, entries, state->paletteColors, -1);
}

// Prepares the load's converter (once per kit load): the scan's RGBA with
// straight alpha during a scan load, else the rows' format and alpha.
int32_t prepareOnce(LoadState *state) {
    if (state->converterReady) return TGAKIT_OK;
    int32_t kind = state->scanning ? TGAKIT_ALPHA_STRAIGHT : state->alphaKind;
    int32_t format = state->scanning ? TGAKIT_FORMAT_RGBA : state->format;
    int32_t result = prepareFromPalette(state, &state->result->converter, format, kind);
    if (result == TGAKIT_OK) state->converterReady = true;
    return result;
}

// A block of bytes through the kernel library; null when the size cannot be had.
uint8_t *allocate(uint64_t bytes) {
    if (bytes > 0xFFFFFFF0u) return nullptr;
    return static_cast<uint8_t *>(kernelAlloc(uint32_t(bytes == 0 ? 1 : bytes)));
}

// Writes the full band of stored rows before firstRow (the first of the next)
// to the temporary file, made at the first band.
int32_t spillBand(LoadState *state, int32_t firstRow) {
    if (state->spillFile < 0) state->spillFile = openSpillFile();
    size_t bytes = size_t(state->storedBandRows) * state->storedRowBytes;
    int64_t offset = int64_t(firstRow - state->storedBandRows) * int64_t(state->storedRowBytes);
    if (state->spillFile < 0 || !spillWrite(state->spillFile, state->storedBands[0], bytes, offset)) {
        state->spillErrno = errno;
        return TGAKIT_TEMPORARY_FAILED;
    }
    return 1;
}

// The block that holds stored row rowIndex, taken (in memory) or emptied
// (over the budget) at its band's first row; null when it cannot be had.
uint8_t *storedBlock(LoadState *state, int32_t rowIndex, int32_t *failure) {
    int32_t band = rowIndex / state->storedBandRows;
    bool bandStarts = rowIndex % state->storedBandRows == 0;
    if (state->spilling) {
        if (bandStarts && rowIndex > 0) {
            *failure = spillBand(state, rowIndex);
            if (*failure != 1) return nullptr;
        }
        return state->storedBands[0];
    }
    if (band >= state->storedBandCount) return nullptr;
    if (state->storedBands[band] == nullptr) {
        int32_t left = state->result->view.height - rowIndex;
        int32_t rows = left < state->storedBandRows ? left : state->storedBandRows;
        size_t bytes = size_t(rows) * state->storedRowBytes;
        state->storedBands[band] = allocate(bytes);
        if (state->storedBands[band] != nullptr) adviseHugePages(state->storedBands[band], bytes);
        *failure = RESULT_NO_MEMORY;
    }
    return state->storedBands[band];
}

// Whether a stored row holds a non-zero alpha value, through an RGBA
// converter with straight alpha.
bool rowHasAlpha(const TgaRowConverter *converter, const uint8_t *storedRow, uint8_t *outRow) {
    tgaKitConvertRow(converter, storedRow, outRow);
    for (int32_t x = 0; x < converter->width; ++x) {
        if (outRow[size_t(x) * 4 + 3] != 0) return true;
    }
    return false;
}

// Keeps a stored row of a bottom-up run-length file, scanning its alpha
// when the scan shares the load.
int32_t keepStoredRow(LoadState *state, const uint8_t *lineBuffer, int32_t rowIndex) {
    const TgaHeaderView *view = &state->result->view;
    if (rowIndex != state->storedCount || rowIndex >= view->height) return RESULT_READ_FAILED;
    int32_t failure = RESULT_FAIL;
    uint8_t *block = storedBlock(state, rowIndex, &failure);
    if (block == nullptr) return failure;
    size_t inBand = size_t(rowIndex % state->storedBandRows);
    memcpy(block + inBand * state->storedRowBytes, lineBuffer, state->storedRowBytes);
    state->storedCount = rowIndex + 1;
    if (state->scanKept && !state->alphaSeen) {
        if (!state->scanConverterReady) {
            int32_t prepared =
                prepareFromPalette(state, &state->scanConverter, TGAKIT_FORMAT_RGBA, TGAKIT_ALPHA_STRAIGHT);
            if (prepared != TGAKIT_OK) return prepared;
            state->scanConverterReady = true;
        }
        state->alphaSeen = rowHasAlpha(&state->scanConverter, lineBuffer, state->outRow);
    }
    return 1;
}

void loadBandsLeft(void *context);

// Starts the threads of the bands after the first, which the first band's
// first row found a picture and a converter for. Where no thread starts, the
// calling thread loads every band in turn.
void startPictureBands(PictureBands *bands) {
    bands->shared = *bands->first->result;
    bands->started = true;
    bands->workers = tgathreads::startWorkers(bands->count - 1, loadBandsLeft, bands);
}

// A whole load in one band of a picture of kHandOffBytes at least: its rows
// are converted by threads beside the calling one, where there are any.
void startHandOff(LoadState *state) {
    const TgaKitLoadResult *result = state->result;
    const TgaHeaderView *view = &result->view;
    int64_t bytes = int64_t(state->pictureStride) * view->height;
    if (bytes < kHandOffBytes) return;
    // Stored bytes that are the picture's (gray rows, indices) gain nothing:
    // copying them to a chunk costs what copying them to the picture does.
    const TgaRowConverter *converter = &result->converter;
    bool copiedAsStored =
        !converter->mirror && ((converter->storedKind == STORED_GRAY && converter->format == TGAKIT_FORMAT_GRAY) ||
                               (converter->storedKind == STORED_INDEX && converter->format == TGAKIT_FORMAT_INDEX));
    if (copiedAsStored) return;
    // With two processors the thread reading ahead is worth more than one
    // converting (measured): three threads would share two.
    int32_t threads = threadsToUse();
    if (threads < (state->readingAhead ? 3 : 2)) return;
    state->handOff = startRowHandOff(&result->converter, size_t(view->width) * size_t(view->pixelBytes), state->picture,
                                     state->pictureStride, threads);
}

// Places a row of a whole load in the host's picture, asking for the
// picture at the first row.
int32_t placePictureRow(LoadState *state, const uint8_t *lineBuffer, int32_t rowIndex) {
    TgaKitLoadResult *result = state->result;
    const TgaHeaderView *view = &result->view;
    PictureBands *bands = state->pictureBands;
    if (bands != nullptr && bands->failed.load(std::memory_order_relaxed)) return kBandStopped;
    const TgaBand *band = state->band;  // the load's band when it goes in bands
    if (rowIndex < 0 || rowIndex >= (band != nullptr ? band->rowCount : view->height)) return RESULT_READ_FAILED;
    if (state->picture == nullptr) {
        size_t rowBytes = size_t(result->converter.width) * size_t(tgaKitFormatBytes(result->converter.format));
        state->picture = state->pictureBuffer(state->pictureContext, result, &state->pictureStride);
        if (state->picture == nullptr) return RESULT_NO_MEMORY;
        if (state->pictureStride < rowBytes) return RESULT_FAIL;
        if (bands != nullptr) startPictureBands(bands);
        if (bands == nullptr && state->rowPlaced == nullptr) startHandOff(state);
    }
    int32_t pictureRow = tgaKitPictureRow(view, band, rowIndex);
    if (state->handOff != nullptr) {
        handOverRow(state->handOff, lineBuffer, pictureRow);
        ++result->rowsDelivered;
        return 1;
    }
    tgaKitConvertRow(&result->converter, lineBuffer, state->picture + size_t(pictureRow) * state->pictureStride);
    ++result->rowsDelivered;
    return state->rowPlaced != nullptr ? state->rowPlaced(state->pictureContext, pictureRow) : 1;
}

int32_t TGA_CALL receiveRow(TgaHostWord callbackContext, BitmapDesc *bitmap, uint8_t *lineBuffer, int32_t /*flags*/,
                            int32_t rowIndex, int32_t /*rowsInBuffer*/, TgaHostWord /*callbackParam*/) {
    LoadState *state = reinterpret_cast<LoadState *>(callbackContext);
    keepPalette(state, bitmap);
    if (state->keepStored) return keepStoredRow(state, lineBuffer, rowIndex);
    int32_t prepared = prepareOnce(state);
    if (prepared != TGAKIT_OK) return prepared;
    TgaKitLoadResult *result = state->result;
    const TgaRowConverter *converter = &result->converter;
    const TgaHeaderView *view = &result->view;

    if (state->scanning) {
        if (!rowHasAlpha(converter, lineBuffer, state->outRow)) return 1;
        state->alphaSeen = true;
        return kStopScan;
    }
    if (state->pictureBuffer != nullptr) return placePictureRow(state, lineBuffer, rowIndex);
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

// One fltLoad of the file (a band, or the whole when band is null), once the
// file is seen to be the one the view was read from; the palette object it
// makes is freed here, after the kit kept its entries.
int32_t runModuleLoad(const TgaModule *module, LoadState *state, const TgaBand *band) {
    TgaFileIdentity now;
    readFileIdentity(state->fileName, &now);
    if (!sameFileIdentity(&state->identity, &now)) return TGAKIT_FILE_CHANGED;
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
    // The module reads a run-length file 8 KiB at a time; gathered, the
    // system sees reads of about 1 MiB. A whole run-length file's reads go
    // ahead on a thread of their own, the page cache's copy beside the
    // decoding, where the kit may use one.
    bool readAhead = view->runLength && !state->scanning && view->fileSize >= kReadAheadBytes && threadsToUse() >= 2;
    state->readingAhead = readAhead;
    int32_t wasGathering = kernelGatherReads(readAhead ? KERNEL_READ_AHEAD : 1);
    int32_t result = module->load(&request);
    kernelGatherReads(wasGathering);
    // A picture of no rows still gets its converter (and a failed load's
    // palette object is freed all the same).
    if (result == RESULT_OK) {
        keepPalette(state, &bitmap);
        if (!state->keepStored) result = prepareOnce(state);
    }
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

// Hands the converted rows kept for a band to the sink.
int32_t deliverRows(LoadState *state, const uint8_t *rows, int32_t firstRow, int32_t count) {
    TgaKitLoadResult *result = state->result;
    const TgaRowConverter *converter = &result->converter;
    size_t outBytes = size_t(converter->width) * size_t(tgaKitFormatBytes(converter->format));
    for (int32_t i = 0; i < count; ++i) {
        int32_t answer = state->sink(state->context, converter, firstRow + i, rows + size_t(i) * outBytes);
        if (answer != 1) return answer;
        ++result->rowsDelivered;
    }
    return TGAKIT_OK;
}

// Hands the stored rows of a bottom-up run-length file to the sink, top row
// (the last stored) first, band by band: over the budget each band but the
// last (still in memory) read back from the temporary file.
int32_t deliverStoredRows(LoadState *state) {
    TgaKitLoadResult *result = state->result;
    const TgaRowConverter *converter = &result->converter;
    int32_t height = result->view.height;
    int32_t lastBand = (state->storedCount - 1) / state->storedBandRows;
    for (int32_t band = lastBand; band >= 0; --band) {
        int32_t first = band * state->storedBandRows;
        int32_t count =
            state->storedCount - first < state->storedBandRows ? state->storedCount - first : state->storedBandRows;
        const uint8_t *rows = state->storedBands[state->spilling ? 0 : band];
        if (state->spilling && band != lastBand &&
            !spillRead(state->spillFile, state->storedBands[0], size_t(count) * state->storedRowBytes,
                       int64_t(first) * int64_t(state->storedRowBytes))) {
            state->spillErrno = errno;
            return TGAKIT_TEMPORARY_FAILED;
        }
        for (int32_t i = count - 1; i >= 0; --i) {
            // Stored row s of a bottom-up file is picture row height - 1 - s.
            tgaKitConvertRow(converter, rows + size_t(i) * state->storedRowBytes, state->outRow);
            int32_t answer = state->sink(state->context, converter, height - 1 - (first + i), state->outRow);
            if (answer != 1) return answer;
            ++result->rowsDelivered;
        }
    }
    return TGAKIT_OK;
}

// Plans the stored rows' bands: in memory within the budget, in bands of
// 8 MiB; over it through the temporary file, in bands of at most 8 MiB and
// the budget. A band holds one row at least and no more than the picture.
// TGAKIT_OK, or RESULT_NO_MEMORY when the table of bands (or over the budget
// the one band's block) cannot be had.
int32_t planStoredRows(LoadState *state) {
    const TgaHeaderView *view = &state->result->view;
    int64_t budget = memoryBudget.load();
    int64_t rowBytes = int64_t(state->storedRowBytes);
    state->spilling = rowBytes > 0 && int64_t(view->height) * rowBytes > budget;
    int64_t bandBytes = !state->spilling ? kStoredBandBytes : budget < kSpillBandBytes ? budget : kSpillBandBytes;
    int64_t rows = rowBytes > 0 ? bandBytes / rowBytes : view->height;
    if (!state->spilling && view->fileSize >= 0 && rowBytes > 0) {
        // A packet of 1 + pixelBytes bytes holds at most 128 pixels.
        int64_t dataBytes = view->fileSize - view->pixelDataOffset;
        int64_t pixelsHeld = (dataBytes / (1 + view->pixelBytes) + 1) * 128;
        int64_t rowsHeld = pixelsHeld / view->width + 1;
        if (rowsHeld < rows) rows = rowsHeld;
    }
    state->storedBandRows = int32_t(rows < 1 ? 1 : rows > view->height ? view->height : rows);
    if (state->storedBandRows < 1) state->storedBandRows = 1;
    state->storedBandCount = state->spilling ? 1 : tgaKitBandCount(view, state->storedBandRows);
    if (state->storedBandCount == 0) return TGAKIT_OK;
    state->storedBands = reinterpret_cast<uint8_t **>(allocate(uint64_t(state->storedBandCount) * sizeof(uint8_t *)));
    if (state->storedBands == nullptr) return RESULT_NO_MEMORY;
    for (int32_t i = 0; i < state->storedBandCount; ++i) state->storedBands[i] = nullptr;
    if (!state->spilling) return TGAKIT_OK;
    state->storedBands[0] = allocate(uint64_t(state->storedBandRows) * state->storedRowBytes);
    return state->storedBands[0] != nullptr ? TGAKIT_OK : RESULT_NO_MEMORY;
}

// Settles the rows' alpha under the auto rule, by a scan load of its own
// unless the load keeps every stored row anyway (scanKept: then after it).
int32_t settleAlpha(const TgaModule *module, LoadState *state) {
    TgaKitLoadResult *result = state->result;
    if (state->options->alphaRule != TGAKIT_ALPHA_AUTO || state->alphaKind == TGAKIT_ALPHA_NONE) return TGAKIT_OK;
    if (state->scanKept) return TGAKIT_OK;
    int32_t status = scanAlpha(module, state);
    if (status == RESULT_OK && !state->alphaSeen) {
        state->alphaKind = TGAKIT_ALPHA_NONE;
        result->alphaAllZero = 1;
    }
    return status;
}

// A bottom-up run-length file: one load keeps the stored rows (and scans
// their alpha), then the converter is settled and the rows go out top first.
int32_t loadKeepingRows(const TgaModule *module, LoadState *state) {
    TgaKitLoadResult *result = state->result;
    const TgaHeaderView *view = &result->view;
    state->keepStored = true;
    state->storedRowBytes = size_t(view->width) * size_t(view->pixelBytes);
    int32_t status = planStoredRows(state);
    if (status != TGAKIT_OK) return status;
    status = runModuleLoad(module, state, nullptr);
    state->keepStored = false;
    if (status == RESULT_OK && state->storedCount != view->height) status = RESULT_READ_FAILED;
    if (status == RESULT_OK && state->scanKept && !state->alphaSeen) {
        state->alphaKind = TGAKIT_ALPHA_NONE;
        result->alphaAllZero = 1;
    }
    // A failed load that delivered rows still tells the rows' format.
    if (status != RESULT_OK && !state->paletteKept) return status;
    if (state->options->format == TGAKIT_FORMAT_NATURAL) state->format = tgaKitNaturalFormat(view, state->alphaKind);
    int32_t prepared = prepareOnce(state);
    if (status != RESULT_OK) return status;
    status = prepared;
    if (status == TGAKIT_OK && view->height > 0) status = deliverStoredRows(state);
    return status;
}

// An uncompressed bottom-up file: bands from the top, each read by one load.
int32_t loadInBands(const TgaModule *module, LoadState *state) {
    const TgaHeaderView *view = &state->result->view;
    size_t storedBytes = size_t(view->width) * size_t(view->pixelBytes);
    int32_t bandHeight = state->options->bandHeight;
    if (bandHeight < 1) {
        int64_t rows = storedBytes > 0 ? kDefaultBandBytes / int64_t(storedBytes) : view->height;
        bandHeight = int32_t(rows < 1 ? 1 : rows > view->height ? view->height : rows);
        if (bandHeight < 1) bandHeight = 1;
    }
    if (bandHeight > view->height && view->height > 0) bandHeight = view->height;
    // A file shorter than its header claims fails at the top band: its band
    // buffer is no larger than the rows the file holds.
    if (view->fileSize >= 0 && storedBytes > 0) {
        int64_t rowsHeld = (view->fileSize - view->pixelDataOffset) / int64_t(storedBytes);
        if (rowsHeld < bandHeight) bandHeight = int32_t(rowsHeld < 1 ? 1 : rowsHeld);
    }
    int32_t formatBytes = tgaKitFormatBytes(state->format);
    state->bandRows = allocate(uint64_t(view->width) * uint64_t(formatBytes) * uint64_t(bandHeight));
    if (state->bandRows == nullptr) return RESULT_NO_MEMORY;
    int32_t bands = tgaKitBandCount(view, bandHeight);
    if (bands == 0) return runModuleLoad(module, state, nullptr);
    int32_t status = RESULT_OK;
    for (int32_t index = 0; index < bands && status == RESULT_OK; ++index) {
        TgaBand band = tgaKitBand(view, bandHeight, index);
        state->band = &band;
        status = runModuleLoad(module, state, &band);
        if (status == RESULT_OK) status = deliverRows(state, state->bandRows, band.firstRow, band.rowCount);
    }
    return status;
}

// One band of a whole load in bands, on a state of its own made from the
// first band's: the converter and picture are there already.
int32_t loadPictureBand(PictureBands *bands, int32_t index) {
    if (bands->failed.load()) return kBandStopped;
    const LoadState *first = bands->first;
    TgaKitLoadResult result = bands->shared;
    result.rowsDelivered = 0;
    LoadState state = {};
    state.options = first->options;
    state.result = &result;
    state.fileName = first->fileName;
    state.identity = first->identity;
    state.alphaKind = first->alphaKind;
    state.format = first->format;
    state.converterReady = true;
    state.paletteKept = true;  // the converter holds the palette already
    state.pictureBuffer = first->pictureBuffer;
    state.pictureContext = first->pictureContext;
    state.picture = first->picture;
    state.pictureStride = first->pictureStride;
    state.band = &bands->band[index];
    state.pictureBands = bands;
    state.spillFile = -1;
    int32_t status = runModuleLoad(bands->module, &state, state.band);
    bands->rowsPlaced[index] = result.rowsDelivered;
    if (status != RESULT_OK && status != kBandStopped) bands->failed.store(true);
    return status;
}

// A thread's share of the bands: each band nobody took yet.
void loadBandsLeft(void *context) {
    PictureBands *bands = static_cast<PictureBands *>(context);
    for (int32_t index = bands->next.fetch_add(1); index < bands->count; index = bands->next.fetch_add(1))
        bands->status[index] = loadPictureBand(bands, index);
}

// The bands a whole load of an uncompressed file is split into: one a
// thread the kit may use (tgaKitSetThreads), each of kPictureBandBytes
// of the picture at least; 1 for a run-length file (its rows can only be
// decoded in turn) and for a watched load (its rows are told in file order).
int32_t pictureBandCount(const LoadState *state) {
    const TgaHeaderView *view = &state->result->view;
    if (state->rowPlaced != nullptr || view->runLength || view->height < 2) return 1;
    int64_t bytes = int64_t(view->width) * view->height * tgaKitFormatBytes(state->format);
    int64_t count = bytes / kPictureBandBytes;
    if (count < 2) return 1;
    int32_t threads = threadsToUse();
    if (count > threads) count = threads;
    if (count > kMostPictureBands) count = kMostPictureBands;
    return int32_t(count);
}

// A whole load of an uncompressed file in bands: the calling thread loads
// the top band and, once the picture is there, the threads the others (see
// PictureBands). The first failure of a band, from the top, is the load's;
// rowsDelivered counts the rows every band placed.
int32_t loadPictureInBands(const TgaModule *module, LoadState *state, int32_t count) {
    const TgaHeaderView *view = &state->result->view;
    PictureBands *bands = reinterpret_cast<PictureBands *>(allocate(sizeof(PictureBands)));
    if (bands == nullptr) return runModuleLoad(module, state, nullptr);
    new (bands) PictureBands();
    int32_t bandHeight = int32_t((int64_t(view->height) + count - 1) / count);
    bands->module = module;
    bands->first = state;
    bands->count = tgaKitBandCount(view, bandHeight);
    for (int32_t i = 0; i < bands->count; ++i) {
        bands->band[i] = tgaKitBand(view, bandHeight, i);
        bands->status[i] = kBandStopped;
    }
    bands->next.store(1);
    state->band = &bands->band[0];
    state->pictureBands = bands;
    bands->status[0] = runModuleLoad(module, state, state->band);
    if (bands->status[0] != RESULT_OK && bands->status[0] != kBandStopped) bands->failed.store(true);
    if (bands->started) {
        loadBandsLeft(bands);
        tgathreads::joinWorkers(bands->workers);
    }
    int32_t status = RESULT_OK;
    bool stopped = false;
    for (int32_t i = 0; i < bands->count; ++i) {
        if (i > 0) state->result->rowsDelivered += bands->rowsPlaced[i];
        stopped = stopped || bands->status[i] == kBandStopped;
        if (bands->status[i] != RESULT_OK && bands->status[i] != kBandStopped && status == RESULT_OK)
            status = bands->status[i];
    }
    // A band stops only for another's failure, or was never loaded when the
    // first band failed before its first row.
    if (status == RESULT_OK && stopped) status = RESULT_FAIL;
    state->band = nullptr;
    state->pictureBands = nullptr;
    bands->~PictureBands();
    kernelFree(bands);
    return status;
}

// What every kit load does first: the view (the host's, else read here), its
// checks, the state. TGAKIT_OK or the load's failure.
int32_t beginLoad(const TgaModule *module, const char *fileName, const TgaHeaderView *view,
                  const TgaKitLoadOptions *options, TgaKitLoadResult *result, LoadState *state) {
    if (module == nullptr || module->load == nullptr) return RESULT_FAIL;
    if (fileName == nullptr) return RESULT_NO_FILE_NAME;
    if (view != nullptr) {
        result->view = *view;
    } else {
        int32_t status = tgaKitReadHeaderOfFile(fileName, &result->view);
        if (status != TGAKIT_OK) return status;
    }
    view = &result->view;
    if (view->bytesRead < TGA_HEADER_BYTES) return RESULT_READ_FAILED;
    if (!view->loadable || storedKindOf(view) == STORED_NONE) return RESULT_BAD_FORMAT;
    // A format the file cannot be converted to is refused before any load, so
    // that the answer does not hang on whether a first row can be read.
    if (options->format != TGAKIT_FORMAT_NATURAL) {
        TgaRowConverter probe;
        if (tgaKitPrepareConverter(&probe, view, options->format, TGAKIT_ALPHA_NONE, nullptr, 0, -1) != TGAKIT_OK)
            return RESULT_BAD_FORMAT;
    }
    state->options = options;
    state->result = result;
    state->fileName = fileName;
    state->identity = view->identity;
    if (!state->identity.known) readFileIdentity(fileName, &state->identity);
    state->alphaKind = tgaKitDeclaredAlpha(view, options->alphaRule);
    state->format = options->format;
    // A 32-bit map whose alpha the header read could not have: refused
    // before any load, rather than written opaque.
    if (state->alphaKind != TGAKIT_ALPHA_NONE && storedKindOf(view) == STORED_INDEX && view->colorMapEntrySize == 32 &&
        !view->colorMapAlphaRead)
        return RESULT_READ_FAILED;
    state->outRow = allocate(uint64_t(view->width) * 4);
    if (state->outRow == nullptr) return RESULT_NO_MEMORY;
    return TGAKIT_OK;
}

// What a load through a row sink does first: its result (the state's own
// when null) cleared, its options (defaults when null), the sink, then
// beginLoad. state->result and
// state->options are set even when it fails, for endLoad and the caller.
int32_t beginRowLoad(const TgaModule *module, const char *fileName, const TgaHeaderView *view,
                     const TgaKitLoadOptions *options, TgaKitRowSink sink, void *context, TgaKitLoadResult *result,
                     LoadState *state) {
    if (result == nullptr) result = &state->ownResult;
    memset(result, 0, sizeof *result);
    state->result = result;
    state->options = options != nullptr ? options : &state->defaultOptions;
    state->spillFile = -1;
    state->sink = sink;
    state->context = context;
    if (sink == nullptr) return RESULT_FAIL;
    return beginLoad(module, fileName, view, state->options, result, state);
}

// Releases what a load holds; errno is left as the temporary's failure set
// it, for the caller's message.
void endLoad(LoadState *state) {
    closeSpillFile(state->spillFile);
    if (state->storedBands != nullptr) {
        for (int32_t i = 0; i < state->storedBandCount; ++i) {
            if (state->storedBands[i] != nullptr) kernelFree(state->storedBands[i]);
        }
        kernelFree(state->storedBands);
    }
    if (state->bandRows != nullptr) kernelFree(state->bandRows);
    if (state->outRow != nullptr) kernelFree(state->outRow);
    if (state->spillErrno != 0) errno = state->spillErrno;
}

}  // namespace

extern "C" TGAKIT_API int64_t tgaKitSetMemoryBudget(int64_t bytes) {
    return memoryBudget.exchange(bytes > 0 ? bytes : TGAKIT_DEFAULT_MEMORY_BUDGET);
}

extern "C" TGAKIT_API int64_t tgaKitMemoryBudget(void) { return memoryBudget.load(); }

namespace tgakit {

int32_t threadsToUse() {
    int32_t threads = loadThreads.load();
    return threads > 0 ? threads : tgathreads::usableProcessors();
}

}  // namespace tgakit

extern "C" TGAKIT_API int32_t tgaKitSetThreads(int32_t threads) {
    return loadThreads.exchange(threads > 0 ? threads : 0);
}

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

extern "C" TGAKIT_API int32_t tgaKitLoadWithView(const TgaModule *module, const char *fileName,
                                                 const TgaHeaderView *view, const TgaKitLoadOptions *options,
                                                 TgaKitRowSink sink, void *context, TgaKitLoadResult *result) {
    LoadState load = {};
    LoadState *state = &load;
    int32_t status = beginRowLoad(module, fileName, view, options, sink, context, result, state);
    options = state->options;
    view = &state->result->view;
    // Bottom-up run-length files keep every stored row: the scan runs over them.
    if (status == TGAKIT_OK && !view->topToBottom && view->runLength && options->alphaRule == TGAKIT_ALPHA_AUTO &&
        state->alphaKind != TGAKIT_ALPHA_NONE)
        state->scanKept = true;
    if (status == TGAKIT_OK) status = settleAlpha(module, state);
    if (status == TGAKIT_OK && state->format == TGAKIT_FORMAT_NATURAL && !state->scanKept)
        state->format = tgaKitNaturalFormat(view, state->alphaKind);

    if (status != TGAKIT_OK) {
        // the view's, the scan's or a block's failure is the load's
    } else if (view->topToBottom) {
        status = runModuleLoad(module, state, nullptr);
    } else if (view->runLength) {
        status = loadKeepingRows(module, state);
    } else {
        status = loadInBands(module, state);
    }
    endLoad(state);
    return status;
}

extern "C" TGAKIT_API int32_t tgaKitLoadInStoredOrder(const TgaModule *module, const char *fileName,
                                                      const TgaHeaderView *view, const TgaKitLoadOptions *options,
                                                      TgaKitRowSink sink, void *context, TgaKitLoadResult *result) {
    LoadState load = {};
    LoadState *state = &load;
    int32_t status = beginRowLoad(module, fileName, view, options, sink, context, result, state);
    if (status == TGAKIT_OK) status = settleAlpha(module, state);
    if (status == TGAKIT_OK && state->format == TGAKIT_FORMAT_NATURAL)
        state->format = tgaKitNaturalFormat(&state->result->view, state->alphaKind);
    // Each row goes to the sink as the module hands it over, with its place.
    if (status == TGAKIT_OK) status = runModuleLoad(module, state, nullptr);
    endLoad(state);
    return status;
}

extern "C" TGAKIT_API int32_t tgaKitLoad(const TgaModule *module, const char *fileName,
                                         const TgaKitLoadOptions *options, TgaKitRowSink sink, void *context,
                                         TgaKitLoadResult *result) {
    return tgaKitLoadWithView(module, fileName, nullptr, options, sink, context, result);
}

extern "C" TGAKIT_API int32_t tgaKitLoadPicture(const TgaModule *module, const char *fileName,
                                                const TgaHeaderView *view, const TgaKitLoadOptions *options,
                                                TgaKitPictureBuffer buffer, void *context, TgaKitLoadResult *result) {
    return tgaKitLoadPictureWatched(module, fileName, view, options, buffer, nullptr, context, result);
}

extern "C" TGAKIT_API int32_t tgaKitLoadPictureWatched(const TgaModule *module, const char *fileName,
                                                       const TgaHeaderView *view, const TgaKitLoadOptions *options,
                                                       TgaKitPictureBuffer buffer, TgaKitRowPlaced placed,
                                                       void *context, TgaKitLoadResult *result) {
    TgaKitLoadResult ownResult;
    if (result == nullptr) result = &ownResult;
    memset(result, 0, sizeof *result);
    if (buffer == nullptr) return RESULT_FAIL;
    TgaKitLoadOptions defaults = {};
    if (options == nullptr) options = &defaults;
    LoadState load = {};
    LoadState *state = &load;
    state->spillFile = -1;
    state->pictureBuffer = buffer;
    state->rowPlaced = placed;
    state->pictureContext = context;
    int32_t status = beginLoad(module, fileName, view, options, result, state);
    if (status == TGAKIT_OK && !result->view.holdsPixels) status = RESULT_READ_FAILED;
    if (status == TGAKIT_OK) status = settleAlpha(module, state);
    if (status == TGAKIT_OK && state->format == TGAKIT_FORMAT_NATURAL)
        state->format = tgaKitNaturalFormat(&result->view, state->alphaKind);
    // Each row goes straight to its place, whatever the origin: one load, or
    // one a band of an uncompressed file on each thread.
    int32_t bandCount = status == TGAKIT_OK ? pictureBandCount(state) : 1;
    if (status == TGAKIT_OK && bandCount > 1) {
        status = loadPictureInBands(module, state, bandCount);
    } else if (status == TGAKIT_OK) {
        status = runModuleLoad(module, state, nullptr);
    }
    // The rows handed to converting threads are in place once they end.
    finishRowHandOff(state->handOff);
    state->handOff = nullptr;
    // A picture of no rows is still asked for, in the format settled.
    if (status == TGAKIT_OK && state->picture == nullptr) {
        state->picture = buffer(context, result, &state->pictureStride);
        if (state->picture == nullptr) status = RESULT_NO_MEMORY;
    }
    endLoad(state);
    return status;
}
