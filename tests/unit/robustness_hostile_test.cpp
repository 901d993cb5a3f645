// SPDX-License-Identifier: MIT
// Hostile files: a table of files that attack each size computation and
// limit of fltInfo and fltLoad, each with the results both must give, and
// files cut at every byte of their header, image ID and colour map. The
// sanitizer stage runs them under AddressSanitizer with leak checking.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "module_session.h"
#include "tga_files.h"
#include "test_kernel.h"
#include "tgafilter.h"
#include "tgakernel.h"

using namespace tgatest;

namespace {

// Both helpers below register their bytes under this one name before opening it, so each can be
// called alone, in any order.
const char kFile[] = "mem:hostile.tga";

struct HostileCase {
    const char *what;
    Bytes file;
    int32_t info;    // fltInfo's result
    int32_t load;    // fltLoad's result: whole image, the file's width, a bitmap depth that holds the file's
    int rows;        // rows delivered
    int32_t colors;  // bitmap colors after the load; -77: untouched
};

// GoogleTest calls this to print a parameter in its messages, so a failing case is shown by its
// name and not as a dump of the struct.
void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.what; }

// Changes only the length that byte 0 claims and adds no ID bytes, so the header and the file's
// real contents disagree. The file must not be empty. It is taken by value, so the caller's bytes
// stay as they were.
Bytes withIdLength(Bytes file, uint8_t idLength) {
    file[0] = idLength;
    return file;
}

// fltInfo and fltLoad on bytes served from memory.
class HostileFileTest : public ModuleTest {
protected:
    // Opens the file itself because fltInfo is given a handle, not a name. The handle is closed
    // again here, since the tests count open handles afterwards.
    int32_t info(const Bytes &file) {
        testkernel::addFile(kFile, file);
        int32_t handle = kernelOpen(kFile, OPEN_BINARY, PERMIT_READ);
        // An ASSERT cannot be used in a function that returns a value, so a failed open is
        // recorded here and the call still goes on.
        EXPECT_GE(handle, 0);
        ImageInfo record;
        memset(&record, 0, sizeof record);
        InfoRequest request = {0, handle, &record};
        int32_t result = fltInfo(&request);
        kernelClose(handle);
        return result;
    }

    // Builds the request from the file's own header, so that a case needs to state nothing but its
    // bytes. Bitmap and collector belong to the caller, who inspects them after the load, even a
    // failed one.
    int32_t load(const Bytes &file, BitmapDesc *bitmap, Collector *collector) {
        testkernel::addFile(kFile, file);
        // The size checks keep the helper from reading past a cut file: byte 13 needs at least 14
        // bytes. Width and height are stored low byte first, so 0x2C, 0x01 gives 300. A file too
        // short for a field gets width 1, height 1 or depth 8, which still makes a usable request.
        uint16_t width = file.size() >= 14 ? static_cast<uint16_t>(file[12] | (file[13] << 8)) : 1;
        uint16_t height = file.size() >= 16 ? static_cast<uint16_t>(file[14] | (file[15] << 8)) : 1;
        uint8_t depth = file.size() >= 17 ? file[16] : 8;
        *bitmap = targetBitmap(width, depth <= 8 ? 8 : depth <= 16 ? 16 : depth <= 24 ? 24 : 32);
        // Row size follows the file's depth rounded up to whole bytes, not the bitmap's depth: 15
        // bits take 2 bytes, 33 take 5, 255 take 32, and depth 0 gives rows of no bytes.
        collector->rowBytes = static_cast<size_t>(width) * ((depth + 7u) / 8u);
        LoadRequest request = loadRequest(kFile, bitmap, collector, 4096, 0, height);
        return fltLoad(&request);
    }
};

// The parameter interface is added alone because the base is already a fixture; TestWithParam
// would bring in a second Test base. CutFiles can thus share the same helpers without a parameter.
class HostileFiles : public HostileFileTest, public ::testing::WithParamInterface<HostileCase> {};

// The leak checks come after both calls and so cover the two together. Blocks are compared with
// the fixture's baseline and not with zero.
TEST_P(HostileFiles, ResultsAndNothingLeft) {
    const HostileCase &c = GetParam();
    EXPECT_EQ(info(c.file), c.info) << "fltInfo";
    BitmapDesc bitmap;
    Collector collector;
    EXPECT_EQ(load(c.file, &bitmap, &collector), c.load) << "fltLoad";
    // Rows are checked for failed loads too, since a load may deliver complete rows before it
    // meets the end of the file.
    EXPECT_EQ(static_cast<int>(collector.rows.size()), c.rows);
    EXPECT_EQ(bitmap.colors, c.colors);
    EXPECT_EQ(testkernel::openHandles(), 0);
    EXPECT_EQ(testkernel::liveBlocks(), baselineBlocks);
}

