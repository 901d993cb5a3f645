// SPDX-License-Identifier: MIT
// fltLoad on arbitrary bytes, served from memory by the test kernel.
//
// Input: the file's bytes, then 16 option bytes (see Options below) that pick
// the target bitmap's width and bitsPerPixel, bufferSizeHint, the band, a
// kernel call to fail, a memory limit, a row at which the row callback
// stops the load, and a second load of the file from inside the first row's
// callback (a run-length one must find the thread's reader busy, and the
// outer load must go on undisturbed). An independent model of the load, written here from the
// file format and the host contract, predicts the result, the bitmap's
// members, the palette and every row; the row callback compares each row as
// it arrives and checks that it lies inside the line buffer.
#include <string.h>

#include <algorithm>

#include "fuzz_common.h"
#include "platform.h"
#include "tgafilter.h"
#include "tgakernel.h"
#include "thread_state.h"

using fuzzsupport::Header;
using testkernel::Call;
using testkernel::Op;

namespace {

const char kFileName[] = "mem:load.tga";
const size_t kOptionBytes = 16;
const int32_t kMarker = -77;
KernelPalette *const kPaletteMarker = reinterpret_cast<KernelPalette *>(static_cast<intptr_t>(0x7777));
const TgaHostWord kContext = 0x0C0C;
const TgaHostWord kParam = 0x5EED;

// Allocations above this fail, as memory would; it keeps the fuzzer inside
// its own memory limit while host widths reach 2^31.
const uint32_t kMemoryLimits[16] = {64u << 20, 127,  128,  200,  255,  256,  300,  511,
                                    1000,      1024, 2047, 2048, 4095, 4096, 5000, 8191};

// The option bytes at the end of an input.
struct Options {
    bool nullName;
    bool attachFirst;  // process attach before the load; else the record is made on first need
    bool nested;       // the first row's callback loads the same file again on the same thread
    int32_t bitsPerPixel;
    int32_t width;
    int32_t bufferSizeHint;
    int32_t firstRow;
    int32_t rowCount;
    int failCall;   // 0: none; else the number-th failable call of the load fails
    int stopAtRow;  // -1: never
    int32_t stopWith;
    uint32_t memoryLimit;
};

Options readOptions(const fuzzsupport::Input &in, const Header *header) {
    Options o;
    uint8_t flags = in.u8(0);
    o.nullName = (flags & 0x01) != 0;
    o.attachFirst = (flags & 0x02) != 0;
    o.nested = (flags & 0x10) != 0;
    bool band = (flags & 0x04) != 0;
    bool failing = (flags & 0x08) != 0;
    if (failing) o.nested = false;  // a failure inside the nested load would blur which load it hit

    static const int32_t depths[6] = {1, 4, 8, 16, 24, 32};
    uint8_t depthChoice = in.u8(1) % 8;
    uint8_t aux = in.u8(2);
    int32_t fileDepth = header ? header->pixelDepth : 8;
    if (depthChoice == 0)  // what a host picks: the smallest depth that holds the file's
        o.bitsPerPixel = fileDepth <= 8 ? 8 : fileDepth <= 16 ? 16 : fileDepth <= 24 ? 24 : 32;
    else if (depthChoice <= 6)
        o.bitsPerPixel = depths[depthChoice - 1];
    else
        o.bitsPerPixel = static_cast<int8_t>(aux);

    int32_t fileWidth = header ? header->width : 0;
    switch (in.u8(3) % 12) {
    case 1: o.width = 0; break;
    case 2: o.width = -1; break;
    case 3: o.width = INT32_MAX; break;
    case 4: o.width = INT32_MIN; break;
    case 5: o.width = fileWidth + aux; break;
    case 6: o.width = fileWidth - aux; break;
    case 7: o.width = 65535; break;
    case 8: o.width = 1 << 29; break;
    case 9: o.width = INT32_MAX / 4 - 4; break;
    case 10: o.width = aux * 1000; break;
    case 11: o.width = 1; break;
    default: o.width = fileWidth; break;
    }

    // Hints up to 8 MB: with memory short the read buffer shrinks in steps of
    // 1024 bytes, so a hint near 2^31 would cost two million allocation calls.
    static const int32_t scales[4] = {1, 4, 64, 256};
    o.bufferSizeHint = static_cast<int32_t>(static_cast<int64_t>(in.s16(4)) * scales[in.u8(6) % 4]);
    // Bands mostly near the image, sometimes at the ends of the signed range.
    static const int64_t bandScales[4] = {1, 1, 256, 65536};
    int64_t bandScale = bandScales[(in.u8(6) >> 2) % 4];
    o.firstRow = band ? static_cast<int32_t>(in.s16(7) * bandScale) : 0;
    o.rowCount = band ? static_cast<int32_t>(in.s16(9) * bandScale) : (header ? header->height : 0);
    if (band && (in.u8(6) & 0x10)) o.firstRow = (in.u8(6) & 0x20) ? INT32_MAX : INT32_MIN;
    if (band && (in.u8(6) & 0x40)) o.rowCount = (in.u8(6) & 0x80) ? INT32_MAX : INT32_MIN;
    o.failCall = failing ? in.u16(11) : 0;
    o.stopAtRow = in.u8(13) == 0 ? -1 : in.u8(13) - 1;
    o.stopWith = static_cast<int8_t>(in.u8(14));
    o.memoryLimit = kMemoryLimits[in.u8(15) % 16];
    return o;
}

// What the model predicts.
struct Expected {
    int32_t result = RESULT_OK;
    bool membersWritten = false;  // colors, palette, orientation, colorOrder
    int32_t colors = 0;
    bool paletteMade = false;
    uint8_t palette[1024] = {};
    int32_t orientation = 0;
    int32_t colorOrder = 0;
    bool uncompressed = false;
    bool reachedRows = false;  // the line buffer was had; rows (or the reader) come next
    uint64_t lineBytes = 0;
    size_t rowBytes = 0;
    int64_t startRow = 0, endRow = 0;
    std::vector<const uint8_t *> rows;  // the bytes of each row to be delivered, in order
    std::vector<uint8_t> decoded;       // run-length pixels, which the rows point into
    uint32_t rleStartSize = 0;          // first read buffer size the reader asks for
};

bool acceptedTargetDepth(int32_t bitsPerPixel) {
    switch (bitsPerPixel) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32: return true;
    default: return false;
    }
}

