// SPDX-License-Identifier: MIT
// fltLoad: results, clean-up, row flags, bands, buffers and run-length rows.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>

#include "module_session.h"
#include "platform.h"
#include "rle_reader.h"
#include "thread_state.h"
#include "tga_files.h"
#include "test_kernel.h"
#include "tgafilter.h"
#include "tgakernel.h"

using namespace tgatest;
using testkernel::Op;

namespace {

// The one name under which LoadTest::load adds its files to the test kernel; OpensReadOnlyBinary
// checks that it reaches the kernel's open unchanged.
const char kFile[] = "mem:load.tga";

// An uncompressed or run-length file whose stored row r holds bytes that
// name the row, so delivered rows can be told apart.
struct Image {
    HeaderFields header;
    Bytes stored;  // rows in file order, unencoded
    // The complete file. Tests may lengthen or alter it while stored keeps the rows they expect to
    // be delivered.
    Bytes file;
    // Depths that are not whole bytes round up: 15 bits take 2 bytes a pixel, so a row of 50 such
    // pixels has 100 bytes.
    uint32_t rowBytes() const { return header.width * ((header.pixelDepth + 7u) / 8u); }
    Bytes storedRow(int row) const {
        return Bytes(stored.begin() + row * rowBytes(), stored.begin() + (row + 1) * rowBytes());
    }
};

Image makeImage(uint8_t type, uint8_t depth, uint16_t width, uint16_t height, uint8_t descriptor = 0,
                uint32_t seed = 1) {
    Image image;
    image.header.imageType = type;
    image.header.pixelDepth = depth;
    image.header.width = width;
    image.header.height = height;
    image.header.descriptor = descriptor;
    Bytes map;
    // The mapped types need a colour map to be accepted; four entries of 24 bits are the 12 bytes
    // of map.
    if (type == 1 || type == 9) {
        image.header.colorMapType = 1;
        image.header.colorMapLength = 4;
        image.header.colorMapEntrySize = 24;
        map = noise(12, 99);
    }
    image.stored = noise(static_cast<size_t>(image.rowBytes()) * height, seed);
    // Long runs as well as noise, so run-length packets of both kinds appear.
    for (size_t i = 0; i + 1 < image.stored.size() / 2; ++i) image.stored[i] = image.stored[i % 8];
    int pixelBytes = (depth + 7) / 8;
    // Types 9, 10 and 11 are the run-length forms of 1, 2 and 3. The encoder sees the image as one
    // stream, so packets may run across row ends.
    Bytes pixels = type > 8 ? rleEncode(image.stored, pixelBytes) : image.stored;
    image.file = tgaFile(image.header, {}, map, pixels);
    return image;
}

class LoadTest : public ModuleTest {
protected:
    // Adds the bytes as kFile and loads them through collector. A negative rowCount stands for the
    // full height, so a test that wants an empty band has to pass 0.
    int32_t load(const Bytes &file, BitmapDesc *bitmap, Collector *collector, int32_t hint = 65536,
                 int32_t firstRow = 0, int32_t rowCount = -1) {
        testkernel::addFile(kFile, file);
        // The height is stored low byte first at offsets 14 and 15. A file too short to hold it
        // asks for no rows, which lets the truncated-file cases get as far as fltLoad.
        if (rowCount < 0) rowCount = file.size() >= 16 ? (file[14] | (file[15] << 8)) : 0;
        LoadRequest request = loadRequest(kFile, bitmap, collector, hint, firstRow, rowCount);
        return fltLoad(&request);
    }

    // Loads image into a bitmap of the file's width and depth, so that the
    // line buffer is as tight as the contract allows: the row and 4 pixels of
    // slack, which the collector watches.
    int32_t loadImage(const Image &image, Collector *collector, int32_t hint = 65536, int32_t firstRow = 0,
                      int32_t rowCount = -1) {
        BitmapDesc bitmap = targetBitmap(image.header.width, tightBitsPerPixel(image.header.pixelDepth));
        // The collector copies this many bytes in each callback, so it must be set before the load
        // for the rows to compare equal to storedRow().
        collector->rowBytes = image.rowBytes();
        collector->slackBytes = 4 * static_cast<size_t>((image.header.pixelDepth + 7) / 8);
        return load(image.file, &bitmap, collector, hint, firstRow, rowCount);
    }