// The checks rely on targetBitmap setting colors and orientation to this value beforehand. It
// cannot be mistaken for a color count, so it tells a load that failed before writing the bitmap's
// members from one that failed later.
const int32_t kUntouched = -77;

// Unless the load fails before setting them, the expected colors follow a pattern. With a colour
// map they are first index plus length, held at 256: 0 + 4 gives 4, 250 + 16 gives 256. Without
// one they are 256 for gray files or depths up to 8, else 0. tgaFile takes header, image ID, map
// and pixel data as given, so an empty or short part makes a cut file.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileFiles,
    ::testing::Values(
        // Widths and heights.
        HostileCase{"width 0", wholeFile(imageHeader(2, 24, 0, 3)), RESULT_OK, RESULT_OK, 3, 0},
        HostileCase{"width 0, run-length", tgaFile(imageHeader(10, 24, 0, 3), {}, {}, {}), RESULT_OK, RESULT_OK, 3, 0},
        HostileCase{"height 0", wholeFile(imageHeader(2, 24, 5, 0)), RESULT_OK, RESULT_OK, 0, 0},
        HostileCase{"height 0, run-length", tgaFile(imageHeader(10, 24, 5, 0), {}, {}, {}), RESULT_OK, RESULT_OK, 0, 0},
        HostileCase{"width and height 1", wholeFile(imageHeader(2, 24, 1, 1)), RESULT_OK, RESULT_OK, 1, 0},
        HostileCase{"width 1, run-length", tgaFile(imageHeader(10, 32, 1, 1), {}, {}, {0x80, 1, 2, 3, 4}), RESULT_OK,
                    RESULT_OK, 1, 0},
        HostileCase{"width 65535, 24-bit", wholeFile(imageHeader(2, 24, 65535, 1)), RESULT_FAIL, RESULT_OK, 1, 0},
        HostileCase{"width 65535, 8-bit gray", wholeFile(imageHeader(3, 8, 65535, 2)), RESULT_FAIL, RESULT_OK, 2, 256},
        HostileCase{"width 65535, run-length 32-bit", tgaFile(imageHeader(10, 32, 65535, 2), {}, {}, runPackets(131070, 4)),
                    RESULT_FAIL, RESULT_OK, 2, 0},
        HostileCase{"height 65535", wholeFile(imageHeader(3, 8, 1, 65535)), RESULT_OK, RESULT_OK, 65535, 256},
        HostileCase{"height 65535, run-length", tgaFile(imageHeader(11, 8, 1, 65535), {}, {}, runPackets(65535, 1)), RESULT_OK,
                    RESULT_OK, 65535, 256},
        HostileCase{"65535 x 65535, header only", tgaFile(imageHeader(2, 32, 65535, 65535), {}, {}, {}), RESULT_FAIL,
                    RESULT_READ_FAILED, 0, 0},
        HostileCase{"65535 x 65535, run-length, one packet", tgaFile(imageHeader(10, 32, 65535, 65535), {}, {}, runPackets(128, 4)),
                    RESULT_FAIL, RESULT_READ_FAILED, 0, 0},
        // Pixel depths: fltInfo takes 8, 16, 24 and 32 only; the load reads
        // any depth uncompressed and refuses run-length depths without 1 to 4 bytes.
        HostileCase{"depth 0", wholeFile(imageHeader(2, 0, 4, 3)), RESULT_FAIL, RESULT_OK, 3, 256},
        HostileCase{"depth 0, run-length", tgaFile(imageHeader(10, 0, 4, 3), {}, {}, runPackets(12, 1)), RESULT_FAIL,
                    RESULT_BAD_FORMAT, 0, kUntouched},
        HostileCase{"depth 0, pixel data past the end of the file",
                    [] { HeaderFields h = imageHeader(2, 0, 3, 3); h.colorMapType = 1; h.colorMapFirst = 65532;
                         // An entry of 47 bits takes 6 bytes, so the header claims a map of 65531
                         // * 6 = 393186 bytes and puts the pixel data far beyond the 18 bytes
                         // present. The load still succeeds, as rows of depth 0 hold no bytes to
                         // read.
                         h.colorMapLength = 65531; h.colorMapEntrySize = 47; return tgaFile(h, {}, {}, {}); }(),
                    RESULT_FAIL, RESULT_OK, 3, 256},
        HostileCase{"depth 1", wholeFile(imageHeader(3, 1, 4, 3)), RESULT_FAIL, RESULT_OK, 3, 256},
        HostileCase{"depth 7", wholeFile(imageHeader(2, 7, 4, 3)), RESULT_FAIL, RESULT_OK, 3, 256},
        HostileCase{"depth 9", wholeFile(imageHeader(2, 9, 4, 3)), RESULT_FAIL, RESULT_OK, 3, 0},
        HostileCase{"depth 9, run-length", tgaFile(imageHeader(10, 9, 4, 3), {}, {}, runPackets(12, 2)), RESULT_FAIL, RESULT_OK,
                    3, 0},
        HostileCase{"depth 33", wholeFile(imageHeader(2, 33, 4, 3)), RESULT_FAIL, RESULT_OK, 3, 0},
        HostileCase{"depth 33, run-length", tgaFile(imageHeader(10, 33, 4, 3), {}, {}, runPackets(12, 5)), RESULT_FAIL,
                    RESULT_BAD_FORMAT, 0, kUntouched},
        HostileCase{"depth 255", wholeFile(imageHeader(3, 255, 4, 3)), RESULT_FAIL, RESULT_OK, 3, 256},
        HostileCase{"depth 255, run-length", tgaFile(imageHeader(11, 255, 4, 3), {}, {}, runPackets(12, 32)), RESULT_FAIL,
                    RESULT_BAD_FORMAT, 0, kUntouched},
        // The image ID.
        HostileCase{"idLength 255 on a short file", withIdLength(tgaFile(imageHeader(2, 24, 2, 2), noise(100, 1), {}, {}), 255),
                    RESULT_OK, RESULT_READ_FAILED, 0, kUntouched},
        HostileCase{"idLength 255, whole", tgaFile(imageHeader(2, 24, 2, 2), noise(255, 2), {}, noise(12, 3)), RESULT_OK,
                    RESULT_OK, 2, 0},
        // Colour maps.
        HostileCase{"65535 entries of 24 bits", wholeFile(mappedHeader(0, 65535, 24, 3, 2), noise(65535u * 3, 4)), RESULT_OK,
                    RESULT_OK, 2, 256},
        HostileCase{"65535 entries of 32 bits, cut after the entries that fit",
                    tgaFile(mappedHeader(0, 65535, 32, 3, 2), {}, noise(1024, 5), {}), RESULT_OK, RESULT_READ_FAILED, 0, 256},
        HostileCase{"65535 entries in a 24-bit true-colour file, stepped over",
                    [] { HeaderFields h = imageHeader(2, 24, 2, 2); h.colorMapType = 1; h.colorMapLength = 65535;
                         // The 16-bit entries take 131070 bytes, so the pixels start at 18 +
                         // 131070 = 131088. Misjudging the map's size would make the load read its
                         // rows from the wrong place. The expected colors are 256 although the
                         // pixels are true colour.
                         h.colorMapEntrySize = 16; return wholeFile(h, noise(65535u * 2, 6)); }(),
                    RESULT_OK, RESULT_OK, 2, 256},
        HostileCase{"entry size 0", wholeFile(mappedHeader(0, 4, 0, 3, 2)), RESULT_OK, RESULT_OK, 2, 4},
        HostileCase{"entry size 1", wholeFile(mappedHeader(0, 4, 1, 3, 2), noise(4, 7)), RESULT_OK, RESULT_OK, 2, 4},
        HostileCase{"entry size 255", wholeFile(mappedHeader(0, 4, 255, 3, 2), noise(4 * 32, 8)), RESULT_OK, RESULT_OK, 2, 4},
        HostileCase{"entry size 255, 65535 entries, header only", tgaFile(mappedHeader(0, 65535, 255, 3, 2), {}, {}, {}),
                    RESULT_OK, RESULT_READ_FAILED, 0, kUntouched},
        HostileCase{"colorMapFirst 65535", wholeFile(mappedHeader(65535, 2, 24, 3, 2), noise(6, 9)), RESULT_OK, RESULT_OK, 2, 256},
        HostileCase{"colorMapFirst 65535, 65535 entries", wholeFile(mappedHeader(65535, 65535, 24, 3, 2), noise(65535u * 3, 10)),
                    RESULT_OK, RESULT_OK, 2, 256},
        HostileCase{"colorMapFirst 250, 16 entries", wholeFile(mappedHeader(250, 16, 24, 3, 2), noise(48, 11)), RESULT_OK,
                    RESULT_OK, 2, 256},
        HostileCase{"colour-mapped run-length, 65535 entries of 16 bits",
                    [] { HeaderFields h = mappedHeader(0, 65535, 16, 3, 2); h.imageType = 9;
                         // Type 9 turns the mapped header into a run-length one. The 3 x 2 image
                         // needs 6 pixels of one index byte each, which is what runPackets(6, 1)
                         // supplies.
                         return tgaFile(h, {}, noise(65535u * 2, 12), runPackets(6, 1)); }(),
                    RESULT_OK, RESULT_OK, 2, 256},
        // Packets past the image and past the file.
        HostileCase{"a run past the image", tgaFile(imageHeader(10, 24, 2, 2), {}, {}, {0xFF, 1, 2, 3}), RESULT_OK,
                    RESULT_OK, 2, 0},
        HostileCase{"a raw packet past the image", tgaFile(imageHeader(11, 8, 2, 2), {}, {}, [] { Bytes p{0x7F};
                        // A packet's low seven bits hold its pixel count less one, and the top bit
                        // marks a run. 0x7F is thus 128 raw pixels for an image of 4, and the
                        // surplus must be ignored. The cut cases below count alike: 0x05 promises
                        // 6 pixels but 9 bytes hold 3, so one row of three arrives before the
                        // failure.
                        Bytes raw = noise(128, 13); p.insert(p.end(), raw.begin(), raw.end()); return p; }()),
                    RESULT_OK, RESULT_OK, 2, 256},
        HostileCase{"packets end in the third of four rows", tgaFile(imageHeader(10, 24, 3, 4), {}, {}, runPackets(8, 3)),
                    RESULT_OK, RESULT_READ_FAILED, 2, 0},
        HostileCase{"a raw packet cut by the end of the file",
                    tgaFile(imageHeader(10, 24, 3, 2), {}, {}, {0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9}), RESULT_OK,
                    RESULT_READ_FAILED, 1, 0},
        HostileCase{"a run's pixel cut by the end of the file", tgaFile(imageHeader(10, 32, 3, 2), {}, {}, {0x82, 1, 2, 3, 4, 0x82, 1}),
                    RESULT_OK, RESULT_READ_FAILED, 1, 0},
        HostileCase{"a packet header as the file's last byte", tgaFile(imageHeader(10, 24, 3, 2), {}, {}, {0x82, 1, 2, 3, 0x82}),
                    RESULT_OK, RESULT_READ_FAILED, 1, 0},
        HostileCase{"uncompressed rows past the file", tgaFile(imageHeader(2, 24, 3, 4), {}, {}, noise(20, 14)), RESULT_OK,
                    RESULT_READ_FAILED, 2, 0}));