uint8_t field(const uint8_t *entry, uint32_t firstBit, uint32_t width) {
    uint32_t value = 0;
    for (uint32_t k = 0; k < width; ++k) {
        uint32_t bit = firstBit + k;
        value |= ((entry[bit / 8] >> (bit % 8)) & 1u) << k;
    }
    if (width == 0) return 0;
    if (width >= 8) return static_cast<uint8_t>(value);
    return static_cast<uint8_t>(value * 255u / ((1u << width) - 1));  // widened to the full range
}

// Decodes the packet stream from `at` for at most `pixels` pixels; stops where
// the data end. Returns the pixels decoded in full.
uint64_t decodeRunLength(const std::vector<uint8_t> &file, size_t at, uint32_t pb, uint64_t pixels,
                         std::vector<uint8_t> *out) {
    size_t used = 0;
    // Room for `bytes` more, growing by doubling: the output is as large as
    // the packets make it, up to 64 times the stream.
    auto room = [&](size_t bytes) {
        if (out->size() - used < bytes) out->resize(std::max(used + bytes, out->size() * 2));
        return out->data() + used;
    };
    uint64_t done = 0;
    while (done < pixels && at < file.size()) {
        uint8_t header = file[at++];
        uint64_t count = std::min<uint64_t>((header & 0x7Fu) + 1, pixels - done);
        if (header & 0x80) {
            if (file.size() - at < pb) break;
            // One copy of the pixel, then doubling block copies.
            size_t bytes = static_cast<size_t>(count * pb), filled = pb;
            uint8_t *to = room(bytes);
            memcpy(to, &file[at], pb);
            while (filled < bytes) {
                size_t chunk = std::min(filled, bytes - filled);
                memcpy(to + filled, to, chunk);
                filled += chunk;
            }
            used += bytes;
            at += pb;
        } else {
            // A packet cut short by the image's last row leaves its other pixels unread.
            uint64_t whole = std::min<uint64_t>(count, (file.size() - at) / pb);
            size_t bytes = static_cast<size_t>(whole * pb);
            if (bytes > 0) memcpy(room(bytes), &file[at], bytes);
            used += bytes;
            at += bytes;
            if (whole < count) return done + whole;
        }
        done += count;
    }
    return done;
}

