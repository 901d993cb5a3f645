// SPDX-License-Identifier: MIT
// Palette set-up: colour maps to palettes, gray ramps, colour counts.
#include <gtest/gtest.h>
#include <string.h>

#include "palette_setup.h"
#include "tga_files.h"
#include "file_header.h"
#include "test_kernel.h"
#include "tgakernel.h"

using namespace tgatest;
using testkernel::Op;

namespace {

// Checks fltBuildPalette and fltGetBits against the in-memory test kernel. PaletteTest::build
// writes a file of header and colour map, runs the palette set-up on it, and returns status,
// counts, file position and a copy of the palette bytes in a Built for the tests to compare. The
// kernel's record of calls is shared state, so it is reset around each test, and again for each
// case where a table loop counts reads. The pointer 0x7777 marks a bitmap whose palette field was
// never written, which is how the tests tell "no palette made" from a real one.
const KernelPalette *const kUntouched = reinterpret_cast<KernelPalette *>(static_cast<intptr_t>(0x7777));

struct Built {
    int32_t status;
    uint32_t colorMapBytes;
    BitmapDesc bitmap;
    int64_t positionAfter;
    Bytes entries;  // the palette object's 1024 bytes, empty when none was made
};

class PaletteTest : public ::testing::Test {
protected:
    void SetUp() override { testkernel::reset(); }
    void TearDown() override {
        EXPECT_EQ(testkernel::liveBlocks(), 0) << "the palette set-up allocates nothing";
        testkernel::reset();
    }

    // Builds the palette of a file whose header is h, followed by the given
    // colour-map bytes (and nothing else).
    Built build(const HeaderFields &h, const Bytes &map) {
        testkernel::addFile("mem:p.tga", tgaFile(h, {}, map, {}));
        int32_t file = kernelOpen("mem:p.tga", OPEN_BINARY, PERMIT_READ);
        // The set-up reads from the current position, so the file must stand just behind the 18
        // header bytes, where the map begins.
        kernelSeek(file, 18, SEEK_FROM_START);
        TgaHeader header;
        // The header is parsed from bytes in memory, not read from the file, so the reads a test
        // counts afterwards belong to the palette set-up alone.
        fltParseHeader(headerBytes(h).data(), &header);
        Built built;
        built.bitmap = targetBitmap(4, 8);
        // A preset that no test expects, so a count the set-up fails to write shows up as a
        // mismatch.
        built.colorMapBytes = 0xDEAD;
        built.status = fltBuildPalette(file, &header, &built.bitmap, &built.colorMapBytes);
        // A seek by zero changes nothing and returns the position; it has to come before the
        // close.
        built.positionAfter = kernelSeek(file, 0, SEEK_FROM_CURRENT);
        kernelClose(file);
        // Without a palette, entries stays empty, and entry() must not be called on the result.
        if (built.bitmap.palette != kUntouched && built.bitmap.palette != nullptr) {
            const uint8_t *entries = kernelPaletteEntries(built.bitmap.palette);
            built.entries.assign(entries, entries + 1024);
        }
        return built;
    }