    // rowIndex counts from 0 within what was delivered, while the bytes are compared from
    // firstStoredRow onwards. The ASSERT ends this helper before the loop when the count is wrong,
    // so the indexing stays within the collected rows; the calling test carries on.
    void expectRowsInFileOrder(const Image &image, const Collector &collector, int firstStoredRow, int rows) {
        ASSERT_EQ(static_cast<int>(collector.rows.size()), rows);
        EXPECT_EQ(collector.slackTouched, 0) << "rows after which the line buffer's slack had been written";
        for (int i = 0; i < rows; ++i) {
            EXPECT_EQ(collector.rows[i].rowIndex, i);
            EXPECT_EQ(collector.rows[i].bytes, image.storedRow(firstStoredRow + i)) << "row " << i;
        }
    }
};

// The file name is null in both loops, which shows the order of the checks: a bad depth wins over
// the missing name, and the name is reported only once the depth is one of the six accepted.
// Neither refusal may reach the kernel.
TEST_F(LoadTest, RefusesBadBitmapDepthBeforeAnything) {
    for (int32_t bpp : {2, 0, 33, 3, -8, 15}) {
        BitmapDesc bitmap = targetBitmap(4, bpp);
        Collector collector;
        LoadRequest request = loadRequest(nullptr, &bitmap, &collector);
        EXPECT_EQ(fltLoad(&request), RESULT_BAD_BPP) << bpp;
        EXPECT_TRUE(testkernel::calls().empty());
        // -77 is the marker that targetBitmap left in the member.
        EXPECT_EQ(bitmap.colors, -77);
    }
    for (int32_t bpp : {1, 4, 8, 16, 24, 32}) {
        BitmapDesc bitmap = targetBitmap(4, bpp);
        Collector collector;
        LoadRequest request = loadRequest(nullptr, &bitmap, &collector);
        EXPECT_EQ(fltLoad(&request), RESULT_NO_FILE_NAME) << bpp;
    }
    EXPECT_TRUE(testkernel::calls().empty()) << "a refused request called the kernel";
}

TEST_F(LoadTest, OpensReadOnlyBinary) {
    Image image = makeImage(2, 24, 3, 2);
    Collector collector;
    ASSERT_EQ(loadImage(image, &collector), RESULT_OK);
    auto opens = testkernel::calls(Op::Open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].name, kFile);
    // The open flags are written out as numbers, so a changed constant in the headers would fail
    // here.
    EXPECT_EQ(opens[0].a, 0x8000);
    EXPECT_EQ(opens[0].b, 0x100);
}

// Each way out: its result, what was delivered, and nothing left behind.
struct FailureCase {
    const char *what;
    // Builds the file inside the test, after the fixture's SetUp has run.
    std::function<Bytes()> file;
    // Arms a fault in the test kernel between building the file and loading it; null means that
    // the file itself causes the failure.
    std::function<void()> fault;
    int32_t expected;
    // Callbacks made before the load gives up. Complete rows ahead of the damage are still
    // delivered.
    int rowsDelivered;
    // The buffer size hint. For uncompressed files, 0 means each row is read straight into the
    // line buffer.
    int32_t hint;
};

// GoogleTest finds this by overload and prints the case's name in failure messages instead of the
// struct's raw bytes.
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.what; }

class LoadFailures : public LoadTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LoadFailures, ResultAndCleanUp) {
    const FailureCase &c = GetParam();
    Bytes file = c.file();
    if (c.fault) c.fault();
    BitmapDesc bitmap = targetBitmap(8, 32);
    Collector collector;
    collector.rowBytes = 0;
    int32_t result = load(file, &bitmap, &collector, c.hint);
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(static_cast<int>(collector.rows.size()), c.rowsDelivered);
    EXPECT_EQ(testkernel::openHandles(), 0);
    EXPECT_EQ(testkernel::liveBlocks(), baselineBlocks);
    // The file is closed last, and the line buffer (the first block the load
    // took) is the last block freed before that.
    auto log = testkernel::calls();
    // When the open itself failed there is nothing to close or free, so the order is checked only
    // after a successful open.
    if (!log.empty() && log.front().op == Op::Open && log.front().result >= 0) {
        EXPECT_EQ(log.back().op, Op::Close);
        auto allocs = testkernel::calls(Op::Alloc);
        auto frees = testkernel::calls(Op::Free);
        // A refused line buffer has no matching free; the close is then the only clean-up left to
        // check.
        if (!allocs.empty() && allocs[0].result != 0) {
            ASSERT_FALSE(frees.empty());
            EXPECT_EQ(frees.back().a, allocs[0].result);
            // With the close last and a free just before it, no other kernel call may come between
            // them.
            EXPECT_EQ(log[log.size() - 2].op, Op::Free);
        }
    }
}

// Rows of 8 pixels x 3 bytes make 24 bytes, and the file has 18 + 5 * 24 = 138 bytes. The
// truncations in the table below rest on these sizes.
Bytes uncompressed8x5() { return makeImage(2, 24, 8, 5).file; }
Bytes runLength8x5() { return makeImage(10, 24, 8, 5).file; }