// True when some buffer size the reader tries can be had: sizes halve from
// the start while they stay at 128 or more; `failedAttempt` (0-based, or -1)
// is an attempt that fails whatever its size.
bool readerBufferObtained(uint32_t startSize, uint32_t memoryLimit, int failedAttempt) {
    uint32_t size = startSize;
    for (int attempt = 0;; ++attempt) {
        if (size <= memoryLimit && attempt != failedAttempt) return true;
        if ((size >> 1) < 128) return false;
        size >>= 1;
    }
}

// The load as the file format and the host contract give it, with the memory
// limit in force and `failedReaderAttempt` failing one reader buffer attempt.
Expected model(const std::vector<uint8_t> &file, const Options &o, int failedReaderAttempt) {
    Expected e;
    if (!acceptedTargetDepth(o.bitsPerPixel)) {
        e.result = RESULT_BAD_BPP;
        return e;
    }
    if (o.nullName) {
        e.result = RESULT_NO_FILE_NAME;
        return e;
    }
    if (file.size() < 18) {
        e.result = RESULT_READ_FAILED;
        return e;
    }
    Header h = fuzzsupport::readHeader(file.data());
    uint32_t pb = fuzzsupport::pixelBytes(h);
    bool rle = fuzzsupport::runLength(h);
    if (!fuzzsupport::acceptedHeader(h) || (rle && (pb == 0 || pb > 4))) {
        e.result = RESULT_BAD_FORMAT;
        return e;
    }
    size_t at = 18 + static_cast<size_t>(h.idLength);
    if (file.size() < at) {
        e.result = RESULT_READ_FAILED;
        return e;
    }

    // Colour map: stored entry j is palette index colorMapFirst + j; only the
    // entries that land below 256 are read.
    bool mapPresent = h.colorMapType == 1;
    uint32_t entryBytes = (h.colorMapEntrySize + 7u) / 8u;
    uint32_t colors = h.colorMapLength;
    if (mapPresent && h.colorMapLength > 0) {
        if (h.pixelDepth <= 8) {
            uint32_t fitting = h.colorMapFirst < 256 ? std::min<uint32_t>(256 - h.colorMapFirst, h.colorMapLength) : 0;
            if (entryBytes > 0 && file.size() - at < static_cast<size_t>(fitting) * entryBytes) {
                e.result = RESULT_READ_FAILED;
                return e;
            }
            uint32_t width = std::min<uint32_t>(h.colorMapEntrySize / 3, 8);
            for (uint32_t j = 0; j < fitting && entryBytes > 0; ++j) {
                const uint8_t *entry = &file[at + j * entryBytes];
                uint8_t *out = &e.palette[(h.colorMapFirst + j) * 4];
                if (width >= 8) {
                    out[0] = entry[0];
                    out[1] = entry[1];
                    out[2] = entry[2];
                } else {
                    for (uint32_t c = 0; c < 3; ++c) out[c] = field(entry, c * width, width);
                }
            }
        }
        colors = static_cast<uint32_t>(h.colorMapFirst) + h.colorMapLength;
    }
    bool gray = h.imageType == 3 || h.imageType == 11;
    bool trueColor = h.imageType == 2 || h.imageType == 10;
    if (gray || (trueColor && pb <= 1)) {
        for (uint32_t i = 0; i < 256; ++i) {
            e.palette[i * 4] = e.palette[i * 4 + 1] = e.palette[i * 4 + 2] = static_cast<uint8_t>(i);
            e.palette[i * 4 + 3] = 0;
        }
        colors = 256;
    }
    e.membersWritten = true;
    e.colors = static_cast<int32_t>(std::min<uint32_t>(colors, 256));
    e.paletteMade = e.colors > 0 && h.pixelDepth <= 8;
    e.orientation = (h.descriptor & 0x20) ? ORIENT_TOP_DOWN : ORIENT_BOTTOM_UP;
    e.colorOrder = mapPresent && h.colorMapLength > 0 && h.pixelDepth <= 8 ? COLORORDER_INDEXED : COLORORDER_STORED;

    size_t pixelData = at + (mapPresent ? static_cast<size_t>(entryBytes) * h.colorMapLength : 0);
    int64_t pixels = std::max<int64_t>(o.width, h.width) + 4;
    int64_t depth = std::max<int64_t>(o.bitsPerPixel, h.pixelDepth);
    e.lineBytes = static_cast<uint64_t>(pixels * ((depth + 7) / 8));
    if (e.lineBytes > INT32_MAX || e.lineBytes > o.memoryLimit) {
        e.result = RESULT_NO_MEMORY;
        return e;
    }

    e.rowBytes = static_cast<size_t>(h.width) * pb;
    e.uncompressed = !rle;
    e.reachedRows = true;
    int64_t height = h.height;
    if (rle) {
        uint32_t size = static_cast<uint32_t>(o.bufferSizeHint);
        size = std::min<uint32_t>(size, 8192);
        size = std::max<uint32_t>(size, 2048);
        e.rleStartSize = size;
        if (!readerBufferObtained(size, o.memoryLimit, failedReaderAttempt)) {
            e.result = RESULT_FAIL;
            return e;
        }
        e.startRow = 0;
        e.endRow = height;
        uint64_t whole = decodeRunLength(file, pixelData, pb, static_cast<uint64_t>(h.width) * h.height, &e.decoded);
        for (int64_t row = 0; row < height; ++row) {
            if (h.width > 0 && whole < static_cast<uint64_t>(row + 1) * h.width) {
                e.result = RESULT_READ_FAILED;
                break;
            }
            e.rows.push_back(e.decoded.data() + static_cast<size_t>(row) * e.rowBytes);
            if (static_cast<int64_t>(e.rows.size()) - 1 == o.stopAtRow && o.stopWith != 1) {
                e.result = o.stopWith;
                break;
            }
        }
        return e;
    }

    e.startRow = e.orientation == ORIENT_BOTTOM_UP ? height - o.firstRow - o.rowCount : o.firstRow;
    e.endRow = e.startRow + o.rowCount;
    if (e.endRow > e.startRow && e.startRow < 0) {
        e.result = RESULT_READ_FAILED;
        return e;
    }
    for (int64_t row = e.startRow; row < e.endRow; ++row) {
        uint64_t end = pixelData + static_cast<uint64_t>(row + 1) * e.rowBytes;
        // Rows of 0 bytes (width 0, depth 0) need no data, wherever the pixel data would start.
        if (row >= height || (e.rowBytes > 0 && end > file.size())) {
            e.result = RESULT_READ_FAILED;
            break;
        }
        e.rows.push_back(e.rowBytes > 0 ? file.data() + (end - e.rowBytes) : file.data());
        if (static_cast<int64_t>(e.rows.size()) - 1 == o.stopAtRow && o.stopWith != 1) {
            e.result = o.stopWith;
            break;
        }
    }
    return e;
}

