// SPDX-License-Identifier: MIT
// fltSave and the header and colour-map writer, on the test kernel with a
// recording fake of the host's three conversion callbacks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tga_files.h"
#include "tga_writer.h"
#include "test_kernel.h"
#include "tgafilter.h"
#include "tgakernel.h"

using namespace tgatest;
using testkernel::Op;

namespace {

// The test kernel holds a file of this name in memory, so tests seed it with addFile and read it
// back with fileBytes. Tests that need a real folder pass a disk path instead.
const char kFile[] = "mem:save.tga";
const uint8_t kNeverWritten = 0xEE;  // bytes of the host's that must not reach the file

// The byte getConvertedRow puts at column j of source row `row`: distinct per
// row, so the file shows which row went where.
uint8_t rowByte(int32_t row, size_t j) { return static_cast<uint8_t>(0x10 * (row + 1) + j); }

// Colour table entry i is (i, 255 - i, i ^ 0x5A, unused); the leading 8 bytes
// and the unused bytes hold kNeverWritten.
Bytes colorTable() {
    Bytes table(TGA_COLOR_TABLE_BYTES, kNeverWritten);
    for (int i = 0; i < TGA_COLOR_TABLE_ENTRIES; ++i) {
        // Entries start after the 8 leading bytes and take four bytes each. Entry 2 is at 8 + 4 *
        // 2 = 16 and holds 2, 253, 0x58, followed by a byte left at kNeverWritten.
        size_t entry = TGA_COLOR_TABLE_HEADER_BYTES + TGA_COLOR_TABLE_ENTRY_BYTES * i;
        table[entry] = static_cast<uint8_t>(i);
        table[entry + 1] = static_cast<uint8_t>(255 - i);
        table[entry + 2] = static_cast<uint8_t>(i ^ 0x5A);
    }
    return table;
}

// The colour map the save must write for colorTable().
Bytes expectedMap() {
    // Built from plain numbers rather than cut out of colorTable(), so a wrong offset or stride in
    // the writer cannot cancel out. 256 entries of three bytes give 768 bytes.
    Bytes map;
    for (int i = 0; i < 256; ++i) {
        map.push_back(static_cast<uint8_t>(i));
        map.push_back(static_cast<uint8_t>(255 - i));
        map.push_back(static_cast<uint8_t>(i ^ 0x5A));
    }
    return map;
}

// The fake host conversion. The SaveRequest's conversionArg1 points at it.
struct FakeHost {
    // What beginConversion hands back (tests may change or null them).
    BitmapDesc converted{};
    // rowOut points into this storage. A new size may move it, so prepare() takes the pointer
    // again after each assign.
    Bytes rowStore;
    Bytes tableStore = colorTable();
    BitmapDesc *convertedOut = nullptr;  // set by prepare()
    uint8_t *rowOut = nullptr;           // set by prepare()
    uint8_t *tableOut = nullptr;         // set by prepare()
    bool handBack = true;                // false: beginConversion leaves the three variables alone
    int32_t beginResult = 1;
    int32_t flagsToSet = 0;  // bits beginConversion ORs into the request's conversionFlags
    // The default of -1 matches no call, because calls are counted from 0.
    int stopAtRowCall = -1;  // getConvertedRow call (0-based) that returns stopWith
    int32_t stopWith = 0;

    // What the save did. Positions are kernel call-log lengths at the time.
    int begins = 0, ends = 0;
    // A log length of n means that n kernel calls had been made, so the next call gets index n.
    // beginAt 0 therefore means the conversion began before the kernel was used.
    size_t beginAt = 0, endAt = 0;
    std::vector<size_t> rowAt;
    int32_t bitsAtBegin = 0, oneAtBegin = 0, flagsAtBegin = 0;
    bool argsAtBegin = false;
    BitmapDesc *bitmapAtBegin = nullptr;
    int32_t *flagsAddress = nullptr;
    // These addresses are kept just to be compared. fakeEnd reads the variables through its own
    // arguments, not through these copies.
    BitmapDesc **convertedAddress = nullptr;
    uint8_t **rowAddress = nullptr;
    uint8_t **tableAddress = nullptr;
    bool variablesNullAtBegin = false;
    bool sameAddressesAtEnd = false;
    bool variablesAtEnd = false;
    std::vector<int32_t> rowsAsked;
    std::vector<int32_t> rowFlags;
    // Starts true and is only ever cleared, so one wrong call stays visible after later correct
    // ones.
    bool rowArgumentsRight = true;  // every getConvertedRow call got what begin handed back

