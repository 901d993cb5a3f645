// SPDX-License-Identifier: MIT
// The fault-injection sweep: for files and saves that cover every path, the
// k-th failable kernel call (open, read, write, allocation) fails, for every
// k up to the number a clean run makes. Each run must give the result that
// call's failure stands for, or the clean result where the failure has a
// fallback (the thread record, the read buffers); deliver only rows the clean
// run delivered before that call and none after it; and leave no block
// allocated and no handle open.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "fake_platform.h"
#include "platform.h"
#include "tga_files.h"
#include "test_kernel.h"
#include "tgafilter.h"
#include "tgakernel.h"
#include "thread_state.h"

using namespace tgatest;
using testkernel::Call;
using testkernel::Op;

namespace {

const char kFile[] = "mem:sweep.tga";

bool failable(Op op) {
    return op == Op::Open || op == Op::Read || op == Op::Write || op == Op::Alloc || op == Op::AllocFlags;
}

// The failable calls of a log, in order.
std::vector<Call> failableCalls(const std::vector<Call> &log) {
    std::vector<Call> picked;
    for (const Call &call : log) {
        if (failable(call.op)) picked.push_back(call);
    }
    return picked;
}

// A fresh kernel and platform, with the module attached or not.
void freshModule(bool attach) {
    testkernel::reset();  // detaches a module left attached first
    fakeplatform::reset();
    if (attach) {
        ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    }
}

// Detaches, then nothing of the run may be left.
void expectNothingLeft(const std::string &what) {
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    EXPECT_EQ(testkernel::liveBlocks(), 0) << what << ": blocks left allocated";
    EXPECT_EQ(testkernel::openHandles(), 0) << what << ": handles left open";
    EXPECT_TRUE(fltClaimFallbackReader()) << what << ": the shared reader is still claimed";
    fltReleaseFallbackReader();
}

// Loads ------------------------------------------------------------------

struct LoadCase {
    const char *what;
    Bytes file;
    int32_t hint;
    int32_t firstRow;
    int32_t rowCount;     // -1: the image's height
    bool recordAtAttach;  // else the thread's record is made at the load's first need
};

void PrintTo(const LoadCase &c, std::ostream *os) { *os << c.what; }

// One row as delivered, with the failable calls made before it.
struct Row {
    Bytes bytes;
    int32_t flags;
    int callsBefore;
};

struct LoadRun {
    size_t rowBytes = 0;
    int base = 0;  // failable calls before the load
    std::vector<Row> rows;
};

int32_t TGA_CALL keepRow(TgaHostWord context, BitmapDesc *, uint8_t *lineBuffer, int32_t flags, int32_t, int32_t,
                         TgaHostWord) {
    LoadRun *run = reinterpret_cast<LoadRun *>(context);
    run->rows.push_back(
        Row{Bytes(lineBuffer, lineBuffer + run->rowBytes), flags, testkernel::failableCalls() - run->base});
    return 1;
}

// Loads the case with the failCall-th failable call of the load failing
// (0: none); returns the result, the rows and the load's kernel calls.
int32_t runLoad(const LoadCase &c, int failCall, LoadRun *run, std::vector<Call> *log) {
    freshModule(c.recordAtAttach);
    testkernel::addFile(kFile, c.file);
    run->base = testkernel::failableCalls();
    size_t logStart = testkernel::calls().size();
    if (failCall > 0) testkernel::failCall(run->base + failCall);
    uint16_t width = static_cast<uint16_t>(c.file[12] | (c.file[13] << 8));
    uint16_t height = static_cast<uint16_t>(c.file[14] | (c.file[15] << 8));
    run->rowBytes = static_cast<size_t>(width) * ((c.file[16] + 7) / 8);
    BitmapDesc bitmap = targetBitmap(width, tightBitsPerPixel(c.file[16]));  // the tightest line buffer
    LoadRequest request =
        rowRequest(kFile, &bitmap, keepRow, run, c.hint, c.firstRow, c.rowCount < 0 ? height : c.rowCount);
    int32_t result = fltLoad(&request);
    std::vector<Call> all = testkernel::calls();
    log->assign(all.begin() + static_cast<std::ptrdiff_t>(logStart), all.end());
    return result;
}

class FaultSweepLoad : public ::testing::TestWithParam<LoadCase> {
protected:
    void TearDown() override { testkernel::reset(); }
};

TEST_P(FaultSweepLoad, EveryFailableCallFailsInTurn) {
    const LoadCase &c = GetParam();
    LoadRun clean;
    std::vector<Call> cleanLog;
    int32_t cleanResult = runLoad(c, 0, &clean, &cleanLog);
    ASSERT_EQ(cleanResult, RESULT_OK) << "the clean run";
    expectNothingLeft("clean run");
    std::vector<Call> calls = failableCalls(cleanLog);
    ASSERT_FALSE(calls.empty());

    // The load's first plain allocation is its line buffer; the others are
    // read buffers, which have fallbacks, as has the thread record.
    int lineBufferCall = 0;
    for (size_t i = 0; i < calls.size() && lineBufferCall == 0; ++i)
        if (calls[i].op == Op::Alloc) lineBufferCall = static_cast<int>(i) + 1;

    for (int k = 1; k <= static_cast<int>(calls.size()); ++k) {
        const Call &failing = calls[k - 1];
        std::string what = std::string("call ") + std::to_string(k) + " (" + testkernel::opName(failing.op) + " " +
                           std::to_string(failing.a) + ")";
        bool fallback = failing.op == Op::AllocFlags || (failing.op == Op::Alloc && k != lineBufferCall);
        int32_t expected = RESULT_OK;
        if (!fallback) {
            switch (failing.op) {
            case Op::Open: expected = RESULT_OPEN_FAILED; break;
            case Op::Read: expected = RESULT_READ_FAILED; break;
            case Op::Alloc: expected = RESULT_NO_MEMORY; break;
            default: FAIL() << what << ": a load made this call";
            }
        }
        LoadRun run;
        std::vector<Call> log;
        int32_t result = runLoad(c, k, &run, &log);
        EXPECT_EQ(result, expected) << what;

        // The rows the clean run delivered before call k, and none after it;
        // with a fallback, every row of the clean run.
        size_t wantedRows = 0;
        while (wantedRows < clean.rows.size() && (fallback || clean.rows[wantedRows].callsBefore < k)) ++wantedRows;
        ASSERT_EQ(run.rows.size(), wantedRows) << what;
        for (size_t r = 0; r < run.rows.size(); ++r) {
            EXPECT_EQ(run.rows[r].bytes, clean.rows[r].bytes) << what << ", row " << r;
            EXPECT_EQ(run.rows[r].flags, clean.rows[r].flags) << what << ", row " << r;
            if (!fallback) {
                EXPECT_LT(run.rows[r].callsBefore, k) << what << ": a row after the failure";
            }
        }
        // A failed open leaves nothing to close; every other way out closes the file last.
        if (failing.op != Op::Open) {
            ASSERT_FALSE(log.empty());
            EXPECT_EQ(log.back().op, Op::Close) << what;
        }
        expectNothingLeft(what);
    }
}

Bytes mappedFile(uint8_t type, int entrySize, uint16_t first, uint16_t width, uint16_t height, uint32_t seed) {
    HeaderFields h = mappedHeader(first, 16, static_cast<uint8_t>(entrySize), width, height);
    h.imageType = type;
    Bytes pixels = noise(static_cast<size_t>(width) * height, seed);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i % 7 < 3 ? 5 : pixels[i] % 16 + first);
    Bytes map = noise(16 * static_cast<size_t>((entrySize + 7) / 8), seed + 1);
    return tgaFile(h, Bytes{'i', 'd'}, map, type > 8 ? rleEncode(pixels, 1) : pixels);
}

