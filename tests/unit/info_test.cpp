// SPDX-License-Identifier: MIT
// fltInfo and the header acceptance rules.
#include <gtest/gtest.h>
#include <string.h>

#include "file_header.h"
#include "info_cases.h"
#include "tga_files.h"
#include "test_kernel.h"
#include "tgafilter.h"
#include "tgakernel.h"

using namespace tgatest;

namespace {

// Gives each test a freshly reset test kernel. query() takes one file through open, fltInfo and
// close, and leaves behind both the filled or untouched ImageInfo and the file position, so a test
// can check what was written as well as what was returned. TearDown counts the live blocks before
// it resets the kernel, so a block that a query left allocated fails the test that caused it.
class InfoTest : public ::testing::Test {
protected:
    void SetUp() override { testkernel::reset(); }
    void TearDown() override {
        EXPECT_EQ(testkernel::liveBlocks(), 0);
        testkernel::reset();
    }

    // Runs fltInfo on the bytes, with an ImageInfo filled with a marker byte.
    int32_t query(const Bytes &file, ImageInfo *info, int64_t startAt = 0) {
        testkernel::addFile("mem:info.tga", file);
        int32_t handle = kernelOpen("mem:info.tga", OPEN_BINARY, PERMIT_READ);
        EXPECT_GE(handle, 0);
        // Moves the handle off byte zero first, so that a test can show fltInfo finds the header
        // itself whatever position the host left.
        if (startAt) kernelSeek(handle, startAt, SEEK_FROM_START);
        // Bytes still 0xCD after the call are ones fltInfo did not store; an untouched int32_t
        // reads as 0xCDCDCDCD.
        memset(info, 0xCD, sizeof *info);
        InfoRequest request;
        request.hostReserved = 0;
        request.file = handle;
        request.info = info;
        int32_t result = fltInfo(&request);
        // A seek by zero reports the current position. It has to come before the close, which ends
        // the handle.
        position = kernelSeek(handle, 0, SEEK_FROM_CURRENT);
        kernelClose(handle);
        return result;
    }