// The run under way, for the row callback.
struct Run {
    const std::vector<uint8_t> *file;
    const Expected *expected;
    const Options *options;
    BitmapDesc *bitmap;
    int failAt;         // absolute failable call number that fails, or 0
    int loadBase;       // failable calls made before the load began
    bool failureSeen;   // the failed call has been looked at
    bool failureStops;  // and it is one after which no row may come
    uint8_t *lineBuffer;
    size_t delivered;
    bool stopped;
};

Run *currentRun = nullptr;

// The failable call that failed, if it has happened: whether it ends the
// load (an open, a read, the line buffer) or is no failure (the thread
// record, the read buffers, which have fallbacks).
bool failureEndsLoad(const Call &call, const std::vector<Call> &log, int loadBase) {
    if (call.op == Op::Open || call.op == Op::Read || call.op == Op::Write) return true;
    if (call.op == Op::AllocFlags) return false;
    // The load's first plain allocation is the line buffer.
    int seen = 0;
    for (const Call &c : log) {
        if (!fuzzsupport::isFailable(c.op)) continue;
        if (++seen <= loadBase) continue;
        if (c.op == Op::Alloc) return &c == &call;
    }
    return false;
}

int32_t TGA_CALL countRow(TgaHostWord context, BitmapDesc *, uint8_t *, int32_t, int32_t, int32_t, TgaHostWord) {
    ++*reinterpret_cast<size_t *>(context);
    return 1;
}

// A load of the same file from inside a row callback, on the same thread. An
// uncompressed file loads as on its own; a run-length one finds the thread's
// reader busy and fails to open it (RESULT_FAIL), and the outer load must go
// on undisturbed.
void loadAgainInside(const Run &run) {
    Options plain = *run.options;
    plain.stopAtRow = -1;
    plain.nested = false;
    Expected inner = model(*run.file, plain, -1);
    int32_t wanted = inner.result;
    size_t wantedRows = inner.rows.size();
    if (inner.reachedRows && !inner.uncompressed) {
        wanted = RESULT_FAIL;
        wantedRows = 0;
    }
    BitmapDesc bitmap = {plain.width, kMarker, plain.bitsPerPixel, kMarker, kPaletteMarker, kMarker, kMarker};
    size_t rows = 0;
    LoadRequest request = {kFileName,
                           &bitmap,
                           countRow,
                           0,
                           plain.bufferSizeHint,
                           plain.firstRow,
                           plain.rowCount,
                           reinterpret_cast<TgaHostWord>(&rows)};
    FUZZ_CHECK(fltLoad(&request) == wanted);
    FUZZ_CHECK(rows == wantedRows);
}