    // Sizes the row buffer for the converted bitmap, with slack the save must not write.
    void prepare(int32_t width, int32_t height, int32_t bitsPerPixel) {
        // Tests that change converted, rowOut or tableOut must do so after this call, which
        // request() makes, or the change is overwritten here.
        converted.width = width;
        converted.height = height;
        converted.bitsPerPixel = bitsPerPixel;
        converted.colors = 2;  // fewer than 256: the map is written whole anyway
        // The cast comes first so that the product is computed in size_t and not in 32 bits. Width
        // 3 at 24 bits gives 3 * 24 / 8 = 9 bytes, and the buffer then gets 25.
        size_t rowBytes = static_cast<size_t>(width) * bitsPerPixel / 8;
        rowStore.assign(rowBytes + 16, kNeverWritten);
        convertedOut = &converted;
        rowOut = rowStore.data();
        tableOut = tableStore.data();
    }
    // Worked out from converted on each call rather than stored, so it follows a test that calls
    // prepare() again with another width.
    size_t rowBytes() const { return static_cast<size_t>(converted.width) * converted.bitsPerPixel / 8; }
};

// endConversion gets no host argument, so the callbacks find the fake here.
FakeHost *currentHost = nullptr;
// The save has to pass this through unchanged. fakeBegin and fakeRow compare it with what they
// receive.
const TgaHostWord kArg2 = 0x7E57;

// Stands in for the host's beginConversion. It records its arguments before changing anything,
// then ORs in the flags, hands back the three pointers if told to, and returns the result the test
// chose.
int32_t TGA_CALL fakeBegin(BitmapDesc *bitmap, BitmapDesc **convertedBitmap, int32_t bitsPerPixel,
                           int32_t *conversionFlags, uint8_t **rowBuffer, int32_t one, TgaHostWord arg1,
                           TgaHostWord arg2, uint8_t **table) {
    FakeHost *host = currentHost;
    ++host->begins;
    host->beginAt = testkernel::calls().size();
    host->bitmapAtBegin = bitmap;
    host->bitsAtBegin = bitsPerPixel;
    host->oneAtBegin = one;
    host->argsAtBegin = arg1 == reinterpret_cast<TgaHostWord>(host) && arg2 == kArg2;
    // Read before flagsToSet is ORed in, so it shows what the save itself passed, including the
    // bit it adds for depths above 8.
    host->flagsAtBegin = *conversionFlags;
    host->flagsAddress = conversionFlags;
    host->convertedAddress = convertedBitmap;
    host->rowAddress = rowBuffer;
    host->tableAddress = table;
    // The save has to clear its three variables first. If beginConversion then fails without
    // setting them, endConversion sees nulls and not leftover values.
    host->variablesNullAtBegin = *convertedBitmap == nullptr && *rowBuffer == nullptr && *table == nullptr;
    *conversionFlags |= host->flagsToSet;
    if (host->handBack) {
        *convertedBitmap = host->convertedOut;
        *rowBuffer = host->rowOut;
        *table = host->tableOut;
    }
    return host->beginResult;
}

// Stands in for the host's getConvertedRow. Wrong arguments are noted rather than reported here;
// save() checks the note once fltSave has returned.
int32_t TGA_CALL fakeRow(BitmapDesc *bitmap, BitmapDesc *convertedBitmap, uint8_t *rowBuffer, int32_t row, int32_t one,
                         int32_t conversionFlags, TgaHostWord arg1, TgaHostWord arg2, uint8_t *table) {
    FakeHost *host = currentHost;
    // Taken before the row is added to the list, so the first call has number 0, as stopAtRowCall
    // expects.
    int call = static_cast<int>(host->rowsAsked.size());
    host->rowsAsked.push_back(row);
    host->rowFlags.push_back(conversionFlags);
    host->rowAt.push_back(testkernel::calls().size());
    if (bitmap != host->bitmapAtBegin || convertedBitmap != host->convertedOut || rowBuffer != host->rowOut ||
        table != host->tableOut || one != 1 || arg1 != reinterpret_cast<TgaHostWord>(host) || arg2 != kArg2)
        host->rowArgumentsRight = false;
    // A row the source does not have: stop at once, so a save that runs away fails fast.
    if (row < 0 || bitmap == nullptr || row >= bitmap->height) {
        // Asking for a row outside the source also counts as a wrong argument. The returned -99 is
        // not 1, so the save must stop.
        host->rowArgumentsRight = false;
        return -99;
    }
    // The row is already in rowsAsked at this point, but the buffer has not been filled. A stop at
    // call 1 therefore leaves two rows asked for and one written.
    if (call == host->stopAtRowCall) return host->stopWith;
    // Fills just the row and leaves the slack behind it at kNeverWritten, so a save that writes
    // too many bytes per row changes the file. Row 1, column 2 gets 0x10 * 2 + 2 = 0x22.
    for (size_t j = 0; j < host->rowBytes(); ++j) rowBuffer[j] = rowByte(row, j);
    return 1;
}

// Stands in for the host's endConversion. It checks that the save gives back the same variables,
// at the same addresses and with the same contents as after fakeBegin.
int32_t TGA_CALL fakeEnd(BitmapDesc *bitmap, BitmapDesc **convertedBitmap, int32_t *conversionFlags,
                         uint8_t **rowBuffer, uint8_t **table) {
    FakeHost *host = currentHost;
    ++host->ends;
    host->endAt = testkernel::calls().size();
    host->sameAddressesAtEnd = bitmap == host->bitmapAtBegin && convertedBitmap == host->convertedAddress &&
                               conversionFlags == host->flagsAddress && rowBuffer == host->rowAddress &&
                               table == host->tableAddress;
    // The null checks come first because the second half reads through these pointers. With
    // handBack false the variables must still be null, as they were on entry to fakeBegin.
    host->variablesAtEnd = convertedBitmap != nullptr && rowBuffer != nullptr && table != nullptr &&
                           (host->handBack ? *convertedBitmap == host->convertedOut && *rowBuffer == host->rowOut &&
                                                 *table == host->tableOut
                                           : *convertedBitmap == nullptr && *rowBuffer == nullptr && *table == nullptr);
    // Tests that expect -7 or 2 from the save also show that this 0 does not replace the save's
    // own result.
    return 0;
}

class SaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        testkernel::reset();
        // The loops in the tests reset the fake with host = FakeHost{}, which assigns in place.
        // This pointer and conversionArg1 therefore stay valid across cases.
        currentHost = &host;
        source = BitmapDesc{};
        source.width = 3;
        source.height = 2;
        source.bitsPerPixel = 24;
        source.orientation = ORIENT_BOTTOM_UP;
    }
    void TearDown() override {
        currentHost = nullptr;
        testkernel::reset();
    }

    // A request for bitsPerPixel from `source` into kFile, with the converted
    // bitmap as wide and high as the source.
    SaveRequest request(int32_t bitsPerPixel, const char *fileName = kFile) {
        // Sizes come from source as it is now, so a test sets source.width and source.height
        // before calling request(). The fake must also be reset before this call, since a reset
        // drops the pointers set here.
        host.prepare(source.width, source.height, bitsPerPixel);
        SaveRequest r;
        // Stored as a pointer, so a name built in a std::string must outlive the save.
        r.fileName = fileName;
        r.bitmap = &source;
        r.bitsPerPixel = bitsPerPixel;
        r.conversionFlags = 0;
        r.conversionArg1 = reinterpret_cast<TgaHostWord>(&host);
        r.conversionArg2 = kArg2;
        r.beginConversion = fakeBegin;
        r.endConversion = fakeEnd;
        r.getConvertedRow = fakeRow;
        return r;
    }

    // Runs fltSave and checks what must hold on every way out: endConversion
    // exactly once after beginConversion, as the last call, after the file's one
    // close; the file created as the save creates it; nothing allocated, sought
    // or read; nothing left open.
    int32_t save(SaveRequest *r) {
        // The checks below read counts and a log that run since the last reset. A test that saves
        // more than once must reset both the kernel and host in between.
        int32_t result = fltSave(r);
        std::vector<testkernel::Call> log = testkernel::calls();
        EXPECT_LE(host.begins, 1);
        // Also holds when the depth is refused: both counts are then 0.
        EXPECT_EQ(host.ends, host.begins) << "endConversion must follow every beginConversion once";
        if (host.begins == 1) {
            // Equal lengths mean that the log did not grow after fakeEnd ran.
            EXPECT_EQ(host.endAt, log.size()) << "nothing may follow endConversion";
            EXPECT_TRUE(host.sameAddressesAtEnd) << "endConversion gets the addresses beginConversion got";
            EXPECT_TRUE(host.variablesAtEnd) << "endConversion sees the variables as beginConversion left them";
            EXPECT_TRUE(host.argsAtBegin);
            EXPECT_EQ(host.oneAtBegin, 1);
            EXPECT_EQ(host.bitsAtBegin, r->bitsPerPixel);
            EXPECT_EQ(host.bitmapAtBegin, r->bitmap);
            EXPECT_EQ(host.flagsAddress, &r->conversionFlags);
            EXPECT_TRUE(host.variablesNullAtBegin);
            EXPECT_TRUE(host.rowArgumentsRight);
        }
        int opens = 0, closes = 0;
        for (size_t at = 0; at < log.size(); ++at) {
            const testkernel::Call &call = log[at];
            switch (call.op) {
            case Op::Open:
                ++opens;
                // The log had beginAt entries when the conversion began, so a call made later has
                // that index or a higher one.
                EXPECT_GE(at, host.beginAt) << "the file is created after beginConversion";
                EXPECT_EQ(call.a, OPEN_BINARY | OPEN_CREATE | OPEN_TRUNCATE | OPEN_READ_WRITE);
                // The line above ties the mode to the named constants and this one to the number,
                // so a changed constant shows up as well.
                EXPECT_EQ(call.a, 0x8302);
                EXPECT_EQ(call.b, PERMIT_WRITE);
                break;
            case Op::Close:
                ++closes;
                EXPECT_EQ(call.result, 0) << "the close is of the handle opened";
                EXPECT_EQ(at + 1, log.size()) << "the close is the last kernel call";
                // endAt is the log length when fakeEnd ran, so a close with a smaller index had
                // already happened.
                EXPECT_LT(at, host.endAt) << "the file is closed before endConversion";
                break;
            case Op::Write: break;
            // Kernel calls other than open, write and close end up here. This is how seeking,
            // reading and allocating are ruled out.
            default: ADD_FAILURE() << "unexpected kernel call: " << testkernel::opName(call.op);
            }
        }
        EXPECT_LE(opens, 1);
        // The open has to be the first kernel call, so its result is in entry 0. Testing opens
        // first keeps log[0] from being read when the log is empty.
        bool opened = opens == 1 && log[0].result >= 0;
        // A failed open is logged too but gives no handle, so no close may follow it.
        EXPECT_EQ(closes, opened ? 1 : 0);
        EXPECT_EQ(testkernel::openHandles(), 0);
        EXPECT_EQ(testkernel::liveBlocks(), 0);
        return result;
    }

    std::vector<testkernel::Call> writes() { return testkernel::calls(Op::Write); }

    FakeHost host;
    BitmapDesc source;
};