Bytes plainFile(uint8_t type, uint8_t depth, uint16_t width, uint16_t height, uint8_t descriptor, uint32_t seed) {
    HeaderFields h = imageHeader(type, depth, width, height);
    h.descriptor = descriptor;
    int pixelBytes = (depth + 7) / 8;
    Bytes pixels = noise(static_cast<size_t>(width) * height * pixelBytes, seed);
    // Stretches of equal pixels, so that run packets cross the rows' ends.
    for (size_t p = 0; p < pixels.size() / pixelBytes; ++p)
        if ((p / 5) % 2 == 0) memcpy(&pixels[p * pixelBytes], &pixels[(p / 5) * 5 * pixelBytes], pixelBytes);
    return tgaFile(h, {}, {}, type > 8 ? rleEncode(pixels, pixelBytes) : pixels);
}

INSTANTIATE_TEST_SUITE_P(
    Files, FaultSweepLoad,
    ::testing::Values(
        LoadCase{"mapped 24-bit map, no read buffer", mappedFile(1, 24, 0, 7, 4, 1), 0, 0, -1, true},
        LoadCase{"mapped 15-bit map, small read buffer", mappedFile(1, 15, 2, 7, 4, 2), 50, 0, -1, true},
        LoadCase{"mapped 32-bit map, read buffer of the whole file", mappedFile(1, 32, 0, 7, 4, 3), 65536, 0, -1, true},
        LoadCase{"true colour 16-bit, buffer of 1100 bytes", plainFile(2, 16, 9, 5, 0, 4), 1100, 0, -1, true},
        LoadCase{"true colour 24-bit top-down", plainFile(2, 24, 9, 5, 0x20, 5), 64, 0, -1, true},
        LoadCase{"true colour 32-bit", plainFile(2, 32, 9, 5, 0, 6), 0, 0, -1, true},
        LoadCase{"true colour 15-bit", plainFile(2, 15, 9, 5, 0, 7), 2000, 0, -1, true},
        LoadCase{"gray 8-bit", plainFile(3, 8, 9, 5, 0, 8), 30, 0, -1, true},
        LoadCase{"gray 16-bit", plainFile(3, 16, 9, 5, 0, 9), 0, 0, -1, true},
        LoadCase{"band of a bottom-up file", plainFile(2, 24, 9, 8, 0, 10), 40, 2, 3, true},
        LoadCase{"band of a top-down file", plainFile(2, 24, 9, 8, 0x20, 11), 0, 3, 4, true},
        LoadCase{"run-length mapped, 16-bit map", mappedFile(9, 16, 1, 11, 6, 12), 0, 0, -1, true},
        LoadCase{"run-length true colour 24-bit", plainFile(10, 24, 11, 6, 0, 13), 2048, 0, -1, true},
        LoadCase{"run-length true colour 32-bit, hint above the largest", plainFile(10, 32, 11, 6, 0, 14), 100000, 0,
                 -1, true},
        LoadCase{"run-length true colour 16-bit", plainFile(10, 16, 11, 6, 0x20, 15), 3000, 0, -1, true},
        LoadCase{"run-length gray 8-bit", plainFile(11, 8, 11, 6, 0, 16), 0, 0, -1, true},
        LoadCase{"run-length over several fills", plainFile(10, 24, 300, 12, 0, 17), 2048, 0, -1, true},
        LoadCase{"run-length, record made at the first load", plainFile(10, 24, 11, 6, 0, 18), 0, 0, -1, false},
        LoadCase{"uncompressed, record never needed", plainFile(2, 24, 5, 3, 0, 19), 100, 0, -1, false}));