// Some faults count reads, and the header is read 1. Without a buffer, read 2 is row 0 and read 3
// is row 1, so failing the third leaves one row delivered. The limit of 127 bytes in "no
// run-length buffer" lets the line buffer through, (8 + 4) pixels x 4 bytes = 48, but refuses even
// the smallest reader buffer of 128. That failure gives RESULT_FAIL, whereas a missing line buffer
// gives RESULT_NO_MEMORY.
INSTANTIATE_TEST_SUITE_P(
    Table, LoadFailures,
    ::testing::Values(
        FailureCase{"missing file", [] { return Bytes(); }, [] { testkernel::failOpen(1); }, RESULT_OPEN_FAILED, 0, 64},
        FailureCase{"17-byte file",
                    [] {
                        Bytes f = uncompressed8x5();
                        f.resize(17);
                        return f;
                    },
                    nullptr, RESULT_READ_FAILED, 0, 64},
        FailureCase{"empty file", [] { return Bytes(); }, nullptr, RESULT_READ_FAILED, 0, 64},
        FailureCase{"bad header",
                    [] {
                        Bytes f = uncompressed8x5();
                        f[2] = 4;
                        return f;
                    },
                    nullptr, RESULT_BAD_FORMAT, 0, 64},
        FailureCase{"mapped without map",
                    [] {
                        // The image type becomes colour-mapped and the depth a valid 8, but the
                        // colour map type stays 0, so the missing map is what gets refused.
                        Bytes f = uncompressed8x5();
                        f[2] = 1;
                        f[16] = 8;
                        return f;
                    },
                    nullptr, RESULT_BAD_FORMAT, 0, 64},
        FailureCase{"image ID of 255 bytes cut short",
                    [] {
                        // The header promises a 255-byte ID and the file ends after 100 of those
                        // bytes.
                        Bytes f = headerBytes(HeaderFields{255, 0, 2, 0, 0, 0, 0, 0, 2, 2, 24, 0});
                        f.resize(18 + 100);
                        return f;
                    },
                    nullptr, RESULT_READ_FAILED, 0, 64},
        FailureCase{"colour map cut short",
                    [] {
                        // Ten entries of 3 bytes need 30 bytes of colour map; only 15 follow the
                        // header.
                        HeaderFields h;
                        h.colorMapType = 1;
                        h.imageType = 1;
                        h.colorMapLength = 10;
                        h.colorMapEntrySize = 24;
                        h.pixelDepth = 8;
                        h.width = 2;
                        h.height = 2;
                        return tgaFile(h, {}, noise(15, 3), {});
                    },
                    nullptr, RESULT_READ_FAILED, 0, 64},
        FailureCase{"no line buffer", uncompressed8x5,
                    [] {
                        testkernel::failAlloc(2); /* 1: the record */
                    },
                    RESULT_NO_MEMORY, 0, 64},
        FailureCase{"no run-length buffer", runLength8x5, [] { testkernel::failAllocsAbove(127); }, RESULT_FAIL, 0, 64},
        FailureCase{"run-length depth 40",
                    [] {
                        // A depth of 40 is refused only for run-length files:
                        // LineBufferSizedByTheWiderRowAndDepth loads an uncompressed one.
                        Bytes f = runLength8x5();
                        f[16] = 40;
                        return f;
                    },
                    nullptr, RESULT_BAD_FORMAT, 0, 64},
        FailureCase{"run-length depth 0",
                    [] {
                        Bytes f = runLength8x5();
                        f[16] = 0;
                        return f;
                    },
                    nullptr, RESULT_BAD_FORMAT, 0, 64},
        FailureCase{"uncompressed cut in the fifth row, buffered",
                    [] {
                        // Four whole rows and 10 of the fifth row's 24 bytes remain. The buffered
                        // fills of 64 bytes do not line up with the rows, yet the four complete
                        // ones must still come out.
                        Bytes f = uncompressed8x5();
                        f.resize(18 + 4 * 24 + 10);
                        return f;
                    },
                    nullptr, RESULT_READ_FAILED, 4, 64},
        FailureCase{"uncompressed cut in the fifth row, unbuffered",
                    [] {
                        // The same cut with a hint of 0, where the fifth row's own read comes back
                        // short.
                        Bytes f = uncompressed8x5();
                        f.resize(18 + 4 * 24 + 10);
                        return f;
                    },
                    nullptr, RESULT_READ_FAILED, 4, 0},
        FailureCase{"uncompressed, a read fails", uncompressed8x5, [] { testkernel::shortenRead(3, 0); },
                    RESULT_READ_FAILED, 1, 0},
        FailureCase{"run-length cut in the pixel data",
                    [] {
                        // The last three bytes are the final pixel value of the stream, so only
                        // the fifth row stays incomplete.
                        Bytes f = runLength8x5();
                        f.resize(f.size() - 3);
                        return f;
                    },
                    nullptr, RESULT_READ_FAILED, 4, 64},
        FailureCase{"run-length, the first fill fails", runLength8x5, [] { testkernel::shortenRead(2, 0); },
                    RESULT_READ_FAILED, 0, 0}));

// Whatever value the callback stops with becomes the result of fltLoad, unchanged, including 0 and
// negative numbers. Both row paths are run, uncompressed and run-length, and both must clean up as
// after a full load.
TEST_F(LoadTest, CallbackResultStopsTheLoad) {
    for (int32_t stopWith : {0, 7, -3, 2}) {
        for (uint8_t type : {2, 10}) {
            Image image = makeImage(type, 24, 8, 6);
            Collector collector;
            // Callbacks count from 0, so stopping at 2 means that three rows were delivered.
            collector.stopAtRow = 2;
            collector.stopWith = stopWith;
            EXPECT_EQ(loadImage(image, &collector), stopWith) << "type " << int(type);
            EXPECT_EQ(collector.rows.size(), 3u);
            EXPECT_EQ(testkernel::openHandles(), 0);
            EXPECT_EQ(testkernel::liveBlocks(), baselineBlocks);
        }
    }
}