// Header, colour map for 8 bits, then the rows given in file order.
Bytes expectedFile(int32_t bitsPerPixel, uint16_t width, uint16_t height, const std::vector<int32_t> &fileRows) {
    HeaderFields f;
    // In the TGA format, image type 1 is uncompressed colour-mapped and type 2 uncompressed
    // true-colour. A colour-mapped file announces 256 entries of 24 bits; the other depths set all
    // the map fields to 0.
    f.colorMapType = bitsPerPixel == 8 ? 1 : 0;
    f.imageType = bitsPerPixel == 8 ? 1 : 2;
    f.colorMapLength = bitsPerPixel == 8 ? 256 : 0;
    f.colorMapEntrySize = bitsPerPixel == 8 ? 24 : 0;
    f.width = width;
    f.height = height;
    f.pixelDepth = static_cast<uint8_t>(bitsPerPixel);
    Bytes file = headerBytes(f);
    if (bitsPerPixel == 8) {
        Bytes map = expectedMap();
        file.insert(file.end(), map.begin(), map.end());
    }
    size_t rowBytes = static_cast<size_t>(width) * bitsPerPixel / 8;
    // Rows are listed in the order they lie in the file, not by source number. {2, 1, 0} means
    // that source row 2 comes right after the header or map.
    for (int32_t row : fileRows)
        for (size_t j = 0; j < rowBytes; ++j) file.push_back(rowByte(row, j));
    return file;
}