int32_t TGA_CALL checkRow(TgaHostWord context, BitmapDesc *bitmap, uint8_t *lineBuffer, int32_t flags, int32_t rowIndex,
                          int32_t rowsInBuffer, TgaHostWord param) {
    Run &run = *currentRun;
    const Expected &e = *run.expected;
    FUZZ_CHECK(!run.stopped);  // never called again after it stopped the load
    FUZZ_CHECK(context == kContext && param == kParam && bitmap == run.bitmap && rowsInBuffer == 1);

    if (run.failAt > 0 && testkernel::failableCalls() >= run.failAt && !run.failureSeen) {
        std::vector<Call> log = testkernel::calls();
        const Call *failed = fuzzsupport::failableCall(log, run.failAt);
        FUZZ_CHECK(failed != nullptr);
        run.failureSeen = true;
        run.failureStops = failureEndsLoad(*failed, log, run.loadBase);
    }
    FUZZ_CHECK(!run.failureStops);  // no row after a failure

    // The members are written before the first row.
    FUZZ_CHECK(bitmap->orientation == e.orientation && bitmap->colorOrder == e.colorOrder &&
               bitmap->colors == e.colors);

    // One line buffer for the whole load: a live block of the size the host
    // contract gives, with the row at its start.
    if (run.lineBuffer == nullptr) {
        run.lineBuffer = lineBuffer;
        bool found = false;
        for (const Call &c : testkernel::calls(Op::Alloc))
            if (c.result == reinterpret_cast<intptr_t>(lineBuffer)) {
                FUZZ_CHECK(static_cast<uint64_t>(c.a) == e.lineBytes);
                found = true;
            }
        FUZZ_CHECK(found);
        FUZZ_CHECK(e.rowBytes <= e.lineBytes);
    }
    FUZZ_CHECK(lineBuffer == run.lineBuffer);

    size_t index = run.delivered++;
    FUZZ_CHECK(index < e.rows.size());
    FUZZ_CHECK(rowIndex == static_cast<int32_t>(index));
    int64_t row = e.startRow + static_cast<int64_t>(index);
    int32_t wanted = ROWFLAG_ALWAYS | (row == e.startRow ? ROWFLAG_FIRST : 0) |
                     (row == e.endRow - 1 ? ROWFLAG_LAST : 0) | (e.uncompressed ? ROWFLAG_UNCOMPRESSED : 0);
    FUZZ_CHECK(flags == wanted);
    FUZZ_CHECK(e.rowBytes == 0 || memcmp(lineBuffer, e.rows[index], e.rowBytes) == 0);

    if (index == 0 && run.options->nested) loadAgainInside(run);

    if (static_cast<int>(index) == run.options->stopAtRow && run.options->stopWith != 1) {
        run.stopped = true;
        return run.options->stopWith;
    }
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Input input = fuzzsupport::splitInput(data, size, kOptionBytes);
    Header header = {};
    bool haveHeader = input.body.size() >= 18;
    if (haveHeader) header = fuzzsupport::readHeader(input.body.data());
    Options options = readOptions(input, haveHeader ? &header : nullptr);

    fuzzsupport::beginRun();
    if (options.attachFirst) FUZZ_CHECK(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr) == 1);
    testkernel::addFile(kFileName, input.body);
    testkernel::failAllocsAbove(options.memoryLimit);
    int loadBase = testkernel::failableCalls();
    size_t logBefore = testkernel::calls().size();
    int failAt = options.failCall > 0 ? loadBase + options.failCall : 0;
    if (failAt > 0) testkernel::failCall(failAt);

    Expected expected = model(input.body, options, -1);
    BitmapDesc bitmap = {options.width, kMarker, options.bitsPerPixel, kMarker, kPaletteMarker, kMarker, kMarker};
    LoadRequest request = {options.nullName ? nullptr : kFileName,
                           &bitmap,
                           checkRow,
                           kParam,
                           options.bufferSizeHint,
                           options.firstRow,
                           options.rowCount,
                           kContext};
    LoadRequest asGiven = request;
    Run run = {&input.body, &expected, &options, &bitmap, failAt, loadBase, false, false, nullptr, 0, false};
    currentRun = &run;
    int32_t result = fltLoad(&request);
    currentRun = nullptr;
    FUZZ_CHECK(memcmp(&request, &asGiven, sizeof request) == 0);
    FUZZ_CHECK(bitmap.width == options.width && bitmap.height == kMarker &&
               bitmap.bitsPerPixel == options.bitsPerPixel);

    std::vector<Call> log = testkernel::calls();
    const Call *failed = failAt > 0 ? fuzzsupport::failableCall(log, failAt) : nullptr;
    int32_t wanted = expected.result;
    size_t rowsBefore = expected.rows.size();  // rows that come before a failure, at most
    bool membersWritten = expected.membersWritten;
    bool noFailure = failed == nullptr;  // also when the failed call has a fallback
    if (failed != nullptr) {
        // Which attempt of the load's allocations failed: the first plain
        // allocation is the line buffer, those after it the read buffers.
        int allocIndex = -1, seen = 0, plainAllocs = 0;
        for (const Call &c : log) {
            if (!fuzzsupport::isFailable(c.op) || ++seen <= loadBase) continue;
            if (c.op == Op::Alloc) {
                if (&c == failed) allocIndex = plainAllocs;
                ++plainAllocs;
            }
        }
        bool seekedToPixels = false;  // the palette set-up had succeeded
        for (const Call &c : log)
            if (c.op == Op::Seek && c.c == SEEK_FROM_START) seekedToPixels = true;
        switch (failed->op) {
        case Op::Open:
            wanted = RESULT_OPEN_FAILED;
            rowsBefore = 0;
            membersWritten = false;
            break;
        case Op::Read:
            wanted = RESULT_READ_FAILED;
            membersWritten = seekedToPixels;
            break;
        case Op::AllocFlags: noFailure = true; break;  // no thread record: the load goes on with the shared one
        case Op::Alloc:
            if (allocIndex == 0) {
                wanted = RESULT_NO_MEMORY;
                rowsBefore = 0;
            } else {
                // A read buffer: the uncompressed path does without, the
                // reader tries the next smaller size.
                if (!expected.uncompressed) expected = model(input.body, options, allocIndex - 1);
                wanted = expected.result;
                rowsBefore = expected.rows.size();
                noFailure = true;
            }
            break;
        default: FUZZ_CHECK(false);  // a load writes nothing
        }
    }
    FUZZ_CHECK(noFailure ? run.delivered == rowsBefore : run.delivered <= rowsBefore);
    FUZZ_CHECK(result == wanted);

    if (membersWritten) {
        FUZZ_CHECK(bitmap.orientation == expected.orientation && bitmap.colorOrder == expected.colorOrder);
        FUZZ_CHECK(bitmap.colors == expected.colors);
        if (expected.paletteMade) {
            FUZZ_CHECK(bitmap.palette != kPaletteMarker && bitmap.palette != nullptr);
            FUZZ_CHECK(kernelPaletteColors(bitmap.palette) == expected.colors);
            FUZZ_CHECK(memcmp(kernelPaletteEntries(bitmap.palette), expected.palette, sizeof expected.palette) == 0);
        } else {
            FUZZ_CHECK(bitmap.palette == kPaletteMarker);
        }
    } else {
        FUZZ_CHECK(bitmap.orientation == kMarker && bitmap.colorOrder == kMarker && bitmap.colors == kMarker &&
                   bitmap.palette == kPaletteMarker);
    }

    // The module's own calls: one open of the named file for reading, no writes.
    int opens = 0;
    for (const Call &c : log) {
        if (c.op == Op::Open) {
            ++opens;
            FUZZ_CHECK(c.name == kFileName && c.a == OPEN_BINARY && c.b == PERMIT_READ);
        }
        FUZZ_CHECK(c.op != Op::Write);
    }
    int nestedOpens = options.nested && run.delivered > 0 ? 1 : 0;
    FUZZ_CHECK(opens <= 1 + nestedOpens);
    if (acceptedTargetDepth(options.bitsPerPixel) && !options.nullName)
        FUZZ_CHECK(opens == 1 + nestedOpens);
    else
        FUZZ_CHECK(log.size() == logBefore);  // refused before anything was done

    fuzzsupport::endRun();
    return 0;
}