TEST_F(LoadTest, RowFlagsAndIndexes) {
    Image mapped = makeImage(1, 8, 5, 10);
    Collector collector;
    ASSERT_EQ(loadImage(mapped, &collector), RESULT_OK);
    ASSERT_EQ(collector.rows.size(), 10u);
    for (int i = 0; i < 10; ++i) {
        // 0x04 marks the first row and 0x08 the last, on top of the 0x23 that each row of this
        // mapped image carries: 0x27, 0x23 and 0x2B.
        int32_t expected = i == 0 ? 0x27 : i == 9 ? 0x2B : 0x23;
        EXPECT_EQ(collector.rows[i].flags, expected) << i;
        EXPECT_EQ(collector.rows[i].rowIndex, i);
        EXPECT_EQ(collector.rows[i].rowsInBuffer, 1);
        EXPECT_EQ(collector.rows[i].context, reinterpret_cast<TgaHostWord>(&collector));
        EXPECT_EQ(collector.rows[i].param, 0x5EED);
        EXPECT_EQ(collector.rows[i].lineBuffer, collector.rows[0].lineBuffer) << "one line buffer per load";
    }

    // First and last refer to the rows delivered, not to the image: row 4 of 10 loaded alone
    // carries both marks, 0x23 + 0x04 + 0x08 = 0x2F.
    Collector band;
    ASSERT_EQ(loadImage(mapped, &band, 65536, 4, 1), RESULT_OK);
    ASSERT_EQ(band.rows.size(), 1u);
    EXPECT_EQ(band.rows[0].flags, 0x2F);

    // The 24-bit run-length image lacks the 0x20 of the mapped one, so its only row has 0x0F.
    Collector single;
    ASSERT_EQ(loadImage(makeImage(10, 24, 3, 1), &single), RESULT_OK);
    ASSERT_EQ(single.rows.size(), 1u);
    EXPECT_EQ(single.rows[0].flags, 0x0F);
}

// Packets have to be decoded from the start of the stream, and the load hands over each row it
// decodes. Asking for rows 5 and 6 therefore still delivers all nine, with the first and last
// marks on rows 0 and 8.
TEST_F(LoadTest, RunLengthFilesIgnoreTheBand) {
    Image image = makeImage(10, 32, 7, 9);
    Collector collector;
    ASSERT_EQ(loadImage(image, &collector, 65536, 5, 2), RESULT_OK);
    expectRowsInFileOrder(image, collector, 0, 9);
    EXPECT_EQ(collector.rows[0].flags, 0x07);
    EXPECT_EQ(collector.rows[8].flags, 0x0B);
}

// Nothing to deliver is a success, not an error, whether the band, the height or the width is
// zero.
TEST_F(LoadTest, EmptyBandsAndImages) {
    Collector none;
    ASSERT_EQ(loadImage(makeImage(2, 24, 4, 10), &none, 65536, 3, 0), RESULT_OK);
    EXPECT_TRUE(none.rows.empty());

    Collector empty;
    // Clears the log so that the count of frees below covers this load alone.
    testkernel::clearLog();
    ASSERT_EQ(loadImage(makeImage(10, 24, 4, 0), &empty), RESULT_OK);
    EXPECT_TRUE(empty.rows.empty());
    // The reader's buffer was taken and given back.
    EXPECT_EQ(testkernel::liveBlocks(), baselineBlocks);
    // One free for the line buffer and one for the reader's buffer.
    EXPECT_EQ(testkernel::count(Op::Free), 2);

    Collector zeroWidth;
    // A width of zero still makes one callback for each row, just with no pixel bytes.
    ASSERT_EQ(loadImage(makeImage(2, 24, 0, 3), &zeroWidth), RESULT_OK);
    EXPECT_EQ(zeroWidth.rows.size(), 3u);

    // Rows of no pixels read nothing from the packet stream, not even a fill.
    Collector zeroWidthRle;
    testkernel::clearLog();
    ASSERT_EQ(loadImage(makeImage(10, 24, 0, 3), &zeroWidthRle), RESULT_OK);
    EXPECT_EQ(zeroWidthRle.rows.size(), 3u);
    EXPECT_EQ(testkernel::count(Op::Read), 1) << "the header only";
}

// The band is firstRow 2, rowCount 3 of 10 rows. In a top-down file it starts at stored row 2; in
// a bottom-up file the rows count from the other end, so it starts at 10 - 2 - 3 = 5. Bit 0x10
// changes neither.
TEST_F(LoadTest, BandsInBothOrientations) {
    struct Case {
        uint8_t descriptor;
        int firstStoredRow;
    } cases[] = {{0x00, 5}, {0x10, 5}, {0x20, 2}, {0x30, 2}};
    for (const Case &c : cases) {
        Image image = makeImage(2, 24, 6, 10, c.descriptor);
        for (int32_t hint : {0, 5, 65536}) {
            Collector collector;
            testkernel::clearLog();
            ASSERT_EQ(loadImage(image, &collector, hint, 2, 3), RESULT_OK);
            // Rows come in the order of the file in both orientations, so for a bottom-up file
            // rowIndex 0 is stored row 5 here.
            expectRowsInFileOrder(image, collector, c.firstStoredRow, 3);
            // One relative seek over the rows before the band.
            auto seeks = testkernel::calls(Op::Seek);
            ASSERT_FALSE(seeks.empty());
            // A row has 6 * 3 = 18 bytes, so the seek skips 36 bytes to reach stored row 2 and 90
            // to reach stored row 5.
            EXPECT_EQ(seeks.back().b, c.firstStoredRow * 18);
            EXPECT_EQ(seeks.back().c, SEEK_FROM_CURRENT);
        }
    }
}