    // Four bytes an entry, in the order blue, green, red, zero: index 15 is bytes 60 to 63. The
    // index must lie in 0 to 255 and a palette must have been made.
    static Bytes entry(const Built &b, int index) {
        return Bytes(b.entries.begin() + index * 4, b.entries.begin() + index * 4 + 4);
    }
};

// The defaults give an 8-bit colour-mapped image; passing type and depth puts a map in a file of
// another kind, such as truecolour.
HeaderFields mapped(uint16_t first, uint16_t length, uint8_t entrySize, uint8_t type = 1, uint8_t depth = 8) {
    HeaderFields h;
    h.colorMapType = 1;
    h.imageType = type;
    h.pixelDepth = depth;
    h.colorMapFirst = first;
    h.colorMapLength = length;
    h.colorMapEntrySize = entrySize;
    h.width = 4;
    h.height = 1;
    return h;
}

TEST_F(PaletteTest, TwentyFourBitMapInOrder) {
    Bytes map = noise(768, 3);
    Built b = build(mapped(0, 256, 24), map);
    ASSERT_EQ(b.status, RESULT_OK);
    EXPECT_EQ(b.colorMapBytes, 768u);
    EXPECT_EQ(b.bitmap.colors, 256);
    EXPECT_EQ(kernelPaletteColors(b.bitmap.palette), 256);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(entry(b, i), (Bytes{map[i * 3], map[i * 3 + 1], map[i * 3 + 2], 0})) << i;
    EXPECT_EQ(testkernel::count(Op::Read), 1) << "the map is read in one piece";
}

TEST_F(PaletteTest, ThirtyTwoBitEntriesDropTheirFourthByte) {
    Built b = build(mapped(0, 2, 32), {0x10, 0x20, 0x30, 0xFF, 0x40, 0x50, 0x60, 0xFF});
    ASSERT_EQ(b.status, RESULT_OK);
    EXPECT_EQ(b.colorMapBytes, 8u);
    EXPECT_EQ(b.bitmap.colors, 2);
    EXPECT_EQ(entry(b, 0), (Bytes{0x10, 0x20, 0x30, 0}));
    EXPECT_EQ(entry(b, 1), (Bytes{0x40, 0x50, 0x60, 0}));
    // The palette object holds 256 entries whatever the colour count, and those behind the map
    // stay zero.
    EXPECT_EQ(entry(b, 2), (Bytes{0, 0, 0, 0}));
}

TEST_F(PaletteTest, FiveBitFieldsWidenToTheFullRange) {
    // 0x7C1F: blue 31, green 0, red 31; 0x03E0: green 31; 0xFFFF: bit 15 plays no part;
    // 0x3A1D: blue 29, green 16, red 14.
    for (uint8_t size : {15, 16}) {
        Built b = build(mapped(0, 4, size), {0x1F, 0x7C, 0xE0, 0x03, 0xFF, 0xFF, 0x1D, 0x3A});
        ASSERT_EQ(b.status, RESULT_OK);
        // A 15-bit entry takes two whole bytes like a 16-bit one, so four entries make 8 bytes for
        // both sizes.
        EXPECT_EQ(b.colorMapBytes, 8u);
        EXPECT_EQ(entry(b, 0), (Bytes{255, 0, 255, 0}));
        EXPECT_EQ(entry(b, 1), (Bytes{0, 255, 0, 0}));
        EXPECT_EQ(entry(b, 2), (Bytes{255, 255, 255, 0}));
        EXPECT_EQ(entry(b, 3), (Bytes{238, 131, 115, 0})) << "v * 255 / 31, rounded down";
    }
}

TEST_F(PaletteTest, StoredEntriesLandAtColorMapFirstOnwards) {
    // Stored entry j is palette index colorMapFirst + j.
    Bytes map = noise(4 * 3, 5);
    Built b = build(mapped(2, 4, 24), map);
    ASSERT_EQ(b.status, RESULT_OK);
    // The count covers the unused indices before the first stored entry too: 2 + 4 = 6.
    EXPECT_EQ(b.bitmap.colors, 6);
    EXPECT_EQ(entry(b, 0), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(entry(b, 1), (Bytes{0, 0, 0, 0}));
    for (int j = 0; j < 4; ++j) EXPECT_EQ(entry(b, 2 + j), (Bytes{map[j * 3], map[j * 3 + 1], map[j * 3 + 2], 0}));

    Built fifteen = build(mapped(1, 2, 15), {0x1F, 0x00, 0x00, 0x7C});
    EXPECT_EQ(entry(fifteen, 1), (Bytes{255, 0, 0, 0}));
    EXPECT_EQ(entry(fifteen, 2), (Bytes{0, 0, 255, 0}));

    Built far = build(mapped(10, 5, 24), noise(15, 6));
    EXPECT_EQ(far.bitmap.colors, 15);
    EXPECT_EQ(kernelPaletteColors(far.bitmap.palette), 15);
    EXPECT_NE(entry(far, 10), (Bytes{0, 0, 0, 0}));
}

TEST_F(PaletteTest, MapsBeyondThePaletteAreBounded) {
    struct Case {
        const char *what;
        uint16_t first, length;
        uint8_t entrySize;
        int32_t colors;
        // Entries that fit between first and index 255: with first 250 only 6 of the 20 do, and
        // with first 65535 none.
        uint32_t entriesRead;
    } cases[] = {
        {"256 entries of 32 bits", 0, 256, 32, 256, 256},
        {"300 entries of 16 bits", 0, 300, 16, 256, 256},
        {"65535 entries of 255 bits", 0, 65535, 255, 256, 256},
        {"first 250, 20 entries", 250, 20, 24, 256, 6},
        {"first 65535", 65535, 3, 24, 256, 0},
        {"first 255, one entry", 255, 1, 24, 256, 1},
    };
    for (const Case &c : cases) {
        testkernel::reset();
        // Entry sizes round up to whole bytes: 15 bits give 2, and 255 bits give 32.
        uint32_t entryBytes = (c.entrySize + 7) / 8;
        Bytes map = noise(static_cast<size_t>(entryBytes) * c.length, c.length);
        Built b = build(mapped(c.first, c.length, c.entrySize), map);
        ASSERT_EQ(b.status, RESULT_OK) << c.what;
        // The reported size is that of the whole map, including entries that are not kept: 300
        // entries of 16 bits give 600.
        EXPECT_EQ(b.colorMapBytes, entryBytes * c.length) << c.what;
        EXPECT_EQ(b.bitmap.colors, c.colors) << c.what;
        // Whatever was read or stepped over, the file is left after the map.
        EXPECT_EQ(b.positionAfter, 18 + static_cast<int64_t>(entryBytes) * c.length) << c.what;
        // Sums the bytes delivered, not the calls, so the check holds however the reads are split.
        // For 300 entries of 16 bits it expects 512.
        uint64_t read = 0;
        for (const auto &call : testkernel::calls(Op::Read)) read += call.result;
        EXPECT_EQ(read, uint64_t(c.entriesRead) * entryBytes) << c.what;
        // With no entries read the subtraction below would wrap, and 16-bit entries are widened,
        // so their stored bytes cannot be compared directly.
        if (c.entriesRead > 0 && c.entrySize >= 24) {
            // For first 250 with 6 entries read, the last index is 255 and its bytes start at
            // offset 15 of the map.
            uint32_t last = c.first + c.entriesRead - 1;
            const uint8_t *stored = &map[(c.entriesRead - 1) * entryBytes];
            EXPECT_EQ(entry(b, last), (Bytes{stored[0], stored[1], stored[2], 0})) << c.what;
        }
    }
}

TEST_F(PaletteTest, OutcomeByImageKind) {
    struct Case {
        const char *what;
        HeaderFields header;
        size_t mapBytes;
        int32_t colors;
        bool paletteMade;
        bool grayRamp;
        // Size of the map in the file, expected even where it is not read: the 24-bit truecolour
        // case reports 768 bytes with no reads.
        uint32_t colorMapBytes;
        int reads;
    } cases[] = {
        {"gray 8 without map",
         [] {
             HeaderFields h;
             h.imageType = 3;
             h.pixelDepth = 8;
             return h;
         }(),
         0, 256, true, true, 0, 0},
        {"gray 16",
         [] {
             HeaderFields h;
             h.imageType = 11;
             h.pixelDepth = 16;
             return h;
         }(),
         0, 256, false, false, 0, 0},
        {"truecolour 8 with a map", mapped(0, 16, 24, 2, 8), 48, 256, true, true, 48, 1},
        {"truecolour 24 with a map", mapped(0, 256, 24, 2, 24), 768, 256, false, false, 768, 0},
        {"truecolour 24, no map, length 5",
         [] {
             HeaderFields h = mapped(0, 5, 24, 2, 24);
             // With the type cleared the map counts as absent and its size is 0, yet the length
             // field still sets the colour count to 5.
             h.colorMapType = 0;
             return h;
         }(),
         0, 5, false, false, 0, 0},
        {"truecolour 24, 300 entries", mapped(0, 300, 24, 2, 24), 900, 256, false, false, 900, 0},
        {"truecolour depth 0",
         [] {
             HeaderFields h;
             h.imageType = 2;
             h.pixelDepth = 0;
             return h;
         }(),
         0, 256, true, true, 0, 0},
        {"mapped, empty map", mapped(0, 0, 24), 0, 0, false, false, 0, 0},
        {"mapped, entry size 0", mapped(0, 4, 0), 0, 4, true, false, 0, 0},
    };
    for (const Case &c : cases) {
        testkernel::reset();
        Built b = build(c.header, noise(c.mapBytes, 11));
        ASSERT_EQ(b.status, RESULT_OK) << c.what;
        EXPECT_EQ(b.bitmap.colors, c.colors) << c.what;
        EXPECT_EQ(b.colorMapBytes, c.colorMapBytes) << c.what;
        EXPECT_EQ(testkernel::count(Op::Read), c.reads) << c.what;
        EXPECT_EQ(b.bitmap.palette != kUntouched, c.paletteMade) << c.what;
        if (c.paletteMade) {
            EXPECT_EQ(kernelPaletteColors(b.bitmap.palette), c.colors) << c.what;
        }
        // The paletteMade test in the loop condition keeps entry() away from an empty copy. A ramp
        // holds its own index in all three colours, so entry 200 is 200, 200, 200, 0; the other
        // palette made here is all zeros.
        for (int i = 0; c.paletteMade && i < 256; ++i) {
            uint8_t expected = c.grayRamp ? uint8_t(i) : 0;
            ASSERT_EQ(entry(b, i), (Bytes{expected, expected, expected, 0})) << c.what;
        }
    }
}

TEST_F(PaletteTest, MapCutShortWritesNothing) {
    // Ten entries need 30 bytes and the file has 15. The five complete entries are not used
    // either: the load fails as a whole.
    Built b = build(mapped(0, 10, 24), noise(15, 1));
    EXPECT_EQ(b.status, RESULT_READ_FAILED);
    // A negative count cannot come from a map, so finding -77 shows that the failed call left the
    // field alone.
    EXPECT_EQ(b.bitmap.colors, -77);
    EXPECT_EQ(b.bitmap.palette, kUntouched);
    EXPECT_EQ(testkernel::palettesMade(), 0);
}

TEST(GetBitsTest, FieldsFromTheLowBitUp) {
    // Bits are numbered from the low bit of the first byte, and fields may cross bytes. Eight bits
    // from bit 4 take the high half of 0x1F as their low half and the low half of 0x7C as their
    // high half, giving 0xC1. Three bits from bit 14 are 1, 0 and 1, giving 5. A width of 0 gives
    // 0.
    const uint8_t bytes[] = {0x1F, 0x7C, 0xA5, 0xFF};
    struct Case {
        uint32_t first, width;
        uint8_t value;
    } cases[] = {{0, 5, 31},   {5, 5, 0},     {10, 5, 31}, {15, 1, 0},    {0, 0, 0}, {0, 8, 0x1F},
                 {4, 8, 0xC1}, {16, 8, 0xA5}, {21, 3, 5},  {23, 8, 0xFF}, {14, 3, 5}};
    for (const Case &c : cases) EXPECT_EQ(fltGetBits(bytes, c.first, c.width), c.value) << c.first << "+" << c.width;
}

}  // namespace