// Saves ------------------------------------------------------------------

struct SaveHost {
    BitmapDesc converted;
    Bytes rowBuffer;
    Bytes colorTable = noise(TGA_COLOR_TABLE_BYTES, 77);
    int begins = 0, ends = 0;
    bool closedBeforeEnd = true;
};

int32_t TGA_CALL sweepBegin(BitmapDesc *, BitmapDesc **convertedBitmap, int32_t, int32_t *, uint8_t **rowBuffer,
                            int32_t, TgaHostWord arg1, TgaHostWord, uint8_t **colorTable) {
    SaveHost *host = reinterpret_cast<SaveHost *>(arg1);
    ++host->begins;
    *convertedBitmap = &host->converted;
    *rowBuffer = host->rowBuffer.data();
    *colorTable = host->colorTable.data();
    return 1;
}

int32_t TGA_CALL sweepRow(BitmapDesc *, BitmapDesc *, uint8_t *rowBuffer, int32_t row, int32_t, int32_t,
                          TgaHostWord arg1, TgaHostWord, uint8_t *) {
    SaveHost *host = reinterpret_cast<SaveHost *>(arg1);
    for (size_t i = 0; i < host->rowBuffer.size(); ++i) rowBuffer[i] = static_cast<uint8_t>(row * 16 + i);
    return 1;
}