TEST_F(LoadTest, BandOutsideTheStoredRowsNeverDeliversOtherBytes) {
    // A footer after the pixel data must not come out as a row.
    Image image = makeImage(2, 24, 4, 6, 0x20);
    Bytes withFooter = image.file;
    Bytes footer = noise(200, 5);
    withFooter.insert(withFooter.end(), footer.begin(), footer.end());
    // Only the file grows; header and stored still describe the six real rows, so storedRow()
    // remains the reference.
    image.file = withFooter;

    Collector past;
    // Rows 4 to 8 are asked for and only 4 and 5 exist. The 200 extra bytes would be enough for
    // the three missing rows of 12 bytes, so the load has to stop by the image's height and not by
    // the end of the file.
    EXPECT_EQ(loadImage(image, &past, 65536, 4, 5), RESULT_READ_FAILED);
    expectRowsInFileOrder(image, past, 4, 2);

    // Bottom-up with firstRow + rowCount above the height: the band starts
    // above the first stored row.
    image.file[17] = 0x00;
    // The start works out as 6 - 2 - 6 = -2, ahead of the pixel data, where a seek would land in
    // the header; the load fails with no row delivered.
    Collector negative;
    EXPECT_EQ(loadImage(image, &negative, 65536, 2, 6), RESULT_READ_FAILED);
    EXPECT_TRUE(negative.rows.empty());
    Collector negativeFirst;
    // Here the start is 6 - (-1) - 2 = 5, the last stored row, with nothing after it for the
    // second one. Only the result is checked.
    EXPECT_EQ(loadImage(image, &negativeFirst, 65536, -1, 2), RESULT_READ_FAILED);
    EXPECT_EQ(testkernel::liveBlocks(), baselineBlocks);
}

// A row is 30 bytes, so the hints 29, 30 and 31 lie on both sides of one row, and 1 and 7 make
// each row a piecing together of several fills.
TEST_F(LoadTest, ReadBufferSizes) {
    Image image = makeImage(2, 24, 10, 7);
    // Rows arrive whole whatever the buffer: none, smaller than a row, odd, large.
    for (int32_t hint : {0, -5, 1, 7, 29, 30, 31, 64, 1000, 1 << 20}) {
        Collector collector;
        testkernel::clearLog();
        ASSERT_EQ(loadImage(image, &collector, hint), RESULT_OK) << hint;
        expectRowsInFileOrder(image, collector, 0, 7);
        auto reads = testkernel::calls(Op::Read);
        if (hint <= 0) {
            // header + one read of rowBytes per row, straight into the line buffer
            ASSERT_EQ(reads.size(), 1u + 7u);
            for (size_t i = 1; i < reads.size(); ++i) {
                EXPECT_EQ(reads[i].c, 30);
                EXPECT_EQ(reads[i].b, reinterpret_cast<intptr_t>(collector.rows[0].lineBuffer));
            }
        } else {
            // Each fill asks for the whole buffer, even when fewer bytes are left: a hint of 1 <<
            // 20 asks for that much although the pixels take 210 bytes.
            for (size_t i = 1; i < reads.size(); ++i) EXPECT_EQ(reads[i].c, hint);
        }
    }
}