TEST_F(SaveTest, EightBitThreeByTwoByteForByte) {
    SaveRequest r = request(8);
    ASSERT_EQ(save(&r), RESULT_OK);
    Bytes file = testkernel::fileBytes(kFile);
    // 18 bytes of header, 768 of colour map and two rows of 3 bytes.
    ASSERT_EQ(file.size(), 792u);
    // Written out by hand so that an error shared by the writer and expectedFile() still shows.
    // Two-byte fields have the low byte first: 0x00, 0x01 is the 256 map entries, and 0x03, 0x00
    // is the width.
    const Bytes header = {0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x18, 0x00,
                          0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x08, 0x00};
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 18), header);
    // Blue, green, red of every entry: the table's first 8 bytes and each
    // entry's fourth byte stay out, and entry 255 is there though the
    // converted bitmap has 2 colours.
    EXPECT_EQ(Bytes(file.begin() + 18, file.begin() + 786), expectedMap());
    // Entry 255 starts 3 * 255 = 765 bytes into the map, which makes it the last three bytes
    // before the rows.
    EXPECT_EQ(Bytes(file.begin() + 18 + 765, file.begin() + 786), (Bytes{255, 0, 255 ^ 0x5A}));
    EXPECT_EQ(Bytes(file.begin() + 786, file.end()), (Bytes{0x10, 0x11, 0x12, 0x20, 0x21, 0x22}));
    EXPECT_EQ(file, expectedFile(8, 3, 2, {0, 1}));
    // One write each for the header, the map and every row.
    std::vector<testkernel::Call> w = writes();
    ASSERT_EQ(w.size(), 4u);
    // In a logged write, c is the number of bytes asked for and b the address they come from.
    EXPECT_EQ(w[0].c, 18);
    EXPECT_EQ(w[1].c, 768);
    EXPECT_EQ(w[2].c, 3);
    EXPECT_EQ(w[3].c, 3);
    EXPECT_EQ(w[2].b, reinterpret_cast<intptr_t>(host.rowOut)) << "rows go straight from the host's buffer";
}

TEST_F(SaveTest, TwentyFourBitThreeByTwoByteForByte) {
    SaveRequest r = request(24);
    ASSERT_EQ(save(&r), RESULT_OK);
    Bytes file = testkernel::fileBytes(kFile);
    // 18 bytes of header and two rows of 9 bytes; no colour map lies between them.
    ASSERT_EQ(file.size(), 36u);
    const Bytes header = {0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x00, 0x00, 0x03, 0x00, 0x02, 0x00, 0x18, 0x00};
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 18), header);
    EXPECT_EQ(file, expectedFile(24, 3, 2, {0, 1}));
    std::vector<testkernel::Call> w = writes();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[1].c, 9);
    EXPECT_EQ(w[1].b, reinterpret_cast<intptr_t>(host.rowOut));
}

// Rows are width x bytes per pixel with no padding; the descriptor is 0 at
// every depth; only 8 bits gets a colour map.
TEST_F(SaveTest, EveryDepthWritesUnpaddedRowsAndDescriptorZero) {
    struct Case {
        int32_t bitsPerPixel, width, height;
        // Given as a literal so that padding would show. Width 5 at 24 bits is 15 bytes, where
        // rounding up to a multiple of four would give 16.
        size_t rowBytes;
    } cases[] = {{8, 5, 3, 5}, {16, 5, 2, 10}, {24, 5, 2, 15}, {32, 3, 2, 12}, {32, 1, 1, 4}, {16, 0, 2, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bitsPerPixel << " bits, width " << c.width);
        testkernel::reset();
        host = FakeHost{};
        source.width = c.width;
        source.height = c.height;
        SaveRequest r = request(c.bitsPerPixel);
        ASSERT_EQ(save(&r), RESULT_OK);
        std::vector<int32_t> rows;
        for (int32_t row = 0; row < c.height; ++row) rows.push_back(row);
        Bytes file = testkernel::fileBytes(kFile);
        EXPECT_EQ(file, expectedFile(c.bitsPerPixel, c.width, c.height, rows));
        EXPECT_EQ(file.size(), 18 + (c.bitsPerPixel == 8 ? 768 : 0) + c.height * c.rowBytes);
        EXPECT_EQ(file[17], 0) << "descriptor";
        EXPECT_EQ(file[16], c.bitsPerPixel);
        std::vector<testkernel::Call> w = writes();
        // One write for the header, one more for the map at 8 bits, and one per row. At width 0
        // the two rows are still asked for and written with length 0, so there are three writes.
        ASSERT_EQ(w.size(), (c.bitsPerPixel == 8 ? 2u : 1u) + c.height);
        EXPECT_EQ(w.back().c, static_cast<int64_t>(c.rowBytes));
    }
}