// Cut at every byte ---------------------------------------------------------

class CutFiles : public HostileFileTest {};

// A colour-mapped file with an image ID and a 15-bit map: every cut before
// the pixel data fails the load before the bitmap's members are written;
// fltInfo needs the 18 header bytes only.
TEST_F(CutFiles, AtEveryByteOfHeaderImageIdAndColourMap) {
    // Type 1 is uncompressed and type 9 run-length. Both share the same layout up to the pixel
    // data, so the same cuts apply to each.
    for (uint8_t type : {1, 9}) {
        HeaderFields h = mappedHeader(3, 20, 15, 4, 3);
        h.imageType = type;
        // Twelve pixels of index 5, which lies within the map's indices 3 to 22. Parentheses
        // matter: braces would make a vector of the two bytes 12 and 5.
        Bytes pixels(12, 5);
        Bytes full = tgaFile(h, noise(9, 15), noise(40, 16), type == 9 ? rleEncode(pixels, 1) : pixels);
        // Header, image ID and 20 map entries of 2 bytes. This must be kept in step with the noise
        // sizes above, or the two loops would split at the wrong byte.
        size_t pixelData = 18 + 9 + 40;
        for (size_t length = 0; length < pixelData; ++length) {
            Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
            std::string what = "type " + std::to_string(type) + " cut to " + std::to_string(length) + " bytes";
            EXPECT_EQ(info(cut), length < 18 ? RESULT_FAIL : RESULT_OK) << what;
            BitmapDesc bitmap;
            Collector collector;
            EXPECT_EQ(load(cut, &bitmap, &collector), RESULT_READ_FAILED) << what;
            EXPECT_TRUE(collector.rows.empty()) << what;
            // Holds even when part of the map was read. The table's cut 32-bit map differs, giving
            // 256, because there all 256 entries that fit are present (1024 bytes) before the file
            // ends.
            EXPECT_EQ(bitmap.colors, kUntouched) << what;
            EXPECT_EQ(bitmap.orientation, kUntouched) << what;
            EXPECT_EQ(testkernel::openHandles(), 0) << what;
            EXPECT_EQ(testkernel::liveBlocks(), baselineBlocks) << what;
        }
        // Cut inside the pixel data: the rows before the cut, then -7.
        for (size_t length = pixelData; length < full.size(); ++length) {
            Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(length));
            BitmapDesc bitmap;
            Collector collector;
            EXPECT_EQ(load(cut, &bitmap, &collector), RESULT_READ_FAILED) << length;
            // Only an upper bound, because the rows completed by a given cut depend on the
            // encoding. Uncompressed, 8 pixel bytes give two rows of 4, and the third row is never
            // whole.
            EXPECT_LT(collector.rows.size(), 3u) << length;
            EXPECT_EQ(testkernel::liveBlocks(), baselineBlocks) << length;
        }
    }
}

}  // namespace