TEST_F(LoadTest, ReadBufferShrinksInSteps) {
    Image image = makeImage(2, 24, 10, 7);
    std::vector<uint32_t> refused;
    // Lists the sizes the load is expected to try, 10000 down to 784 in steps of 1024, ten in all;
    // the next step would be below zero. With all of them refused the load reads without a buffer
    // and still succeeds.
    for (int32_t size = 10000; size > 0; size -= 1024) refused.push_back(size);
    testkernel::failAllocSizes(refused);
    Collector collector;
    ASSERT_EQ(loadImage(image, &collector, 10000), RESULT_OK);
    expectRowsInFileOrder(image, collector, 0, 7);
    auto allocs = testkernel::calls(Op::Alloc);
    // The extra allocation is the line buffer, which comes first and whose 42 bytes are not among
    // the refused sizes.
    ASSERT_EQ(allocs.size(), 1u + refused.size());
    for (size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(allocs[i + 1].a, refused[i]);
    EXPECT_EQ(refused.back(), 784u);

    // One size that can be had ends the search.
    testkernel::reset();
    // The reset starts the kernel over, so the module is attached again by hand before the next
    // load.
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    testkernel::failAllocSizes({10000, 8976});
    Collector second;
    ASSERT_EQ(loadImage(image, &second, 10000), RESULT_OK);
    auto reads = testkernel::calls(Op::Read);
    ASSERT_GE(reads.size(), 2u);
    // 10000 and 8976 are refused and 10000 - 2 * 1024 = 7952 is granted. Read 0 is the header, so
    // read 1 is the first fill.
    EXPECT_EQ(reads[1].c, 7952);
}

// The size is (wider width + 4) * (larger bytes per pixel), with the two maxima taken separately.
// A file 100 wide at 16 bits and a bitmap 50 wide at 32 give 104 * 4 = 416, more than either alone
// would need. A negative bitmap width counts for nothing, (5 + 4) * 4 = 36, and a width of zero
// still leaves the four extra pixels, 4 * 3 = 12.
TEST_F(LoadTest, LineBufferSizedByTheWiderRowAndDepth) {
    struct Case {
        uint16_t fileWidth;
        uint8_t fileDepth;
        int32_t bitmapWidth, bitmapBpp;
        uint32_t expected;
    } cases[] = {{100, 16, 50, 32, 416}, {100, 16, 200, 8, 408}, {3, 24, 1, 1, 21},
                 {5, 32, -1000, 8, 36},  {0, 24, 0, 1, 12},      {2, 40, 1, 8, 30}};
    for (const Case &c : cases) {
        Image image = makeImage(2, c.fileDepth, c.fileWidth, 2);
        BitmapDesc bitmap = targetBitmap(c.bitmapWidth, c.bitmapBpp);
        Collector collector;
        collector.rowBytes = image.rowBytes();
        testkernel::clearLog();
        ASSERT_EQ(load(image.file, &bitmap, &collector), RESULT_OK);
        auto allocs = testkernel::calls(Op::Alloc);
        ASSERT_FALSE(allocs.empty());
        EXPECT_EQ(allocs[0].a, c.expected) << c.fileWidth << "x" << int(c.fileDepth);
        EXPECT_EQ(collector.rows[1].bytes, image.storedRow(1));
    }
}

TEST_F(LoadTest, HostSizesThatCannotBeHadGiveNoMemory) {
    Image image = makeImage(2, 24, 4, 2);
    // (INT32_MAX + 4) * 4 does not fit in 32 bits and would wrap to 12, a size the kernel could
    // well grant. The load must notice this before asking, which is why no allocation may appear
    // in the log.
    BitmapDesc bitmap = targetBitmap(INT32_MAX, 32);
    Collector collector;
    EXPECT_EQ(load(image.file, &bitmap, &collector), RESULT_NO_MEMORY);
    EXPECT_TRUE(testkernel::calls(Op::Alloc).empty());
    EXPECT_TRUE(collector.rows.empty());
}

TEST_F(LoadTest, BitmapMembersWrittenBeforeTheFirstRow) {
    struct Case {
        uint8_t type, depth, descriptor;
        // colors is the map's four entries for mapped images, 256 for gray ones and 0 for
        // truecolour.
        int32_t orientation, colorOrder, colors;
        // Whether the load sets a palette. Gray at 16 bits reports 256 colours yet leaves the
        // palette pointer at its marker, so the two members are checked apart.
        bool palette;
    } cases[] = {
        {1, 8, 0x00, ORIENT_BOTTOM_UP, COLORORDER_INDEXED, 4, true},
        {9, 8, 0x20, ORIENT_TOP_DOWN, COLORORDER_INDEXED, 4, true},
        {2, 24, 0x30, ORIENT_TOP_DOWN, COLORORDER_STORED, 0, false},
        {3, 8, 0x10, ORIENT_BOTTOM_UP, COLORORDER_STORED, 256, true},
        {11, 16, 0x28, ORIENT_TOP_DOWN, COLORORDER_STORED, 256, false},
    };
    for (const Case &c : cases) {
        Image image = makeImage(c.type, c.depth, 3, 2, c.descriptor);
        BitmapDesc bitmap = targetBitmap(3, 8);
        Collector collector;
        collector.rowBytes = image.rowBytes();
        ASSERT_EQ(load(image.file, &bitmap, &collector), RESULT_OK) << int(c.type);
        EXPECT_EQ(bitmap.orientation, c.orientation) << int(c.type);
        EXPECT_EQ(bitmap.colorOrder, c.colorOrder) << int(c.type);
        EXPECT_EQ(bitmap.colors, c.colors) << int(c.type);
        if (c.palette) {
            EXPECT_EQ(kernelPaletteColors(bitmap.palette), c.colors);
        } else {
            EXPECT_EQ(bitmap.palette, reinterpret_cast<KernelPalette *>(static_cast<intptr_t>(0x7777)));
        }
        EXPECT_EQ(bitmap.width, 3);
        EXPECT_EQ(bitmap.height, -77) << "the load never writes height";
    }
}

// A truecolour image may carry a colour map it does not use, and its bytes still have to be passed
// over. With an ID of 37 bytes and a map of 7 * 4 = 28, the pixels start at 18 + 37 + 28 = 83.
TEST_F(LoadTest, ImageIdAndColourMapAreSkippedToThePixels) {
    HeaderFields h = imageHeader(2, 24, 3, 2);
    h.colorMapType = 1;
    h.colorMapLength = 7;
    h.colorMapEntrySize = 32;
    Bytes pixels = noise(18, 8);
    Bytes file = tgaFile(h, noise(37, 1), noise(28, 2), pixels);
    BitmapDesc bitmap = targetBitmap(3, 24);
    Collector collector;
    collector.rowBytes = 9;
    ASSERT_EQ(load(file, &bitmap, &collector), RESULT_OK);
    ASSERT_EQ(collector.rows.size(), 2u);
    EXPECT_EQ(collector.rows[0].bytes, Bytes(pixels.begin(), pixels.begin() + 9));
    EXPECT_EQ(collector.rows[1].bytes, Bytes(pixels.begin() + 9, pixels.end()));
}

// --- run-length rows ------------------------------------------------------

TEST_F(LoadTest, RunLengthMatchesTheStoredRowsForEveryDepth) {
    for (uint8_t depth : {8, 15, 16, 24, 32}) {
        // 127, 128 and 129 lie around the longest packet of 128 pixels, where a packet ends just
        // after, at or just before a row end; narrow rows put many rows into one packet.
        for (uint16_t width : {1, 2, 50, 127, 128, 129, 300}) {
            // 8-bit pixels go in as run-length gray, the wider ones as run-length truecolour.
            uint8_t type = depth == 8 ? 11 : 10;
            Image image = makeImage(type, depth, width, 5, 0, width + depth);
            Collector collector;
            ASSERT_EQ(loadImage(image, &collector, 0), RESULT_OK) << int(depth) << " " << width;
            expectRowsInFileOrder(image, collector, 0, 5);
        }
    }
}

// The packets are written by hand because rleEncode makes runs only from two or more equal pixels
// and so cannot produce the run of one. raw and run add to the encoded stream and to the expected
// pixels in step.
TEST_F(LoadTest, RunLengthPacketKinds) {
    // width 50: 0x00 raw 1, 0x7F raw 128, 0x80 run 1, 0xFF run 128 -> 258 pixels over 6 rows
    Bytes pixels;
    Bytes stored;
    auto raw = [&](int count, uint8_t seed) {
        // The low seven bits hold the count less one, so 0x00 means 1 pixel and 0x7F means 128.
        pixels.push_back(static_cast<uint8_t>(count - 1));
        for (int i = 0; i < count; ++i) {
            pixels.push_back(static_cast<uint8_t>(seed + i));
            stored.push_back(static_cast<uint8_t>(seed + i));
        }
    };
    auto run = [&](int count, uint8_t value) {
        // The top bit marks a run: one pixel value follows, whatever the count.
        pixels.push_back(static_cast<uint8_t>(0x80 | (count - 1)));
        pixels.push_back(value);
        stored.insert(stored.end(), count, value);
    };
    raw(1, 10);
    raw(128, 20);
    run(1, 200);
    run(128, 201);
    stored.resize(300, 0);  // rows 5 and 6 need more pixels
    // The 258 pixels so far fill five rows of 50 and 8 pixels of the sixth; 42 more complete the
    // 300.
    run(42, 7);
    // The resize has already padded stored to 300 and run() appended its values behind that, so
    // the run's value is put in from pixel 258 onwards. The comparison uses only the first 300.
    std::fill(stored.begin() + 258, stored.end(), 7);
    HeaderFields h = imageHeader(11, 8, 50, 6);
    Image image;
    image.header = h;
    image.stored = stored;
    image.file = tgaFile(h, {}, {}, pixels);
    Collector collector;
    ASSERT_EQ(loadImage(image, &collector), RESULT_OK);
    expectRowsInFileOrder(image, collector, 0, 6);
}

TEST_F(LoadTest, RunLengthAcrossEveryFillBoundary) {
    // Reads that deliver only n bytes put each header, run pixel and raw
    // block at every offset of a fill.
    for (uint8_t depth : {16, 24, 32}) {
        Image image = makeImage(10, depth, 13, 4, 0, depth);
        for (int32_t n = 1; n <= 40; ++n) {
            // Counting starts at the second read, since a header read cut to n bytes would fail
            // the load before any packet is decoded.
            testkernel::limitReadsTo(n, 2);  // after the header
            Collector collector;
            ASSERT_EQ(loadImage(image, &collector), RESULT_OK) << int(depth) << " fill " << n;
            expectRowsInFileOrder(image, collector, 0, 4);
            // Lifts the limit so that the next round starts without it.
            testkernel::limitReadsTo(-1);
        }
    }
}

TEST_F(LoadTest, RunLengthCutAtEveryByteDeliversOnlyCompleteRows) {
    Image image = makeImage(10, 24, 9, 6, 0, 4);
    size_t pixelStart = 18;
    Bytes stream(image.file.begin() + pixelStart, image.file.end());
    // The loop stops short of the full length, so each file lacks at least one byte that the image
    // needs and each load must fail.
    for (size_t cut = 0; cut < stream.size(); ++cut) {
        Bytes file(image.file.begin(), image.file.begin() + pixelStart + cut);
        for (int32_t hint : {0, 8192}) {
            Collector collector;
            // The shortened file is loaded directly instead of through loadImage, which would load
            // the complete image.file.
            BitmapDesc bitmap = targetBitmap(9, 24);
            collector.rowBytes = image.rowBytes();
            // A small fill size leaves stale bytes from earlier fills in the buffer.
            testkernel::limitReadsTo(hint == 0 ? 7 : -1, 2);
            EXPECT_EQ(load(file, &bitmap, &collector, hint), RESULT_READ_FAILED) << "cut " << cut;
            testkernel::limitReadsTo(-1);
            // The expected count comes from a separate decoder working on the first cut bytes,
            // because a packet may end inside a row and the cut alone does not tell how many rows
            // are whole.
            int expected = completeRleRows(stream, cut, 3, 9, 6);
            EXPECT_EQ(static_cast<int>(collector.rows.size()), expected) << "cut " << cut;
            for (size_t r = 0; r < collector.rows.size(); ++r)
                EXPECT_EQ(collector.rows[r].bytes, image.storedRow(static_cast<int>(r))) << "cut " << cut;
        }
    }
}

TEST_F(LoadTest, RunLengthExtraPacketsAfterTheImageAreIgnored) {
    Image image = makeImage(11, 8, 2, 2);
    // 0x83 is a run of four pixels, so the first packet alone fills the 2 x 2 image. The values 9
    // and 1 must not appear in any row.
    Bytes file = tgaFile(image.header, {}, {}, {0x83, 5, 0x83, 9, 0x83, 1});
    Collector collector;
    BitmapDesc bitmap = targetBitmap(2, 8);
    collector.rowBytes = 2;
    ASSERT_EQ(load(file, &bitmap, &collector), RESULT_OK);
    ASSERT_EQ(collector.rows.size(), 2u);
    EXPECT_EQ(collector.rows[0].bytes, (Bytes{5, 5}));
    EXPECT_EQ(collector.rows[1].bytes, (Bytes{5, 5}));
}

// The reader's buffer follows the hint between 2048 and 8192 bytes and is held to those limits
// outside them. A negative hint gets the largest size, unlike an uncompressed load, where it means
// no buffer.
TEST_F(LoadTest, RunLengthBufferSizes) {
    Image image = makeImage(10, 24, 20, 30);
    struct Case {
        int32_t hint;
        uint32_t size;
    } cases[] = {{0, 2048}, {2048, 2048}, {2049, 2049}, {8191, 8191}, {8192, 8192}, {100000, 8192}, {-1, 8192}};
    for (const Case &c : cases) {
        testkernel::clearLog();
        Collector collector;
        ASSERT_EQ(loadImage(image, &collector, c.hint), RESULT_OK);
        auto allocs = testkernel::calls(Op::Alloc);
        ASSERT_EQ(allocs.size(), 2u);
        EXPECT_EQ(allocs[1].a, c.size) << c.hint;
        // A file shorter than the buffer is read with one read after the header.
        if (image.file.size() - 18 < c.size) {
            EXPECT_EQ(testkernel::count(Op::Read), 2);
        }
    }
}

// Each refusal halves the request until 128 has been tried. 64 is on the refused list only to show
// that it is not asked for. Run-length rows cannot be read without a buffer, so the load then
// fails, while an uncompressed one carries on unbuffered.
TEST_F(LoadTest, RunLengthBufferHalvesDownToTheFloor) {
    Image image = makeImage(10, 24, 20, 3);
    testkernel::failAllocSizes({8192, 4096, 2048, 1024, 512, 256, 128, 64});
    Collector collector;
    EXPECT_EQ(loadImage(image, &collector, 8192), RESULT_FAIL);
    auto allocs = testkernel::calls(Op::Alloc);
    std::vector<int64_t> asked;
    // Starts at 1 because allocation 0 is the line buffer.
    for (size_t i = 1; i < allocs.size(); ++i) asked.push_back(allocs[i].a);
    EXPECT_EQ(asked, (std::vector<int64_t>{8192, 4096, 2048, 1024, 512, 256, 128}));

    testkernel::reset();
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    testkernel::failAllocSizes({3000, 1500});
    Collector second;
    ASSERT_EQ(loadImage(image, &second, 3000), RESULT_OK);
    auto reads = testkernel::calls(Op::Read);
    ASSERT_GE(reads.size(), 2u);
    // 3000 and 1500 are refused, so the first fill asks for 750 bytes.
    EXPECT_EQ(reads[1].c, 750);
    expectRowsInFileOrder(image, second, 0, 3);
}

// The reader's record belongs to the thread and outlives the load, while its buffer does not. It
// must therefore read as closed after a full load, after a callback that stops it and after a
// failed allocation.
TEST_F(LoadTest, ThreadRecordIsClosedAfterEveryLoad) {
    Image image = makeImage(10, 24, 20, 3);
    // -1 matches no callback, so that load runs to its end; 0 stops it at the first row.
    for (int32_t stop : {-1, 0}) {
        Collector collector;
        collector.stopAtRow = stop;
        loadImage(image, &collector);
        RleReader *record = fltThreadReader();
        EXPECT_EQ(record->packetKind, READER_CLOSED);
    }
    // The line buffer takes (20 + 4) * 3 = 72 bytes and is granted; the reader's smallest request
    // of 128 is not, so the load fails while setting up the reader.
    testkernel::failAllocsAbove(100);
    Collector failed;
    EXPECT_EQ(loadImage(image, &failed), RESULT_FAIL);
    EXPECT_EQ(fltThreadReader()->packetKind, READER_CLOSED);
}

}  // namespace