// The image's bottom row goes first: a bottom-up source stores it first,
// every other orientation value last.
TEST_F(SaveTest, RowOrderFollowsTheSourceOrientation) {
    struct Case {
        int32_t orientation;
        // Source rows in the order the save should ask for them. Values that are neither of the
        // two named orientations must behave like top-down, so the code may test for bottom-up
        // alone.
        std::vector<int32_t> rows;
    } cases[] = {
        {ORIENT_BOTTOM_UP, {0, 1, 2}}, {ORIENT_TOP_DOWN, {2, 1, 0}}, {7, {2, 1, 0}}, {1, {2, 1, 0}}, {-2, {2, 1, 0}}};
    for (int32_t bitsPerPixel : {8, 24}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << "orientation " << c.orientation << ", " << bitsPerPixel << " bits");
            testkernel::reset();
            host = FakeHost{};
            // Set before request(), which copies the height into the converted bitmap. The two
            // must agree or the save is refused.
            source.height = 3;
            source.orientation = c.orientation;
            SaveRequest r = request(bitsPerPixel);
            ASSERT_EQ(save(&r), RESULT_OK);
            EXPECT_EQ(host.rowsAsked, c.rows);
            EXPECT_EQ(testkernel::fileBytes(kFile), expectedFile(bitsPerPixel, 3, 3, c.rows));
        }
    }
}

TEST_F(SaveTest, TrueColourFlagIsSetAboveEightBitsBeforeBeginConversion) {
    struct Case {
        // The bit is ORed in, so 0x5 becomes 0x1005 and 0x1000 stays as it is. At 8 bits the flags
        // pass through unchanged: a bit the caller already set is not cleared.
        int32_t bitsPerPixel, flagsBefore, flagsAfter;
    } cases[] = {{16, 0x0, 0x1000}, {24, 0x5, 0x1005}, {32, 0x1000, 0x1000},
                 {8, 0x5, 0x5},     {8, 0x0, 0x0},     {8, 0x1005, 0x1005}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bitsPerPixel << " bits, flags " << std::hex << c.flagsBefore);
        testkernel::reset();
        host = FakeHost{};
        SaveRequest r = request(c.bitsPerPixel);
        r.conversionFlags = c.flagsBefore;
        ASSERT_EQ(save(&r), RESULT_OK);
        EXPECT_EQ(host.flagsAtBegin, c.flagsAfter);
        // The bit is set in the caller's own request and is still there after the save.
        EXPECT_EQ(r.conversionFlags, c.flagsAfter);
    }
}

TEST_F(SaveTest, RowsSeeTheFlagsBeginConversionSet) {
    SaveRequest r = request(24);
    host.flagsToSet = 0x40;
    ASSERT_EQ(save(&r), RESULT_OK);
    // 0x1000 from the save and 0x40 from beginConversion. The flags must be read again after
    // beginConversion, since a copy taken earlier would give the rows 0x1000.
    EXPECT_EQ(host.rowFlags, (std::vector<int32_t>{0x1040, 0x1040}));
    EXPECT_EQ(r.conversionFlags, 0x1040);
}

TEST_F(SaveTest, UnsupportedDepthIsRefusedBeforeAnything) {
    for (int32_t bitsPerPixel : {15, 1, 0, 33, 4, -8, 64}) {
        SCOPED_TRACE(bitsPerPixel);
        testkernel::reset();
        host = FakeHost{};
        // Given a negative depth, prepare() would turn it into a huge unsigned size and fail to
        // allocate. It gets 8 instead, and the next line puts the real value into the request.
        SaveRequest r = request(bitsPerPixel < 0 ? 8 : bitsPerPixel);
        r.bitsPerPixel = bitsPerPixel;
        r.conversionFlags = 0x5;
        // The depth check has to come before the flag is set. With 0x5 in the flags, a bit added
        // too early would change the request and fail the memcmp.
        SaveRequest before = r;
        EXPECT_EQ(save(&r), RESULT_BAD_BPP);
        EXPECT_EQ(host.begins, 0);
        EXPECT_TRUE(host.rowsAsked.empty());
        EXPECT_EQ(memcmp(&r, &before, sizeof r), 0) << "the request is left untouched";
        EXPECT_TRUE(testkernel::calls().empty());
    }
}

TEST_F(SaveTest, FailedBeginConversionIsEndedAndCreatesNoFile) {
    // Zero and negative results count as failure and are returned as they are. The INT32_MIN case
    // covers the lowest value.
    for (int32_t beginResult : {0, -3, -14, INT32_MIN}) {
        // endConversion is owed whether or not the failed call filled in the variables; save()
        // checks this for both cases.
        for (bool handBack : {false, true}) {
            SCOPED_TRACE(testing::Message() << "begin " << beginResult << (handBack ? ", variables set" : ""));
            testkernel::reset();
            host = FakeHost{};
            SaveRequest r = request(24);
            host.beginResult = beginResult;
            host.handBack = handBack;
            EXPECT_EQ(save(&r), beginResult);
            EXPECT_EQ(host.begins, 1);
            EXPECT_TRUE(host.rowsAsked.empty());
            EXPECT_TRUE(testkernel::calls().empty()) << "no file is created";
            EXPECT_FALSE(testkernel::hasFile(kFile));
        }
    }
}