    // Where the last query left the file, or -1 before the first one.
    int64_t position = -1;
};

// The default size of 4 x 2 serves the tests that look only at types, depths and flags.
HeaderFields fields(uint8_t cmapType, uint8_t type, uint8_t depth, uint16_t width = 4, uint16_t height = 2) {
    return infoFields(cmapType, type, depth, width, height);
}

class InfoAcceptance : public InfoTest, public ::testing::WithParamInterface<AcceptanceCase> {};

TEST_P(InfoAcceptance, ResultAndInfoUntouchedOnFailure) {
    const AcceptanceCase &c = GetParam();
    ImageInfo info;
    int32_t result = query(headerBytes(c.header), &info);
    EXPECT_EQ(result, c.expected) << c.what;
    if (result != RESULT_OK) {
        // A memcmp with an equally filled struct also covers padding and members that the test
        // does not name.
        ImageInfo untouched;
        memset(&untouched, 0xCD, sizeof untouched);
        EXPECT_EQ(memcmp(&info, &untouched, sizeof info), 0) << c.what << ": ImageInfo was written";
    } else {
        // bitsPerPixel is compared with the pixel depth as the file stores it, not rounded to
        // whole bytes.
        EXPECT_EQ(info.formatId, 4);
        EXPECT_EQ(info.width, c.header.width);
        EXPECT_EQ(info.height, c.header.height);
        EXPECT_EQ(info.bitsPerPixel, c.header.pixelDepth);
    }
}

// The table the Windows tests run as well (tests/tgafiles/info_cases.cpp).
INSTANTIATE_TEST_SUITE_P(Headers, InfoAcceptance, ::testing::ValuesIn(acceptanceCases()));

TEST_F(InfoTest, ShortFilesFail) {
    // 17 is the longest length that still falls short of the 18-byte header; zero checks a read
    // that finds nothing.
    for (size_t size : {0u, 1u, 17u}) {
        ImageInfo info;
        Bytes file = headerBytes(fields(0, 2, 24));
        file.resize(size);
        EXPECT_EQ(query(file, &info), RESULT_FAIL) << size << " bytes";
        EXPECT_EQ(info.formatId, static_cast<int32_t>(0xCDCDCDCD));
    }
}

// A row is rounded up to a multiple of four bytes before it is multiplied by the height: 3 pixels
// of 24 bits are 9 bytes, padded to 12, and two rows give 24. The last two cases, 64000 bytes x
// 65535 rows, pass INT32_MAX but fit in 32 unsigned bits, so signed arithmetic would show here.
TEST_F(InfoTest, ImageSizePadsRowsToFourBytes) {
    struct Case {
        uint16_t width, height;
        uint8_t depth;
        uint32_t expected;
    } cases[] = {{1, 1, 8, 4},
                 {3, 2, 24, 24},
                 {5, 1, 8, 8},
                 {10, 3, 32, 120},
                 {0, 9, 24, 0},
                 {64000, 65535, 8, 4194240000u},
                 {16000, 65535, 32, 4194240000u}};
    for (const Case &c : cases) {
        ImageInfo info;
        ASSERT_EQ(query(headerBytes(fields(0, 3, c.depth, c.width, c.height)), &info), RESULT_OK);
        EXPECT_EQ(info.imageSize, c.expected) << c.width << "x" << c.height << "x" << int(c.depth);
    }
}

// Only bit 0x20 of the descriptor decides. 0x10, 0x08 and 0xC0 alone leave the image bottom-up,
// and 0x28 and 0x30 are top-down because they contain 0x20.
TEST_F(InfoTest, OrientationFollowsTheTopDownBitAlone) {
    struct Case {
        uint8_t descriptor;
        int32_t orientation;
    } cases[] = {{0x00, ORIENT_BOTTOM_UP}, {0x10, ORIENT_BOTTOM_UP}, {0x20, ORIENT_TOP_DOWN}, {0x28, ORIENT_TOP_DOWN},
                 {0x30, ORIENT_TOP_DOWN},  {0x08, ORIENT_BOTTOM_UP}, {0xC0, ORIENT_BOTTOM_UP}};
    for (const Case &c : cases) {
        HeaderFields f = fields(0, 2, 32);
        f.descriptor = c.descriptor;
        ImageInfo info;
        ASSERT_EQ(query(headerBytes(f), &info), RESULT_OK);
        EXPECT_EQ(info.orientation, c.orientation) << "descriptor " << int(c.descriptor);
    }
}

TEST_F(InfoTest, CompressionWrittenOnlyForRunLength) {
    ImageInfo info;
    ASSERT_EQ(query(headerBytes(fields(0, 10, 24)), &info), RESULT_OK);
    EXPECT_STREQ(info.compression, "Run Length");
    // "Run Length" takes indexes 0 to 9 and its terminator index 10, so index 11 is the first byte
    // that must keep the marker.
    EXPECT_EQ(static_cast<uint8_t>(info.compression[11]), 0xCD) << "wrote past the terminator";

    for (uint8_t type : {1, 2, 3}) {
        // Type 1 is colour-mapped and gets a colour map here; types 2 and 3 are queried without
        // one.
        ASSERT_EQ(query(headerBytes(fields(type == 1 ? 1 : 0, type, 8)), &info), RESULT_OK);
        for (char c : info.compression) EXPECT_EQ(static_cast<uint8_t>(c), 0xCD) << "type " << int(type);
    }
}

// Indexed order depends on the map and the depth together: an 8-bit image with a map is indexed
// even as type 2, while 24-bit pixels stay in stored order although a map is present.
TEST_F(InfoTest, ColorOrder) {
    struct Case {
        const char *what;
        HeaderFields header;
        int32_t colorOrder;
    } cases[] = {
        {"mapped", fields(1, 1, 8), COLORORDER_INDEXED},
        {"mapped rle", fields(1, 9, 8), COLORORDER_INDEXED},
        {"truecolour 8 with a map", fields(1, 2, 8), COLORORDER_INDEXED},
        {"truecolour 24 with a map", fields(1, 2, 24), COLORORDER_STORED},
        {"gray", fields(0, 3, 8), COLORORDER_STORED},
    };
    for (const Case &c : cases) {
        ImageInfo info;
        ASSERT_EQ(query(headerBytes(c.header), &info), RESULT_OK) << c.what;
        EXPECT_EQ(info.colorOrder, c.colorOrder) << c.what;
    }
    // A mapped type whose map has no entries is accepted, but its pixels are reported as stored
    // because there is nothing to index.
    HeaderFields emptyMap = fields(1, 1, 8);
    emptyMap.colorMapLength = 0;
    ImageInfo info;
    ASSERT_EQ(query(headerBytes(emptyMap), &info), RESULT_OK);
    EXPECT_EQ(info.colorOrder, COLORORDER_STORED);
}

TEST_F(InfoTest, ReadsFromByteZeroAndLeavesPositionAt18) {
    Bytes file = headerBytes(fields(0, 2, 24, 7, 5));
    file.resize(100, 0xEE);
    ImageInfo info;
    ASSERT_EQ(query(file, &info, 40), RESULT_OK);
    EXPECT_EQ(info.width, 7);
    EXPECT_EQ(position, 18);

    // Also after a refusal that follows a full read.
    Bytes refused = headerBytes(fields(0, 2, 15));
    // The file is made longer than the start position of 30, so the refusal comes from the depth
    // of 15 and not from a short read.
    refused.resize(50);
    EXPECT_EQ(query(refused, &info, 30), RESULT_FAIL);
    EXPECT_EQ(position, 18);
}

TEST_F(InfoTest, FailedReadFails) {
    ImageInfo info;
    // The file holds all 18 bytes, but its first read delivers 17; the count that was read must
    // decide, not the file's size.
    testkernel::shortenRead(1, 17);
    EXPECT_EQ(query(headerBytes(fields(0, 2, 24)), &info), RESULT_FAIL);
    testkernel::reset();
    testkernel::failCall(2);  // the open is call 1, the read call 2
    EXPECT_EQ(query(headerBytes(fields(0, 2, 24)), &info), RESULT_FAIL);
}

// Noise puts a value in each header byte, so a byte lost on the way shows. An offset mistaken in
// the same way by both functions would cancel out here, which is why the next test checks them one
// at a time.
TEST(HeaderTest, PackAndParseAreInverse) {
    Bytes bytes = noise(18, 7);
    TgaHeader header;
    fltParseHeader(bytes.data(), &header);
    uint8_t packed[18];
    fltPackHeader(&header, packed);
    EXPECT_EQ(Bytes(packed, packed + 18), bytes);
}

// Every field at its offset and size in the file's 18 bytes, as the format
// documents them (written out here, not taken from the code under test): a
// field read from or written to a wrong offset, or as one byte where it has
// two, shows as a value in the wrong member or in the wrong bytes.
struct HeaderField {
    const char *name;
    int offset, size;
    // Exactly one of the two member pointers is set: wide for fields of two bytes, narrow for
    // fields of one.
    uint16_t TgaHeader::*wide;
    uint8_t TgaHeader::*narrow;
};

// The entries follow each other without gap or overlap, and their sizes add up to 18.
const HeaderField kHeaderFields[] = {
    {"idLength", 0, 1, nullptr, &TgaHeader::idLength},
    {"colorMapType", 1, 1, nullptr, &TgaHeader::colorMapType},
    {"imageType", 2, 1, nullptr, &TgaHeader::imageType},
    {"colorMapFirst", 3, 2, &TgaHeader::colorMapFirst, nullptr},
    {"colorMapLength", 5, 2, &TgaHeader::colorMapLength, nullptr},
    {"colorMapEntrySize", 7, 1, nullptr, &TgaHeader::colorMapEntrySize},
    {"xOrigin", 8, 2, &TgaHeader::xOrigin, nullptr},
    {"yOrigin", 10, 2, &TgaHeader::yOrigin, nullptr},
    {"width", 12, 2, &TgaHeader::width, nullptr},
    {"height", 14, 2, &TgaHeader::height, nullptr},
    {"pixelDepth", 16, 1, nullptr, &TgaHeader::pixelDepth},
    {"descriptor", 17, 1, nullptr, &TgaHeader::descriptor},
};

uint32_t memberValue(const TgaHeader &header, const HeaderField &field) {
    return field.wide != nullptr ? header.*field.wide : header.*field.narrow;
}

TEST(HeaderTest, EveryFieldHasItsOffsetAndSize) {
    for (const HeaderField &field : kHeaderFields) {
        SCOPED_TRACE(field.name);
        // Parse: only this field's bytes set, low byte 0xA5 and high byte 0x3C.
        Bytes bytes(18, 0);
        // Two different byte values make the order visible: stored low byte first they read as
        // 0x3CA5, while swapped bytes would give 0xA53C.
        bytes[size_t(field.offset)] = 0xA5;
        if (field.size == 2) bytes[size_t(field.offset) + 1] = 0x3C;
        TgaHeader header;
        fltParseHeader(bytes.data(), &header);
        for (const HeaderField &other : kHeaderFields) {
            // Entries are told apart by address, so both loops must go through the table by
            // reference.
            uint32_t expected = &other != &field ? 0 : field.size == 2 ? 0x3CA5u : 0xA5u;
            EXPECT_EQ(memberValue(header, other), expected) << "member " << other.name;
        }
        // Pack: only this member set, and only its bytes come out.
        TgaHeader single = {};
        if (field.wide != nullptr)
            single.*field.wide = 0x3CA5;
        else
            single.*field.narrow = 0xA5;
        uint8_t packed[18];
        // The 0x77 fill shows a byte that the packer skips; zero fields have to be written as
        // zeros too.
        memset(packed, 0x77, sizeof packed);
        fltPackHeader(&single, packed);
        EXPECT_EQ(Bytes(packed, packed + 18), bytes);
    }
}

}  // namespace