// endConversion gets no word of the host's, so the host under way is kept here.
SaveHost *endingHost = nullptr;

int32_t TGA_CALL sweepEnd(BitmapDesc *, BitmapDesc **, int32_t *, uint8_t **, uint8_t **) {
    ++endingHost->ends;
    if (testkernel::openHandles() != 0) endingHost->closedBeforeEnd = false;
    return 0;
}

int32_t runSave(int32_t bitsPerPixel, int failCall, SaveHost *host) {
    freshModule(false);  // a save needs no thread record
    int base = testkernel::failableCalls();
    if (failCall > 0) testkernel::failCall(base + failCall);
    const int32_t width = 5, height = 3;
    host->converted = BitmapDesc{width, height, bitsPerPixel, 256, nullptr, 0, 0};
    host->rowBuffer.assign(static_cast<size_t>(width) * bitsPerPixel / 8, 0);
    BitmapDesc source = {width, height, 32, 0, nullptr, ORIENT_TOP_DOWN, 1};
    endingHost = host;
    SaveRequest request = {kFile, &source,    bitsPerPixel, 0,       reinterpret_cast<TgaHostWord>(host),
                           0,     sweepBegin, sweepEnd,     sweepRow};
    int32_t result = fltSave(&request);
    endingHost = nullptr;
    return result;
}

class FaultSweepSave : public ::testing::TestWithParam<int32_t> {
protected:
    void TearDown() override { testkernel::reset(); }
};

TEST_P(FaultSweepSave, EveryFailableCallFailsInTurn) {
    int32_t bitsPerPixel = GetParam();
    SaveHost clean;
    ASSERT_EQ(runSave(bitsPerPixel, 0, &clean), RESULT_OK);
    Bytes cleanFile = testkernel::fileBytes(kFile);
    std::vector<Call> calls = failableCalls(testkernel::calls());
    expectNothingLeft("clean save");
    ASSERT_EQ(calls.front().op, Op::Open);

    size_t writtenBefore = 0;  // bytes of the clean file before call k
    for (int k = 1; k <= static_cast<int>(calls.size()); ++k) {
        const Call &failing = calls[k - 1];
        std::string what = std::string("call ") + std::to_string(k) + " (" + testkernel::opName(failing.op) + ")";
        SaveHost host;
        int32_t result = runSave(bitsPerPixel, k, &host);
        if (failing.op == Op::Open) {
            EXPECT_EQ(result, RESULT_CREATE_FAILED) << what;
            EXPECT_FALSE(testkernel::hasFile(kFile)) << what;
        } else {
            ASSERT_EQ(failing.op, Op::Write) << what << ": a save made this call";
            EXPECT_EQ(result, RESULT_WRITE_FAILED) << what;
            // The file keeps what was written before the failed write.
            EXPECT_EQ(testkernel::fileBytes(kFile), Bytes(cleanFile.begin(), cleanFile.begin() + writtenBefore))
                << what;
            writtenBefore += static_cast<size_t>(failing.c);
        }
        EXPECT_EQ(host.begins, 1) << what;
        EXPECT_EQ(host.ends, 1) << what;
        EXPECT_TRUE(host.closedBeforeEnd) << what;
        expectNothingLeft(what);
    }
    EXPECT_EQ(writtenBefore, cleanFile.size());
}

INSTANTIATE_TEST_SUITE_P(Depths, FaultSweepSave, ::testing::Values(8, 16, 24, 32));

}  // namespace