TEST_F(SaveTest, BeginConversionAboveOneIsSuccess) {
    // Here the result is turned into RESULT_OK and not passed on, unlike the failures above.
    for (int32_t beginResult : {2, 7, INT32_MAX}) {
        SCOPED_TRACE(beginResult);
        testkernel::reset();
        host = FakeHost{};
        SaveRequest r = request(8);
        host.beginResult = beginResult;
        EXPECT_EQ(save(&r), RESULT_OK);
        EXPECT_EQ(testkernel::fileBytes(kFile), expectedFile(8, 3, 2, {0, 1}));
    }
}

TEST_F(SaveTest, HeightZeroWritesHeaderAndMapOnly) {
    for (int32_t bitsPerPixel : {8, 24}) {
        // Both directions matter: walking down from height - 1 would start at -1 here, and that
        // row must not be asked for.
        for (int32_t orientation : {ORIENT_BOTTOM_UP, ORIENT_TOP_DOWN}) {
            SCOPED_TRACE(testing::Message() << bitsPerPixel << " bits, orientation " << orientation);
            testkernel::reset();
            host = FakeHost{};
            source.height = 0;
            source.orientation = orientation;
            SaveRequest r = request(bitsPerPixel);
            EXPECT_EQ(save(&r), RESULT_OK);
            EXPECT_TRUE(host.rowsAsked.empty());
            EXPECT_EQ(testkernel::fileBytes(kFile), expectedFile(bitsPerPixel, 3, 0, {}));
        }
    }
}

// A fresh folder on disk, removed with what is in it.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char name[] = "/tmp/tgasave.XXXXXX";
        const char *made = mkdtemp(name);
        // An empty path marks failure. Tests assert that it is not empty before they use it, and
        // the destructor then removes nothing.
        path_ = made ? made : "";
    }
    ~TempDir() {
        // The overload with an error code reports failure without throwing, which matters inside a
        // destructor.
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

TEST_F(SaveTest, FolderThatDoesNotExistFailsToCreate) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string name = dir.path() + "/missing/x.tga";
    SaveRequest r = request(24, name.c_str());
    EXPECT_EQ(save(&r), RESULT_CREATE_FAILED);
    // The conversion starts before the open is tried, so a failed open still owes an
    // endConversion.
    EXPECT_EQ(host.begins, 1);
    EXPECT_TRUE(host.rowsAsked.empty());
    EXPECT_EQ(testkernel::count(Op::Open), 1);
    EXPECT_EQ(testkernel::count(Op::Close), 0);
    EXPECT_NE(access((dir.path() + "/missing").c_str(), F_OK), 0) << "the save makes no folder";
}

TEST_F(SaveTest, FailedCreateIsEnded) {
    // Makes the open fail inside the test kernel, so this case does not depend on the disk.
    testkernel::failOpen(1);
    SaveRequest r = request(8);
    EXPECT_EQ(save(&r), RESULT_CREATE_FAILED);
    EXPECT_EQ(host.begins, 1);
    EXPECT_TRUE(writes().empty());
}

TEST_F(SaveTest, NullFileNameFailsToCreateWithoutAnOpen) {
    SaveRequest r = request(24, nullptr);
    EXPECT_EQ(save(&r), RESULT_CREATE_FAILED);
    EXPECT_EQ(host.begins, 1);
    // The empty log shows that a null name is caught before the kernel is asked to open it.
    EXPECT_TRUE(testkernel::calls().empty());
}

TEST_F(SaveTest, SavingOverALongerFileLeavesNoOldByte) {
    // Longer than both files saved below, 36 and 792 bytes, so a missing truncation would leave
    // old bytes at the end.
    const Bytes old(5000, 0xC3);
    // In memory.
    testkernel::addFile(kFile, old);
    SaveRequest r = request(24);
    ASSERT_EQ(save(&r), RESULT_OK);
    EXPECT_EQ(testkernel::fileBytes(kFile), expectedFile(24, 3, 2, {0, 1}));

    // On disk.
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string name = dir.path() + "/old.tga";
    {
        // The inner block closes the stream, and so flushes it, before the save opens the same
        // file.
        std::ofstream out(name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(old.data()), static_cast<std::streamsize>(old.size()));
    }
    // The second save needs a fresh log and fresh counts, because save() allows one
    // beginConversion per run.
    testkernel::reset();
    host = FakeHost{};
    r = request(8, name.c_str());
    ASSERT_EQ(save(&r), RESULT_OK);
    std::ifstream in(name, std::ios::binary);
    // The extra parentheses around the first argument keep this line from being read as a function
    // declaration.
    Bytes onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(onDisk, expectedFile(8, 3, 2, {0, 1}));
}

