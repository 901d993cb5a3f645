// SPDX-License-Identifier: MIT
// fltSave with conversions, orientations, heights, callback results and
// write failures taken from the input; the file is made in memory by the
// test kernel.
//
// Input: 16 option bytes (see readOptions), then the bytes of the host's
// colour table (padded with a pattern). The expected result, the callback
// calls and every byte of the file are predicted here from the host contract.
#include <string.h>

#include <algorithm>

#include "fuzz_common.h"
#include "tgafilter.h"
#include "tgakernel.h"

using testkernel::Call;
using testkernel::Op;

namespace {

const char kFileName[] = "mem:save.tga";
const size_t kOptionBytes = 16;
const size_t kColorTableBytes = TGA_COLOR_TABLE_BYTES;
const uint64_t kMaxPixelBytes = 1u << 16;  // keeps one run short; sizes up to 65535 still come
const TgaHostWord kArg1 = 0xA1, kArg2 = 0xA2;

struct Options {
    int32_t bitsPerPixel;
    bool nullName, nullRowBuffer, nullColorTable, nullConverted, existingFile;
    int32_t convertedWidth, convertedHeight, convertedDepth;
    int32_t sourceHeight, orientation;
    int32_t beginResult;
    int stopAtRow;  // -1: never
    int32_t stopWith;
    int failCall;    // 0: none; else the number-th failable call fails (moves nothing)
    int shortWrite;  // 0: none; else the number-th write writes at most shortBytes
    int32_t shortBytes;
    int32_t flagsGiven;
    int32_t flagsSetByBegin;
    uint8_t seed;
};

// Builds the scenario from fixed byte positions, some of them shared: byte 1 gives both the odd
// depth and the height offset, and byte 15 both shortBytes and seed. Moving a field to another
// byte changes what stored inputs mean.
Options readOptions(const fuzzsupport::Input &in) {
    Options o;
    static const int32_t depths[8] = {8, 16, 24, 32, 8, 24, 15, 0};
    uint8_t aux = in.u8(1);
    o.bitsPerPixel = depths[in.u8(0) % 8];
    // Index 7 replaces the table's 0 with byte 1 read as signed, so depths from -128 to 127 occur,
    // including ones savedDepth accepts.
    if (in.u8(0) % 8 == 7) o.bitsPerPixel = static_cast<int8_t>(aux);
    uint8_t flags = in.u8(2);
    o.nullName = (flags & 0x01) != 0;
    o.nullRowBuffer = (flags & 0x02) != 0;
    o.nullColorTable = (flags & 0x04) != 0;
    o.nullConverted = (flags & 0x08) != 0;
    bool failing = (flags & 0x10) != 0;
    o.existingFile = (flags & 0x20) != 0;
    bool otherDepth = (flags & 0x40) != 0;
    bool otherHeight = (flags & 0x80) != 0;

    // Picks values on both sides of the 16-bit limit: 65535 still fits the header field, 65536
    // does not. Cases 0, 6 and 7 take the width from bytes 3 and 4.
    switch (in.u8(5) % 8) {
    case 1: o.convertedWidth = -1; break;
    case 2: o.convertedWidth = 65536; break;
    case 3: o.convertedWidth = INT32_MAX; break;
    case 4: o.convertedWidth = 0; break;
    case 5: o.convertedWidth = 65535; break;
    default: o.convertedWidth = in.u16(3); break;
    }
    o.convertedDepth = otherDepth ? static_cast<int8_t>(aux) : o.bitsPerPixel;
    o.sourceHeight = in.s16(6);
    // One run writes about 64 KB of rows at most (one row of any width).
    uint64_t rowBytes = static_cast<uint64_t>(std::max(o.convertedWidth, 0)) * 4;
    // Width 1000 gives 4000 bytes a row, so at most 65536 / 4000 = 16 rows are kept. Width 65535
    // gives 262140, the division yields 0 and the outer max keeps one row. Widths of 0 or less
    // give rowBytes 0 and are not limited.
    if (o.sourceHeight > 0 && rowBytes * static_cast<uint64_t>(o.sourceHeight) > kMaxPixelBytes)
        o.sourceHeight = static_cast<int32_t>(std::max<uint64_t>(1, kMaxPixelBytes / std::max<uint64_t>(rowBytes, 1)));
    // Must follow the limit above, because the normal case copies the final source height. With
    // otherHeight set the two differ on purpose: an odd byte 1 is never a zero offset (0xFF gives
    // one row fewer), and an even one gives 65536.
    o.convertedHeight = otherHeight ? (aux & 1 ? o.sourceHeight + static_cast<int8_t>(aux) : 65536) : o.sourceHeight;

    static const int32_t orientations[8] = {ORIENT_BOTTOM_UP, ORIENT_TOP_DOWN, 1, 3, -1, ORIENT_BOTTOM_UP,
                                            ORIENT_BOTTOM_UP, ORIENT_TOP_DOWN};
    o.orientation = orientations[in.u8(8) % 8];
    // Multiples of 4 become 1 so that many runs get past the callback. The rest are signed, so 255
    // becomes -1, a refusal, and 2 stays 2, a success.
    o.beginResult = in.u8(9) % 4 == 0 ? 1 : static_cast<int8_t>(in.u8(9));
    // Counts rows in the order they are asked for, not by row number: byte 1 stops at the first
    // request, byte 3 at the third. A value past the last row has no effect.
    o.stopAtRow = in.u8(10) == 0 ? -1 : in.u8(10) - 1;
    o.stopWith = static_cast<int8_t>(in.u8(12));
    bool shorten = (in.u8(14) & 0x80) != 0;
    // Byte 11 feeds either failCall or shortWrite, never both in one run; the top bit of byte 14
    // chooses.
    o.failCall = failing && !shorten ? in.u8(11) : 0;
    o.shortWrite = failing && shorten ? in.u8(11) : 0;
    // Ranges from 0 to 765 in steps of 3, so the 768-byte colour map is always cut when chosen,
    // while the 18-byte header passes whole once byte 15 is 6 or more.
    o.shortBytes = in.u8(15) * 3;
    o.flagsGiven = static_cast<int32_t>(in.u8(13)) << 4;  // host bits, 0x1000 among them
    o.flagsSetByBegin = (in.u8(14) & 0x01) ? 0x40000 : 0;
    o.seed = in.u8(15);
    return o;
}

// Shared by getConvertedRow and the model, so both must use the same formula. The sum wraps to a
// byte: row 2, at 3, seed 10 gives 93 + 14 + 10 = 117. Rows fewer than 256 apart differ at each
// position, which exposes swapped rows.
uint8_t rowByte(int32_t row, size_t at, uint8_t seed) {
    return static_cast<uint8_t>(at * 31 + static_cast<size_t>(row) * 7 + seed);
}

// The run under way, for the callbacks.
struct Run {
    const Options *o;
    SaveRequest *request;
    BitmapDesc *source;
    BitmapDesc converted;
    std::vector<uint8_t> *rowBuffer;  // exactly one row, so that reads past it are caught
    std::vector<uint8_t> colorTable;
    BitmapDesc **convertedAt;  // the save's variables, as beginConversion saw them
    uint8_t **rowBufferAt;
    uint8_t **colorTableAt;
    int begins, ends;
    std::vector<int32_t> rowsAsked;
    // Zero when the width or depth is one the save must reject; the callback then fills nothing.
    size_t rowBytes;
};

// Lets the callbacks reach the run, since arg1 and arg2 carry fixed marks that are themselves
// checked. It is set only around the fltSave call, so a callback at another time would hit a null
// pointer.
Run *currentRun = nullptr;

int32_t TGA_CALL beginConversion(BitmapDesc *bitmap, BitmapDesc **convertedBitmap, int32_t bitsPerPixel,
                                 int32_t *conversionFlags, uint8_t **rowBuffer, int32_t one, TgaHostWord arg1,
                                 TgaHostWord arg2, uint8_t **colorTable) {
    Run &run = *currentRun;
    const Options &o = *run.o;
    FUZZ_CHECK(++run.begins == 1);
    FUZZ_CHECK(bitmap == run.source && bitsPerPixel == o.bitsPerPixel && one == 1 && arg1 == kArg1 && arg2 == kArg2);
    FUZZ_CHECK(conversionFlags == &run.request->conversionFlags);
    // The save must add the truecolour bit before this callback runs, and only for depths above 8.
    int32_t wantedFlags = o.flagsGiven | (o.bitsPerPixel > 8 ? TGA_CONVERSION_TRUECOLOR : 0);
    FUZZ_CHECK(*conversionFlags == wantedFlags);
    // No file may be opened before the host has agreed, otherwise a refusal could already have
    // emptied an existing file.
    FUZZ_CHECK(testkernel::openHandles() == 0 && testkernel::count(Op::Open) == 0);
    // The addresses themselves are kept, because endConversion must receive the same variables and
    // not copies of them.
    run.convertedAt = convertedBitmap;
    run.rowBufferAt = rowBuffer;
    run.colorTableAt = colorTable;
    *conversionFlags |= o.flagsSetByBegin;  // every row must see it
    *convertedBitmap = o.nullConverted ? nullptr : &run.converted;
    *rowBuffer = o.nullRowBuffer ? nullptr : run.rowBuffer->data();
    *colorTable = o.nullColorTable ? nullptr : run.colorTable.data();
    // The outputs above are filled even when this is below 1, so the save has to go by the result
    // and not by the pointers.
    return o.beginResult;
}

int32_t TGA_CALL getConvertedRow(BitmapDesc *bitmap, BitmapDesc *convertedBitmap, uint8_t *rowBuffer, int32_t row,
                                 int32_t one, int32_t conversionFlags, TgaHostWord arg1, TgaHostWord arg2,
                                 uint8_t *colorTable) {
    Run &run = *currentRun;
    const Options &o = *run.o;
    FUZZ_CHECK(run.ends == 0);
    FUZZ_CHECK(bitmap == run.source && convertedBitmap == &run.converted && one == 1 && arg1 == kArg1 && arg2 == kArg2);
    FUZZ_CHECK(rowBuffer == run.rowBuffer->data());
    // A null table is legal here for depths above 8; at 8 bits the save must have stopped before
    // asking for rows.
    FUZZ_CHECK(colorTable == (o.nullColorTable ? nullptr : run.colorTable.data()));
    FUZZ_CHECK(conversionFlags == run.request->conversionFlags &&
               (conversionFlags & o.flagsSetByBegin) == o.flagsSetByBegin);
    FUZZ_CHECK(testkernel::openHandles() == 1);
    // Taken before the push, so it is the zero-based number of this request and compares directly
    // with stopAtRow. A refused row is still recorded, as the model does too.
    int asked = static_cast<int>(run.rowsAsked.size());
    run.rowsAsked.push_back(row);
    for (size_t at = 0; at < run.rowBytes; ++at) rowBuffer[at] = rowByte(row, at, o.seed);
    // Only 1 means go on; other values, positive ones included, end the save and become its
    // result.
    if (asked == o.stopAtRow && o.stopWith != 1) return o.stopWith;
    return 1;
}

// Must come exactly once for each beginConversion, also after that one refused. The addresses are
// compared with those recorded there.
int32_t TGA_CALL endConversion(BitmapDesc *bitmap, BitmapDesc **convertedBitmap, int32_t *conversionFlags,
                               uint8_t **rowBuffer, uint8_t **colorTable) {
    Run &run = *currentRun;
    FUZZ_CHECK(++run.ends == 1);
    FUZZ_CHECK(bitmap == run.source && convertedBitmap == run.convertedAt && rowBuffer == run.rowBufferAt &&
               colorTable == run.colorTableAt && conversionFlags == &run.request->conversionFlags);
    FUZZ_CHECK(testkernel::openHandles() == 0);  // the file is closed first
    return 77;                                   // not used
}

bool savedDepth(int32_t bitsPerPixel) {
    return bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32;
}

// Width and height are stored as two bytes each in the header, hence the limit.
bool fitsField(int32_t value) { return value >= 0 && value <= 65535; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Options first here: the colour table runs to the end.
    std::vector<uint8_t> options(kOptionBytes, 0);
    // A short input leaves the remaining options zero, which is a valid case: 8 bits, width and
    // height 0, bottom up, no failures.
    memcpy(options.data(), data, std::min(size, kOptionBytes));
    fuzzsupport::Input in;
    in.options = options;
    Options o = readOptions(in);

    fuzzsupport::beginRun();
    // Longer than a small saved file, so a save that failed to truncate would leave a visible tail
    // of 0xEE.
    std::vector<uint8_t> oldFile(5000, 0xEE);
    if (o.existingFile) testkernel::addFile(kFileName, oldFile);
    if (o.failCall > 0) testkernel::failCall(o.failCall);
    if (o.shortWrite > 0) testkernel::shortenWrite(o.shortWrite, o.shortBytes);

    Run run = {};
    run.o = &o;
    // Only height and orientation matter to the save. The negative numbers are marks that would
    // upset the result if they were used in place of the converted bitmap's fields.
    BitmapDesc source = {-5, o.sourceHeight, -6, -7, nullptr, o.orientation, -8};
    run.source = &source;
    run.converted = BitmapDesc{o.convertedWidth, o.convertedHeight, o.convertedDepth, 256, nullptr, -9, -9};
    // Multiplied as unsigned because INT32_MAX times a depth would overflow a signed int. A
    // wrapped product is harmless, since rowBytes is used only when convertible holds, at most
    // 65535 * 32 / 8 = 262140.
    uint64_t rowBytes64 =
        static_cast<uint64_t>(static_cast<uint32_t>(o.convertedWidth) * static_cast<uint32_t>(o.convertedDepth)) / 8;
    bool convertible = savedDepth(o.bitsPerPixel) && fitsField(o.convertedWidth) && o.convertedDepth == o.bitsPerPixel;
    run.rowBytes = convertible ? static_cast<size_t>(rowBytes64) : 0;
    // At least one byte, because data() of an empty vector may be null and a zero-width save would
    // then look like the nullRowBuffer case.
    std::vector<uint8_t> rowBuffer(std::max<size_t>(run.rowBytes, 1));
    run.rowBuffer = &rowBuffer;
    run.colorTable.resize(kColorTableBytes);
    for (size_t i = 0; i < kColorTableBytes; ++i)
        run.colorTable[i] = kOptionBytes + i < size ? data[kOptionBytes + i] : static_cast<uint8_t>(i * 13 + 5);

    SaveRequest request = {o.nullName ? nullptr : kFileName,
                           &source,
                           o.bitsPerPixel,
                           o.flagsGiven,
                           kArg1,
                           kArg2,
                           beginConversion,
                           endConversion,
                           getConvertedRow};
    run.request = &request;
    currentRun = &run;
    int32_t result = fltSave(&request);
    currentRun = nullptr;
    FUZZ_CHECK(source.height == o.sourceHeight && source.orientation == o.orientation && source.width == -5);

    // The model: results in the order the host contract gives them.
    int32_t wanted = RESULT_OK;
    bool created = false;
    std::vector<uint8_t> file;
    std::vector<int32_t> rows;
    int writes = 0;
    // Counts the open and the writes together, while writes counts writes alone. With failCall 3
    // at 8 bits, the open is 1, the header 2 and the map 3, so the file ends with just the 18
    // header bytes.
    int failable = 0;
    // A write the test kernel lets through in part, or not at all.
    auto write = [&](const uint8_t *bytes, size_t count) {
        ++writes;
        size_t allowed = count;
        // The increment sits in the condition and must run once per write to stay in step with the
        // kernel's count.
        if (++failable == o.failCall) allowed = 0;
        if (writes == o.shortWrite) allowed = std::min<size_t>(allowed, static_cast<size_t>(o.shortBytes));
        file.insert(file.end(), bytes, bytes + allowed);
        // Compares amounts, not whether a failure was planned: a limit of at least count still
        // succeeds, and so does an empty row of a zero-width picture.
        return allowed == count;
    };
    // The order of these branches is the order in which the save must decide; when several things
    // are wrong at once, the first one gives the result.
    bool refused = !savedDepth(o.bitsPerPixel);
    if (refused) {
        wanted = RESULT_BAD_BPP;
    } else if (o.beginResult < 1) {
        wanted = o.beginResult;
    } else if (o.nullConverted || !fitsField(o.convertedWidth) || !fitsField(o.convertedHeight) ||
               o.convertedHeight != o.sourceHeight || o.convertedDepth != o.bitsPerPixel || o.nullRowBuffer ||
               (o.bitsPerPixel == 8 && o.nullColorTable)) {
        wanted = RESULT_BAD_CONVERSION;
    } else if (o.nullName || ++failable == o.failCall) {
        wanted = RESULT_CREATE_FAILED;
    } else {
        created = true;
        bool mapped = o.bitsPerPixel == 8;
        // Two-byte fields are stored low byte first, so width 300 becomes 44, 1. The zero
        // descriptor at the end places the origin at the bottom left, which is why rows are
        // expected from the bottom up.
        uint8_t header[18] = {0,
                              static_cast<uint8_t>(mapped ? 1 : 0),
                              static_cast<uint8_t>(mapped ? 1 : 2),
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(mapped ? 1 : 0),  // 256 entries
                              static_cast<uint8_t>(mapped ? 24 : 0),
                              0,
                              0,
                              0,
                              0,
                              static_cast<uint8_t>(o.convertedWidth),
                              static_cast<uint8_t>(o.convertedWidth >> 8),
                              static_cast<uint8_t>(o.convertedHeight),
                              static_cast<uint8_t>(o.convertedHeight >> 8),
                              static_cast<uint8_t>(o.bitsPerPixel),
                              0};
        if (!write(header, sizeof header)) wanted = RESULT_WRITE_FAILED;
        if (wanted == RESULT_OK && mapped) {
            uint8_t map[768];
            for (int i = 0; i < 256; ++i)
                for (int c = 0; c < 3; ++c)
                    map[i * 3 + c] = run.colorTable[TGA_COLOR_TABLE_HEADER_BYTES + i * TGA_COLOR_TABLE_ENTRY_BYTES + c];
            if (!write(map, sizeof map)) wanted = RESULT_WRITE_FAILED;
        }
        // Any other orientation, unknown values included, counts as top down. With 4 rows the
        // requests are then 3, 2, 1, 0, so the bottom row still comes first in the file.
        bool bottomUp = o.orientation == ORIENT_BOTTOM_UP;
        // Zero height skips the loop and succeeds with the header, plus the map at 8 bits. A
        // failed write ends it through the condition, so no further row is asked for.
        for (int32_t i = 0; wanted == RESULT_OK && i < o.sourceHeight; ++i) {
            int32_t row = bottomUp ? i : o.sourceHeight - 1 - i;
            rows.push_back(row);
            if (i == o.stopAtRow && o.stopWith != 1) {
                wanted = o.stopWith;
                break;
            }
            std::vector<uint8_t> bytes(run.rowBytes);
            for (size_t at = 0; at < run.rowBytes; ++at) bytes[at] = rowByte(row, at, o.seed);
            if (!write(bytes.data(), bytes.size())) wanted = RESULT_WRITE_FAILED;
        }
    }
    FUZZ_CHECK(result == wanted);
    FUZZ_CHECK(run.rowsAsked == rows);
    if (refused) {
        // An unsupported depth must be turned down before the callbacks, the kernel or the
        // request's flags are touched.
        FUZZ_CHECK(run.begins == 0 && run.ends == 0 && request.conversionFlags == o.flagsGiven);
        FUZZ_CHECK(testkernel::calls().empty());
    } else {
        FUZZ_CHECK(run.begins == 1 && run.ends == 1);
        // The added bits stay in the caller's request after the save, whether it succeeded or not.
        int32_t flags = o.flagsGiven | o.flagsSetByBegin | (o.bitsPerPixel > 8 ? TGA_CONVERSION_TRUECOLOR : 0);
        FUZZ_CHECK(request.conversionFlags == flags);
    }

    // Nothing but opens, writes and closes; the file as predicted, an old one
    // emptied when the save created the file and untouched when it did not.
    for (const Call &c : testkernel::calls()) {
        FUZZ_CHECK(c.op == Op::Open || c.op == Op::Write || c.op == Op::Close);
        if (c.op == Op::Open)
            FUZZ_CHECK(c.name == (o.nullName ? "" : kFileName) &&
                       c.a == (OPEN_BINARY | OPEN_CREATE | OPEN_TRUNCATE | OPEN_READ_WRITE) && c.b == PERMIT_WRITE);
    }
    if (created) {
        // Holds for failed saves too: after a write failure or a stopped row, the part already
        // written stays in place and is not deleted.
        FUZZ_CHECK(testkernel::fileBytes(kFileName) == file);
    } else if (o.existingFile) {
        FUZZ_CHECK(testkernel::fileBytes(kFileName) == oldFile);
    } else {
        FUZZ_CHECK(!testkernel::hasFile(kFileName));
    }

    fuzzsupport::endRun();
    return 0;
}