// A getConvertedRow result other than 1 ends the save with that result; the
// file keeps the rows written so far.
TEST_F(SaveTest, GetConvertedRowStopsTheSave) {
    struct Case {
        int32_t bitsPerPixel;
        int stopAtRowCall;
        // 2 and 99 stop the save just as 0 and -7 do. Only exactly 1 means go on, unlike
        // beginConversion, where larger values are success too.
        int32_t stopWith;
    } cases[] = {{8, 1, 0}, {24, 1, 0}, {24, 0, 0}, {24, 1, -7}, {8, 2, 2}, {32, 0, INT32_MIN}, {16, 2, 99}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bitsPerPixel << " bits, call " << c.stopAtRowCall << " returns "
                                        << c.stopWith);
        testkernel::reset();
        host = FakeHost{};
        source.height = 3;
        SaveRequest r = request(c.bitsPerPixel);
        host.stopAtRowCall = c.stopAtRowCall;
        host.stopWith = c.stopWith;
        EXPECT_EQ(save(&r), c.stopWith);
        EXPECT_EQ(host.rowsAsked.size(), static_cast<size_t>(c.stopAtRowCall + 1)) << "no row after the stop";
        std::vector<int32_t> written;
        // The source is bottom-up, so the rows before the stop are 0, 1 and so on. A stop at call
        // 0 leaves the header, and at 8 bits the map, with no rows.
        for (int32_t row = 0; row < c.stopAtRowCall; ++row) written.push_back(row);
        Bytes expected = expectedFile(c.bitsPerPixel, 3, 3, written);
        EXPECT_EQ(testkernel::fileBytes(kFile), expected);
    }
}

// A short write of the header, the colour map or a row ends the save with
// RESULT_WRITE_FAILED and no further write or row.
TEST_F(SaveTest, ShortWritesFail) {
    struct Case {
        const char *what;
        int32_t bitsPerPixel;
        // Counted from 1. At 8 bits, write 1 is the header, 2 the map and 3 the first row; at 24
        // bits the first row is already write 2.
        int writeNumber;
        int32_t bytes;
        // A row is converted before it is written, so the row whose write fails is counted. A
        // failed header or map leaves this at 0.
        size_t rowsAsked;
    } cases[] = {
        {"8-bit header", 8, 1, 17, 0},       {"8-bit header, nothing", 8, 1, 0, 0}, {"colour map", 8, 2, 767, 0},
        {"colour map, nothing", 8, 2, 0, 0}, {"first 8-bit row", 8, 3, 2, 1},       {"last 8-bit row", 8, 4, 0, 2},
        {"24-bit header", 24, 1, 10, 0},     {"first 24-bit row", 24, 2, 8, 1},     {"second 24-bit row", 24, 3, 1, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testkernel::reset();
        host = FakeHost{};
        testkernel::shortenWrite(c.writeNumber, c.bytes);
        SaveRequest r = request(c.bitsPerPixel);
        EXPECT_EQ(save(&r), RESULT_WRITE_FAILED);
        EXPECT_EQ(host.rowsAsked.size(), c.rowsAsked);
        EXPECT_EQ(writes().size(), static_cast<size_t>(c.writeNumber));
        Bytes full = expectedFile(c.bitsPerPixel, 3, 2, {0, 1});
        size_t before = 0;
        std::vector<testkernel::Call> w = writes();
        // Adds up the writes before the failing one, which went through whole. For the last 8-bit
        // row that is 18 + 768 + 3 = 789 bytes, and the 0 bytes of the short write are added
        // below.
        for (size_t i = 0; i + 1 < w.size(); ++i) before += static_cast<size_t>(w[i].c);
        EXPECT_EQ(testkernel::fileBytes(kFile), Bytes(full.begin(), full.begin() + before + c.bytes));
    }
}

// The converted bitmap, row buffer and colour table must describe the file
// truthfully; otherwise the save refuses before it creates the file.
TEST_F(SaveTest, ConversionThatCannotBeSavedIsRefused) {
    struct Case {
        const char *what;
        int32_t bitsPerPixel;
        // Spoils one thing in an otherwise good setup. The height cases for -2 and 65536 change
        // the source as well, so both heights agree and the range alone must cause the refusal.
        void (*spoil)(FakeHost *host, BitmapDesc *source, SaveRequest *r);
        int32_t expected;
    } cases[] = {
        {"null converted bitmap", 24, [](FakeHost *h, BitmapDesc *, SaveRequest *) { h->convertedOut = nullptr; },
         RESULT_BAD_CONVERSION},
        {"negative width", 24, [](FakeHost *h, BitmapDesc *, SaveRequest *) { h->converted.width = -1; },
         RESULT_BAD_CONVERSION},
        {"width above 65535", 8, [](FakeHost *h, BitmapDesc *, SaveRequest *) { h->converted.width = 65536; },
         RESULT_BAD_CONVERSION},
        {"width far above", 32, [](FakeHost *h, BitmapDesc *, SaveRequest *) { h->converted.width = INT32_MAX; },
         RESULT_BAD_CONVERSION},
        {"negative height", 24, [](FakeHost *h, BitmapDesc *s, SaveRequest *) { h->converted.height = s->height = -2; },
         RESULT_BAD_CONVERSION},
        {"height above 65535", 24,
         [](FakeHost *h, BitmapDesc *s, SaveRequest *) { h->converted.height = s->height = 65536; },
         RESULT_BAD_CONVERSION},
        {"converted taller than the source", 24,
         [](FakeHost *h, BitmapDesc *, SaveRequest *) { h->converted.height = 3; }, RESULT_BAD_CONVERSION},
        {"converted shorter than the source", 8,
         [](FakeHost *h, BitmapDesc *, SaveRequest *) { h->converted.height = 1; }, RESULT_BAD_CONVERSION},
        {"negative source height", 24,
         [](FakeHost *h, BitmapDesc *s, SaveRequest *) {
             // The converted height of 0 would be accepted by itself; the source makes this case
             // fail.
             s->height = -1;
             h->converted.height = 0;
         },
         RESULT_BAD_CONVERSION},
        {"converted depth differs", 32,
         [](FakeHost *h, BitmapDesc *, SaveRequest *) { h->converted.bitsPerPixel = 24; }, RESULT_BAD_CONVERSION},
        {"converted depth 8 for 16", 16,
         [](FakeHost *h, BitmapDesc *, SaveRequest *) { h->converted.bitsPerPixel = 8; }, RESULT_BAD_CONVERSION},
        {"null row buffer", 24, [](FakeHost *h, BitmapDesc *, SaveRequest *) { h->rowOut = nullptr; },
         RESULT_BAD_CONVERSION},
        {"null colour table at 8 bits", 8, [](FakeHost *h, BitmapDesc *, SaveRequest *) { h->tableOut = nullptr; },
         RESULT_BAD_CONVERSION},
        {"null source bitmap", 24, [](FakeHost *, BitmapDesc *, SaveRequest *r) { r->bitmap = nullptr; },
         RESULT_BAD_CONVERSION},
        {"bad conversion outranks a null name", 24,
         [](FakeHost *h, BitmapDesc *, SaveRequest *r) {
             // With both faults present, the conversion result must win over RESULT_CREATE_FAILED,
             // so the conversion is checked before the name.
             h->convertedOut = nullptr;
             r->fileName = nullptr;
         },
         RESULT_BAD_CONVERSION},
        // What fits is written.
        {"null colour table above 8 bits", 24, [](FakeHost *h, BitmapDesc *, SaveRequest *) { h->tableOut = nullptr; },
         RESULT_OK},
        {"width 65535", 8, [](FakeHost *h, BitmapDesc *, SaveRequest *) { h->prepare(65535, 2, 8); }, RESULT_OK},
        {"width 0", 24, [](FakeHost *h, BitmapDesc *, SaveRequest *) { h->prepare(0, 2, 24); }, RESULT_OK},
        {"converted narrower than the source", 24,
         [](FakeHost *h, BitmapDesc *, SaveRequest *) { h->prepare(1, 2, 24); }, RESULT_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testkernel::reset();
        host = FakeHost{};
        // An earlier case may have changed the source's height, so the starting size is put back
        // each time.
        source.width = 3;
        source.height = 2;
        SaveRequest r = request(c.bitsPerPixel);
        // Runs after request(), whose prepare() call would otherwise undo the change.
        c.spoil(&host, &source, &r);
        int32_t result = save(&r);
        EXPECT_EQ(result, c.expected);
        // These refusals come after beginConversion, because its output is what is being checked.
        // save() confirms that endConversion still follows.
        EXPECT_EQ(host.begins, 1);
        if (c.expected == RESULT_BAD_CONVERSION) {
            EXPECT_TRUE(host.rowsAsked.empty());
            EXPECT_TRUE(testkernel::calls().empty()) << "no file is created";
            EXPECT_FALSE(testkernel::hasFile(kFile));
        } else {
            // Uses the converted width, not the source's. At width 65535 the size is 18 + 768 + 2
            // * 65535 = 131856 bytes.
            EXPECT_EQ(testkernel::fileBytes(kFile).size(), 18 + (c.bitsPerPixel == 8 ? 768 : 0) + 2 * host.rowBytes());
        }
    }
}

TEST_F(SaveTest, SourceTallerThanAHeaderFieldIsRefused) {
    // Both heights agree but do not fit the header: nothing is written.
    source.height = 70000;
    // Copies 70000 into the converted bitmap as well, so a comparison of the two heights passes.
    // Sixteen bits would keep 70000 - 65536 = 4464, and the header would announce the wrong number
    // of rows.
    SaveRequest r = request(8);
    EXPECT_EQ(save(&r), RESULT_BAD_CONVERSION);
    EXPECT_FALSE(testkernel::hasFile(kFile));
}

// Calls fltWriteHeader directly. It checks no ranges and writes at the position it is given, so
// limiting the size and creating the file are left to fltSave.
TEST(SaveWriterTest, WritesAtTheCurrentPositionWithLowSixteenBits) {
    testkernel::reset();
    testkernel::addFile(kFile, Bytes{1, 2, 3});
    // Opened without the create and truncate flags, so the three bytes stay and show where the
    // header begins.
    int32_t file = kernelOpen(kFile, OPEN_BINARY | OPEN_READ_WRITE, PERMIT_WRITE);
    ASSERT_GE(file, 0);
    ASSERT_EQ(kernelSeek(file, 3, SEEK_FROM_START), 3);
    BitmapDesc converted{};
    // Too wide on purpose: the header keeps the low 16 bits, 0x2345. The height 0x10002 becomes 2
    // in the same way.
    converted.width = 0x12345;
    converted.height = 0x10002;
    converted.bitsPerPixel = 8;
    Bytes table = colorTable();
    EXPECT_EQ(fltWriteHeader(file, &converted, 8, table.data()), RESULT_OK);
    kernelClose(file);
    Bytes expected = {1, 2, 3};
    Bytes rest = expectedFile(8, 0x2345, 0x0002, {});
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(testkernel::fileBytes(kFile), expected);
    EXPECT_EQ(testkernel::liveBlocks(), 0);
    // This test has no fixture to tidy up after it, so it resets the shared kernel state itself.
    testkernel::reset();
}

}  // namespace
