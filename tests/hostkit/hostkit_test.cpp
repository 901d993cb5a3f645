// SPDX-License-Identifier: MIT
// The host kit on the test kernel, with the module's code linked in as its
// module: header views, the extension area, the alpha rule, row conversion,
// bands and whole loads, and their failure paths.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit_internal.h"
#include "module_session.h"
#include "tga_files.h"
#include "test_kernel.h"
#include "tgafilter.h"
#include "tgahostkit.h"
#include "tgakernel.h"
#include "kit_threads.h"

using namespace tgatest;
using testkernel::Op;

namespace {

// The name under which the tests put their file into the test kernel. Adding another file under it
// replaces what the next open reads, which the loops over cases rely on. viewOf stores its file
// here too, so a test can call viewOf and then open or load the same bytes by this name.
const char kFile[] = "mem:kit.tga";

// Takes the sizes before the depth, whereas imageHeader takes the depth before the sizes. The
// descriptor packs three things: the low four bits are the attribute bit count, 0x10 means columns
// run right to left, 0x20 means rows run top to bottom. So 0x31 is one attribute bit, right to
// left, top down, and 0 is a bottom-up file without attribute bits.
HeaderFields fields(uint8_t type, uint16_t width, uint16_t height, uint8_t depth, uint8_t descriptor = 0) {
    HeaderFields header = imageHeader(type, depth, width, height);
    header.descriptor = descriptor;
    return header;
}

// Here the entry size comes before the map length, the reverse of mappedHeader's order, so
// mapped(2, 2, 32, 4) is a 2 x 2 picture with four 32-bit entries. Swapping the two still compiles
// and gives a header with another map.
HeaderFields mapped(uint16_t width, uint16_t height, uint8_t entrySize, uint16_t length, uint8_t descriptor = 0) {
    HeaderFields header = mappedHeader(0, length, entrySize, width, height);
    header.descriptor = descriptor;
    return header;
}

// Reads the view back through the kit and leaves the file under kFile for the caller. The view is
// filled with 0x5A first, so a member the reader fails to write comes out as a wild value instead
// of a zero that an expectation might take for a real answer. Without a result pointer the code is
// dropped, and the caller has to judge by the view.
TgaHeaderView viewOf(const Bytes &file, int32_t *result = nullptr) {
    testkernel::addFile(kFile, file);
    TgaHeaderView view;
    memset(&view, 0x5A, sizeof view);
    int32_t answer = tgaKitReadHeaderOfFile(kFile, &view);
    if (result != nullptr) *result = answer;
    return view;
}

// The loads run the module's functions inside this test binary, so their opens, reads and
// allocations land in the test kernel's counts together with the kit's. The empty initialiser
// zeroes whatever else the struct holds.
TgaModule linkedModule() {
    TgaModule module = {};
    module.info = fltInfo;
    module.load = fltLoad;
    module.save = fltSave;
    return module;
}

// The leak checks compare live blocks with baselineBlocks. A test whose loads reach the module
// allows one block more, the thread's reader record; a load that must be refused before the module
// runs is held to the baseline itself.
class KitTest : public ModuleTest {};

// -- header view ---------------------------------------------------------------

struct ViewCase {
    const char *name;
    Bytes file;
    int32_t result;
    // The case rows give these numbers in this order. "16 bits, one attribute bit, top right"
    // reads TRUE_COLOR, 1, 1, 1, 1, 2, 1, 1: run-length type 10, then one attribute bit, right to
    // left and top down out of descriptor 0x31, two bytes a pixel, loadable and describable.
    int32_t imageClass, runLength, attributeBits, rightToLeft, topToBottom, pixelBytes, loadable, describable;
    uint32_t warnings;
};

// Loadable and describable are separate answers, and the cases hold them apart. A 15-bit file is
// loadable but not describable, and so is a 24-bit file one pixel wider than its limit, while at
// the limit both are 1. Bytes a pixel round up, (15 + 7) / 8 = 2, and are given for the
// unsupported image type 4 as well.
TEST_F(KitTest, HeaderViewForEveryClassAndDepth) {
    const std::vector<ViewCase> cases = {
        {"true colour 24", headerBytes(fields(2, 3, 2, 24)), TGAKIT_OK, TGAKIT_CLASS_TRUE_COLOR, 0, 0, 0, 0, 3, 1, 1,
         0},
        {"15 bits load but are not described", headerBytes(fields(2, 3, 2, 15)), TGAKIT_OK, TGAKIT_CLASS_TRUE_COLOR, 0,
         0, 0, 0, 2, 1, 0, 0},
        {"16 bits, one attribute bit, top right", headerBytes(fields(10, 3, 2, 16, 0x31)), TGAKIT_OK,
         TGAKIT_CLASS_TRUE_COLOR, 1, 1, 1, 1, 2, 1, 1, 0},
        {"32 bits, 8 attribute bits", headerBytes(fields(2, 1, 1, 32, 0x08)), TGAKIT_OK, TGAKIT_CLASS_TRUE_COLOR, 0, 8,
         0, 0, 4, 1, 1, 0},
        {"24 bits with 8 attribute bits", headerBytes(fields(2, 1, 1, 24, 0x08)), TGAKIT_OK, TGAKIT_CLASS_TRUE_COLOR, 0,
         8, 0, 0, 3, 1, 1, TGAKIT_WARN_ATTRIBUTE_BITS},
        {"gray 8", headerBytes(fields(3, 4, 4, 8, 0x20)), TGAKIT_OK, TGAKIT_CLASS_GRAY, 0, 0, 0, 1, 1, 1, 1, 0},
        {"gray 16 run-length", headerBytes(fields(11, 4, 4, 16, 0x08)), TGAKIT_OK, TGAKIT_CLASS_GRAY, 1, 8, 0, 0, 2, 1,
         1, 0},
        {"colour-mapped", headerBytes(mapped(2, 2, 32, 4, 0x08)), TGAKIT_OK, TGAKIT_CLASS_COLOR_MAPPED, 0, 8, 0, 0, 1,
         1, 1, 0},
        {"colour-mapped with 16-bit indices", headerBytes(fields(1, 2, 2, 16)), TGAKIT_OK, TGAKIT_CLASS_COLOR_MAPPED, 0,
         0, 0, 0, 2, 0, 0, 0},
        {"image type 4", headerBytes(fields(4, 2, 2, 24)), TGAKIT_OK, TGAKIT_CLASS_NONE, 0, 0, 0, 0, 3, 0, 0, 0},
        {"24 bits at the width limit", headerBytes(fields(2, TGA_MAX_WIDTH_24, 1, 24)), TGAKIT_OK,
         TGAKIT_CLASS_TRUE_COLOR, 0, 0, 0, 0, 3, 1, 1, 0},
        {"24 bits one past the width limit", headerBytes(fields(2, TGA_MAX_WIDTH_24 + 1, 1, 24)), TGAKIT_OK,
         TGAKIT_CLASS_TRUE_COLOR, 0, 0, 0, 0, 3, 1, 0, 0},
        {"8 bits one past the width limit", headerBytes(fields(3, TGA_MAX_WIDTH_8 + 1, 1, 8)), TGAKIT_OK,
         TGAKIT_CLASS_GRAY, 0, 0, 0, 0, 1, 1, 0, 0},
        {"17 bytes", Bytes(17, 2), RESULT_READ_FAILED, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const ViewCase &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t result = 0;
        TgaHeaderView view = viewOf(c.file, &result);
        EXPECT_EQ(result, c.result);
        // One case fails, the file of 17 bytes, and there bytesRead tells how much of the 18-byte
        // header came. Its other expected members are 0 although viewOf filled the view with 0x5A,
        // so a failed read has to clear the view too.
        EXPECT_EQ(view.bytesRead, c.result == TGAKIT_OK ? 18 : 17);
        EXPECT_EQ(view.imageClass, c.imageClass);
        EXPECT_EQ(view.runLength, c.runLength);
        EXPECT_EQ(view.attributeBits, c.attributeBits);
        EXPECT_EQ(view.rightToLeft, c.rightToLeft);
        EXPECT_EQ(view.topToBottom, c.topToBottom);
        EXPECT_EQ(view.pixelBytes, c.pixelBytes);
        EXPECT_EQ(view.loadable, c.loadable);
        EXPECT_EQ(view.describable, c.describable);
        EXPECT_EQ(view.warnings, c.warnings);
        // Holds for the failed case as well: the file's size is reported as 17 even though the
        // header could not be completed.
        EXPECT_EQ(view.fileSize, int64_t(c.file.size()));
        EXPECT_EQ(view.extension.present, 0);
    }
}

TEST_F(KitTest, HeaderViewCopiesTheImageIdAndTheFields) {
    HeaderFields header = mapped(300, 200, 24, 2, 0x20);
    header.colorMapFirst = 5;
    header.xOrigin = 7;
    header.yOrigin = 9;
    // The header leaves idLength unset; tgaFile takes it from the three ID bytes given. The map's
    // six bytes are the two 24-bit entries the header announces.
    TgaHeaderView view = viewOf(tgaFile(header, {'a', 'b', 'c'}, Bytes(6, 1), {}));
    EXPECT_EQ(view.idLength, 3);
    EXPECT_EQ(view.imageIdBytes, 3);
    EXPECT_EQ(memcmp(view.imageId, "abc", 3), 0);
    EXPECT_EQ(view.colorMapFirst, 5);
    EXPECT_EQ(view.colorMapLength, 2);
    EXPECT_EQ(view.colorMapEntrySize, 24);
    EXPECT_EQ(view.xOrigin, 7);
    EXPECT_EQ(view.yOrigin, 9);
    EXPECT_EQ(view.width, 300);
    EXPECT_EQ(view.height, 200);

    // An ID field longer than the file: what is there.
    header.idLength = 10;
    // headerBytes writes the header as it stands, without counting an ID, which is why idLength is
    // set by hand to 10 just above. Two bytes follow, and imageIdBytes has to report those two,
    // not the ten claimed.
    Bytes shortId = headerBytes(header);
    shortId.insert(shortId.end(), {'x', 'y'});
    view = viewOf(shortId);
    EXPECT_EQ(view.imageIdBytes, 2);
}

TEST_F(KitTest, UnopenableFileIsOpenFailed) {
    TgaHeaderView view;
    EXPECT_EQ(tgaKitReadHeaderOfFile("mem:missing.tga", &view), RESULT_OPEN_FAILED);
    // The view was never initialised here, so bytesRead is 0 because the reader cleared it before
    // it gave up on the open.
    EXPECT_EQ(view.bytesRead, 0);
    EXPECT_EQ(tgaKitReadHeaderOfFile(nullptr, &view), RESULT_NO_FILE_NAME);
}

// The cases follow the order in which a file can fail: too short for a header, a type the module
// does not take, a depth it does not describe, a width beyond the depth's limit. An empty text
// means the file is not refused. The last case shows that the width limit depends on the depth:
// 16001 is too wide at 32 bits, 32000 is accepted at 16.
TEST_F(KitTest, RefusalTextNamesWhatIsWrong) {
    struct Case {
        Bytes file;
        const char *text;
    };
    const std::vector<Case> cases = {
        {Bytes(5, 0), "not a TGA file: 5 bytes, shorter than the 18-byte header"},
        {headerBytes(fields(4, 1, 1, 24)), "not a TGA file the module accepts"},
        {headerBytes(fields(2, 1, 1, 15)),
         "unsupported TGA file: 15 bits per pixel; the module describes 8, 16, 24 and 32 only"},
        {headerBytes(fields(2, 16001, 1, 32)), "unsupported TGA file: width 16001 above 16000 at 32 bits per pixel"},
        {headerBytes(fields(2, 32000, 1, 16)), ""},
    };
    for (const Case &c : cases) {
        TgaHeaderView view = viewOf(c.file);
        EXPECT_STREQ(tgaKitRefusalText(&view), c.text);
    }
}

// -- extension area ------------------------------------------------------------

struct ExtensionCase {
    const char *name;
    Bytes file;
    int32_t present;
    uint32_t warnings;
};

// The image is 18 + 16 = 34 bytes, so a genuine area starts at offset 34. The third argument of
// withExtension puts another offset into the footer: 4 falls inside the header, 20 inside the
// pixels, 100000 past the end. Each refusal has its own warning, and a file without a footer or
// with a footer that names no area gets none.
TEST_F(KitTest, ExtensionAreaIsTakenOnlyWhenOffsetSizeAndLengthAgree) {
    Bytes image = tgaFile(fields(2, 2, 2, 32, 0x08), {}, {}, noise(16, 3));
    ExtensionFields valid;
    valid.softwareId = "kit";
    valid.attributesType = 3;
    Bytes area = extensionArea(valid);
    ExtensionFields wrongSize = valid;
    wrongSize.size = 494;
    // An area whose attributes type says the alpha is undefined is still taken, with its fields.
    // The warning is what differs, so a warning alone must not be read as a refused area.
    ExtensionFields undefinedAlpha = valid;
    undefinedAlpha.attributesType = 2;
    // The whole file is 34 + 495 + 26 = 555 bytes. Erasing the 100 bytes in front of the 26-byte
    // footer leaves 455: the footer is still found at the end, but the area it points to would run
    // from 34 to 529, beyond the file.
    Bytes truncated = withExtension(image, area);
    // The area's last 100 bytes are cut away; the footer stays.
    truncated.erase(truncated.end() - 26 - 100, truncated.end() - 26);
    Bytes footerOnly = withExtension(image, {});

    const std::vector<ExtensionCase> cases = {
        {"valid", withExtension(image, area), 1, 0},
        {"valid, alpha undefined", withExtension(image, extensionArea(undefinedAlpha)), 1, TGAKIT_WARN_ALPHA_UNDEFINED},
        {"no footer", image, 0, 0},
        {"footer without an area", footerOnly, 0, 0},
        {"truncated", truncated, 0, TGAKIT_WARN_EXTENSION_TRUNCATED},
        {"offset into the header", withExtension(image, area, 4), 0, TGAKIT_WARN_EXTENSION_BAD_OFFSET},
        {"offset into the pixels", withExtension(image, area, 20), 0, TGAKIT_WARN_EXTENSION_BAD_OFFSET},
        {"offset past the end", withExtension(image, area, 100000), 0, TGAKIT_WARN_EXTENSION_BAD_OFFSET},
        {"size field 494", withExtension(image, extensionArea(wrongSize)), 0, TGAKIT_WARN_EXTENSION_BAD_SIZE},
    };
    for (const ExtensionCase &c : cases) {
        SCOPED_TRACE(c.name);
        TgaHeaderView view = viewOf(c.file);
        EXPECT_EQ(view.extension.present, c.present);
        EXPECT_EQ(view.warnings, c.warnings);
        if (c.present) {
            EXPECT_STREQ(view.extension.softwareId, "kit");
        } else {
            // Nothing of a refused area is kept.
            TgaExtension none;
            // memcmp compares padding bytes as well, so the blank is made with memset instead of
            // an initialiser. As viewOf filled the view with 0x5A, this holds when the reader has
            // zeroed the whole member, including fields it had already copied before it refused
            // the area.
            memset(&none, 0, sizeof none);
            EXPECT_EQ(memcmp(&view.extension, &none, sizeof none), 0);
        }
        EXPECT_EQ(testkernel::openHandles(), 0);
    }
}

// The fields get values that differ from their neighbours, so one read from the wrong offset or
// with its bytes swapped shows in the expectations below.
TEST_F(KitTest, ExtensionAreaFieldsAndPostageStamp) {
    Bytes image = tgaFile(fields(10, 2, 2, 24), {}, {}, rleEncode(noise(12, 4), 3));
    ExtensionFields all;
    all.authorName = std::string(40, 'A');  // a full field has no terminator in the file
    all.comments = {"one", "two", "three", "four"};
    all.year = 1999, all.month = 12, all.day = 31, all.hour = 23, all.minute = 59, all.second = 58;
    all.jobName = "job";
    all.jobHours = 5, all.jobMinutes = 6, all.jobSeconds = 7;
    all.softwareId = "tool";
    all.softwareVersion = 101;
    all.softwareLetter = 'c';
    all.keyColor = 0x80FF0102u;
    all.aspectNumerator = 1, all.aspectDenominator = 2;
    all.gammaNumerator = 22, all.gammaDenominator = 10;
    all.attributesType = 4;
    // A 3 x 2 postage stamp before the area.
    Bytes withStamp = image;
    // Taken before the stamp is appended, since the offset must name the stamp's first byte. There
    // follow the width 3 and the height 2, then 3 x 2 pixels of three bytes, the 18 zeros. The
    // area goes behind the stamp, so the stamp lies between the image data and the area.
    all.postageStampOffset = uint32_t(withStamp.size());
    withStamp.insert(withStamp.end(), {3, 2});
    withStamp.insert(withStamp.end(), 18, 0);
    TgaHeaderView view = viewOf(withExtension(withStamp, extensionArea(all)));
    const TgaExtension &e = view.extension;
    ASSERT_EQ(e.present, 1);
    // Forty characters fill the field in the file, so the terminator has to come from the kit.
    // Without it this string would run on into the next member.
    EXPECT_EQ(std::string(e.authorName), std::string(40, 'A'));
    EXPECT_STREQ(e.comments[2], "three");
    EXPECT_EQ(e.year, 1999);
    EXPECT_EQ(e.month, 12);
    EXPECT_EQ(e.second, 58);
    EXPECT_STREQ(e.jobName, "job");
    EXPECT_EQ(e.jobSeconds, 7);
    EXPECT_STREQ(e.softwareId, "tool");
    EXPECT_EQ(e.softwareVersion, 101);
    EXPECT_EQ(e.softwareLetter, 'c');
    EXPECT_EQ(e.keyColor, 0x80FF0102u);
    EXPECT_EQ(e.aspectDenominator, 2);
    EXPECT_EQ(e.gammaNumerator, 22);
    EXPECT_EQ(e.attributesType, 4);
    EXPECT_EQ(e.stampWidth, 3);
    EXPECT_EQ(e.stampHeight, 2);
}

// -- alpha rule ----------------------------------------------------------------

struct AlphaCase {
    const char *name;
    HeaderFields header;
    int attributesType;  // -1: no extension area
    // What tgaKitDeclaredAlpha must answer for the same file under the auto, keep and opaque
    // rules, in that order.
    int32_t autoKind, keepKind, opaqueKind;
};

// Three rules come out of the table. Pixels or map entries without room for alpha (15 and 24 bits,
// gray 8, a 24-bit map) answer none whatever the file declares. Under auto an extension area
// decides if there is one: type 3 is straight, 4 premultiplied, 0 to 2 none; without an area,
// attribute bits above 0 mean straight. Keep takes alpha wherever it is stored, even when it is
// declared undefined, and opaque drops it.
TEST_F(KitTest, AlphaRuleForEveryAttributesTypeAndDepth) {
    const int32_t N = TGAKIT_ALPHA_NONE, S = TGAKIT_ALPHA_STRAIGHT, P = TGAKIT_ALPHA_PREMULTIPLIED;
    const std::vector<AlphaCase> cases = {
        {"32 bits, 8 attribute bits", fields(2, 1, 1, 32, 8), -1, S, S, N},
        {"32 bits, no attribute bits", fields(2, 1, 1, 32, 0), -1, N, S, N},
        {"16 bits, 1 attribute bit", fields(2, 1, 1, 16, 1), -1, S, S, N},
        {"16 bits, no attribute bits", fields(2, 1, 1, 16, 0), -1, N, S, N},
        {"15 bits, 1 attribute bit", fields(2, 1, 1, 15, 1), -1, N, N, N},
        {"24 bits, 8 attribute bits", fields(2, 1, 1, 24, 8), -1, N, N, N},
        {"gray 16, 8 attribute bits", fields(3, 1, 1, 16, 8), -1, S, S, N},
        {"gray 8, 8 attribute bits", fields(3, 1, 1, 8, 8), -1, N, N, N},
        {"32-bit map, 8 attribute bits", mapped(1, 1, 32, 1, 8), -1, S, S, N},
        {"24-bit map, 8 attribute bits", mapped(1, 1, 24, 1, 8), -1, N, N, N},
        {"32 bits, attributes type 0", fields(2, 1, 1, 32, 8), 0, N, S, N},
        {"32 bits, attributes type 1", fields(2, 1, 1, 32, 8), 1, N, S, N},
        {"32 bits, attributes type 2", fields(2, 1, 1, 32, 8), 2, N, S, N},
        {"32 bits, attributes type 3, no attribute bits", fields(2, 1, 1, 32, 0), 3, S, S, N},
        {"32 bits, attributes type 4", fields(2, 1, 1, 32, 8), 4, P, P, N},
        {"24 bits, attributes type 4", fields(2, 1, 1, 24, 0), 4, N, N, N},
        {"16 bits, attributes type 3", fields(2, 1, 1, 16, 0), 3, S, S, N},
    };
    for (const AlphaCase &c : cases) {
        SCOPED_TRACE(c.name);
        int pixelBytes = (c.header.pixelDepth + 7) / 8;
        // Sized from the header: the 32-bit map of one entry gets 1 x 4 bytes, the 24-bit one 1 x
        // 3. With a map length of 0 this is empty, so the same lines build the files without a
        // map.
        Bytes map(c.header.colorMapLength * size_t((c.header.colorMapEntrySize + 7) / 8), 9);
        Bytes file = tgaFile(c.header, {}, map, Bytes(size_t(pixelBytes), 0xFF));
        if (c.attributesType >= 0) {
            ExtensionFields extension;
            extension.attributesType = uint8_t(c.attributesType);
            file = withExtension(file, extensionArea(extension));
        }
        TgaHeaderView view = viewOf(file);
        // Guards the checks below: if the area were refused, the alpha rule would fall back on the
        // attribute bits and a case could pass for the wrong reason.
        ASSERT_EQ(view.extension.present, c.attributesType >= 0 ? 1 : 0);
        EXPECT_EQ(tgaKitDeclaredAlpha(&view, TGAKIT_ALPHA_AUTO), c.autoKind);
        EXPECT_EQ(tgaKitDeclaredAlpha(&view, TGAKIT_ALPHA_KEEP), c.keepKind);
        EXPECT_EQ(tgaKitDeclaredAlpha(&view, TGAKIT_ALPHA_OPAQUE), c.opaqueKind);
    }
}

// -- row conversion ------------------------------------------------------------

struct ConvertCase {
    const char *name;
    HeaderFields header;
    Bytes stored;  // one row
    int32_t format;
    // The kind is handed to the converter as it is, not derived from the header by an alpha rule,
    // so a case can ask for a file with alpha to be converted without it.
    int32_t alphaKind;
    Bytes expected;
};

// The 16-bit pixels are stored low byte first: FF 7F is 0x7FFF, white with alpha 0, and 1F 80 is
// 0x801F, blue with alpha 255. Five bits widen by v x 255 / 31 rounded down, so 1 gives 8 and 16
// gives 131. Gray 50 premultiplied with alpha 100 becomes (50 x 255 + 50) / 100 = 128. Red 255
// alone turns into gray 76, in line with 0.299 x 255 = 76.2.
TEST_F(KitTest, ConversionOfEveryClassAndDepth) {
    const int32_t N = TGAKIT_ALPHA_NONE, S = TGAKIT_ALPHA_STRAIGHT, P = TGAKIT_ALPHA_PREMULTIPLIED;
    const int32_t RGBA = TGAKIT_FORMAT_RGBA, RGB = TGAKIT_FORMAT_RGB, GRAY = TGAKIT_FORMAT_GRAY,
                  GA = TGAKIT_FORMAT_GRAY_ALPHA;
    // 0x7FFF: white, bit 15 clear; 0x801F: blue, bit 15 set; 0x0421: 1,1,1 of 31.
    const std::vector<ConvertCase> cases = {
        {"24 bits", fields(2, 2, 1, 24), {1, 2, 3, 4, 5, 6}, RGBA, N, {3, 2, 1, 255, 6, 5, 4, 255}},
        {"24 bits to RGB, mirrored", fields(2, 2, 1, 24, 0x10), {1, 2, 3, 4, 5, 6}, RGB, N, {6, 5, 4, 3, 2, 1}},
        {"32 bits straight", fields(2, 2, 1, 32, 8), {1, 2, 3, 0, 4, 5, 6, 200}, RGBA, S, {3, 2, 1, 0, 6, 5, 4, 200}},
        {"32 bits without alpha", fields(2, 1, 1, 32, 8), {1, 2, 3, 7}, RGBA, N, {3, 2, 1, 255}},
        {"32 bits premultiplied",
         fields(2, 3, 1, 32, 8),
         {0, 64, 128, 128, 10, 20, 30, 0, 1, 1, 1, 3},
         RGBA,
         P,
         // (c x 255 + 64) / 128; a = 0 gives (0,0,0,0); (1 x 255 + 1) / 3 = 85.
         {255, 128, 0, 128, 0, 0, 0, 0, 85, 85, 85, 3}},
        {"32 bits premultiplied, colour above alpha clamps",
         fields(2, 1, 1, 32, 8),
         {255, 255, 255, 10},
         RGBA,
         P,
         {255, 255, 255, 10}},
        {"16 bits with alpha",
         fields(2, 2, 1, 16, 1),
         {0xFF, 0x7F, 0x1F, 0x80},
         RGBA,
         S,
         {255, 255, 255, 0, 0, 0, 255, 255}},
        {"16 bits without alpha", fields(2, 1, 1, 16, 1), {0xFF, 0x7F}, RGBA, N, {255, 255, 255, 255}},
        {"15 bits widen v x 255 / 31",
         fields(2, 3, 1, 15),
         {0x21, 0x04, 0x00, 0x7C, 0x10, 0x42},
         RGB,
         N,
         {8, 8, 8, 255, 0, 0, 131, 131, 131}},
        {"gray 8", fields(3, 2, 1, 8), {0, 77}, GRAY, N, {0, 77}},
        {"gray 8 to RGBA", fields(3, 1, 1, 8), {77}, RGBA, N, {77, 77, 77, 255}},
        {"gray 16 with alpha", fields(3, 2, 1, 16, 8), {10, 20, 30, 0}, GA, S, {10, 20, 30, 0}},
        {"gray 16 premultiplied", fields(3, 1, 1, 16, 8), {50, 100}, GA, P, {128, 100}},
        {"gray 16 without alpha", fields(3, 1, 1, 16, 8), {10, 20}, GA, N, {10, 255}},
        {"24 bits to gray", fields(2, 1, 1, 24), {0, 0, 255}, GRAY, N, {76}},
    };
    for (const ConvertCase &c : cases) {
        SCOPED_TRACE(c.name);
        TgaHeaderView view = viewOf(tgaFile(c.header, {}, {}, c.stored));
        TgaRowConverter converter;
        // No case here is colour-mapped, so there are no palette entries, a count of 0 and -1
        // instead of an open file to read the map's alpha from.
        ASSERT_EQ(tgaKitPrepareConverter(&converter, &view, c.format, c.alphaKind, nullptr, 0, -1), TGAKIT_OK);
        // Four bytes more than the row, set to 0xEE. The check after the conversion looks at the
        // first of them, so a row written even one byte too long is caught.
        Bytes out(c.expected.size() + 4, 0xEE);
        tgaKitConvertRow(&converter, c.stored.data(), out.data());
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(c.expected.size())), c.expected);
        EXPECT_EQ(out[c.expected.size()], 0xEE) << "written past the row";
    }
}

// The palette the module hands out has no alpha, its fourth byte is 0. The kit fetches the alpha
// from the map in the file and joins it to these entries by index. With a first index of 1 and two
// entries, the map covers indices 1 and 2; index 0 lies before it and comes out as opaque black
// under each of the RGBA conversions.
TEST_F(KitTest, ColourMapConversionTakesTheMapAlphaFromTheFile) {
    HeaderFields header = mapped(3, 1, 32, 2, 0x08);
    header.colorMapFirst = 1;  // entries 1 and 2
    Bytes map = {10, 20, 30, 0, 40, 50, 60, 128};
    Bytes file = tgaFile(header, {'i', 'd'}, map, {0, 1, 2});
    testkernel::addFile(kFile, file);
    TgaHeaderView view;
    ASSERT_EQ(tgaKitReadHeaderOfFile(kFile, &view), TGAKIT_OK);
    // The palette object's entries as the module makes them: blue, green, red, 0.
    uint8_t entries[KERNEL_PALETTE_BYTES] = {};
    const uint8_t second[4] = {10, 20, 30, 0}, third[4] = {40, 50, 60, 0};
    // Entries take four bytes each, so offsets 4 and 8 are indices 1 and 2. The file's map counts
    // from its own first entry: its bytes 0 to 3 belong to index 1 here. Mixing up the two
    // numberings would shift the alpha by one colour.
    memcpy(entries + 4, second, 4);
    memcpy(entries + 8, third, 4);

    // One handle serves the whole loop, so a preparation must find the map at its place in the
    // file, after the header and the two ID bytes, wherever the one before it left the position.
    int32_t handle = kernelOpen(kFile, OPEN_BINARY, PERMIT_READ);
    ASSERT_GE(handle, 0);
    struct Case {
        int32_t format, alphaKind;
        Bytes expected;
    };
    // Premultiplied with alpha 128, red 60 becomes (60 x 255 + 64) / 128 = 120, green 50 gives 100
    // and blue 40 gives 80. Index 1 has alpha 0 and turns into four zeros. The index format passes
    // the stored bytes through, so the palette does not show in its row.
    const std::vector<Case> cases = {
        {TGAKIT_FORMAT_RGBA, TGAKIT_ALPHA_STRAIGHT, {0, 0, 0, 255, 30, 20, 10, 0, 60, 50, 40, 128}},
        {TGAKIT_FORMAT_RGBA, TGAKIT_ALPHA_NONE, {0, 0, 0, 255, 30, 20, 10, 255, 60, 50, 40, 255}},
        {TGAKIT_FORMAT_RGBA, TGAKIT_ALPHA_PREMULTIPLIED, {0, 0, 0, 255, 0, 0, 0, 0, 120, 100, 80, 128}},
        {TGAKIT_FORMAT_INDEX, TGAKIT_ALPHA_STRAIGHT, {0, 1, 2}},
    };
    for (const Case &c : cases) {
        TgaRowConverter converter;
        ASSERT_EQ(tgaKitPrepareConverter(&converter, &view, c.format, c.alphaKind, entries, 3, handle), TGAKIT_OK);
        EXPECT_EQ(converter.paletteColors, 3);
        // The flag follows the alpha kind and not the format: the index case with straight alpha
        // sets it as well, although its row carries no colours.
        EXPECT_EQ(converter.paletteHasAlpha, c.alphaKind != TGAKIT_ALPHA_NONE ? 1 : 0);
        Bytes out(c.expected.size(), 0xEE);
        const uint8_t row[3] = {0, 1, 2};
        tgaKitConvertRow(&converter, row, out.data());
        EXPECT_EQ(out, c.expected);
    }
    // A map cut short in the file cannot give its alpha.
    testkernel::shortenRead(testkernel::count(Op::Read) + 1, 3);
    TgaRowConverter converter;
    EXPECT_EQ(tgaKitPrepareConverter(&converter, &view, TGAKIT_FORMAT_RGBA, TGAKIT_ALPHA_STRAIGHT, entries, 3, handle),
              RESULT_READ_FAILED);
    kernelClose(handle);
}

// Combinations that must be refused with one result while the converter is being prepared, before
// a row is touched: depths that do not exist for the class, indices asked of a file without a map,
// a format number outside the known ones, and a file the module would not load.
TEST_F(KitTest, ConverterRefusesWhatItCannotConvert) {
    struct Case {
        const char *name;
        HeaderFields header;
        int32_t format;
    };
    // A true-colour header of 0 bits a pixel that still announces a map of one 24-bit entry. A
    // pixel would take (0 + 7) / 8 = 0 bytes, so the presence of a map must not make the file pass
    // as convertible.
    HeaderFields zeroBits = fields(2, 1, 1, 0);
    zeroBits.colorMapType = 1;
    zeroBits.colorMapLength = 1;
    zeroBits.colorMapEntrySize = 24;
    const std::vector<Case> cases = {
        {"colour map and 0 bits", zeroBits, TGAKIT_FORMAT_RGBA},
        {"gray 0 bits", fields(3, 1, 1, 0), TGAKIT_FORMAT_RGBA},
        {"gray 32 bits", fields(3, 1, 1, 32), TGAKIT_FORMAT_RGBA},
        {"true colour 12 bits", fields(2, 1, 1, 12), TGAKIT_FORMAT_RGBA},
        {"index of a true-colour file", fields(2, 1, 1, 24), TGAKIT_FORMAT_INDEX},
        {"unknown format", fields(2, 1, 1, 24), 9},
        {"not loadable", fields(4, 1, 1, 24), TGAKIT_FORMAT_RGBA},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Three bytes for each announced entry: that is 3 for the zero-bit case; the headers with
        // a map length of 0 get an empty map.
        TgaHeaderView view = viewOf(tgaFile(c.header, {}, Bytes(c.header.colorMapLength * 3u, 0), {}));
        TgaRowConverter converter;
        EXPECT_EQ(tgaKitPrepareConverter(&converter, &view, c.format, TGAKIT_ALPHA_NONE, nullptr, 0, -1),
                  RESULT_BAD_FORMAT);
    }
}

// The natural format follows the alpha kind as well as the depth: 16-bit gray is gray+alpha when
// its alpha is straight, but plain gray when there is none. Whoever asks must therefore have
// settled the alpha first.
TEST_F(KitTest, NaturalFormats) {
    struct Case {
        HeaderFields header;
        int32_t alphaKind, format;
    };
    const std::vector<Case> cases = {
        {mapped(1, 1, 24, 1), TGAKIT_ALPHA_NONE, TGAKIT_FORMAT_INDEX},
        {fields(3, 1, 1, 8), TGAKIT_ALPHA_NONE, TGAKIT_FORMAT_GRAY},
        {fields(3, 1, 1, 16), TGAKIT_ALPHA_STRAIGHT, TGAKIT_FORMAT_GRAY_ALPHA},
        {fields(3, 1, 1, 16), TGAKIT_ALPHA_NONE, TGAKIT_FORMAT_GRAY},
        {fields(2, 1, 1, 24), TGAKIT_ALPHA_NONE, TGAKIT_FORMAT_RGB},
        {fields(2, 1, 1, 32), TGAKIT_ALPHA_PREMULTIPLIED, TGAKIT_FORMAT_RGBA},
        {fields(2, 1, 1, 15), TGAKIT_ALPHA_NONE, TGAKIT_FORMAT_RGB},
    };
    for (const Case &c : cases) {
        TgaHeaderView view = viewOf(headerBytes(c.header));
        EXPECT_EQ(tgaKitNaturalFormat(&view, c.alphaKind), c.format);
    }
    EXPECT_EQ(tgaKitFormatBytes(TGAKIT_FORMAT_INDEX), 1);
    EXPECT_EQ(tgaKitFormatBytes(TGAKIT_FORMAT_GRAY_ALPHA), 2);
    EXPECT_EQ(tgaKitFormatBytes(TGAKIT_FORMAT_RGB), 3);
    EXPECT_EQ(tgaKitFormatBytes(TGAKIT_FORMAT_RGBA), 4);
}

// -- bands -----------------------------------------------------------------------

TEST_F(KitTest, BandsCoverThePictureOnceTopFirstAtEverySize) {
    // Small sizes are tried exhaustively. Band heights run to two above the picture's, which takes
    // in bands of one row, a short last band, a band that fits exactly and bands larger than the
    // picture. Height 0 must give no band at all.
    for (int height = 0; height <= 9; ++height) {
        for (int bandHeight = 1; bandHeight <= height + 2; ++bandHeight) {
            for (uint8_t descriptor : {0x00, 0x20}) {
                SCOPED_TRACE("height " + std::to_string(height) + ", band " + std::to_string(bandHeight) +
                             (descriptor ? ", top-down" : ", bottom-up"));
                TgaHeaderView view = viewOf(headerBytes(fields(2, 1, uint16_t(height), 24, descriptor)));
                int32_t bands = tgaKitBandCount(&view, bandHeight);
                // The height divided by the band height, rounded up: 7 rows in bands of 3 are (7 +
                // 2) / 3 = 3 bands, of 3, 3 and 1 rows.
                EXPECT_EQ(bands, (height + bandHeight - 1) / bandHeight);
                std::vector<int> seen;
                for (int32_t index = 0; index < bands; ++index) {
                    TgaBand band = tgaKitBand(&view, bandHeight, index);
                    EXPECT_EQ(band.firstRow, index * bandHeight);
                    EXPECT_GE(band.rowCount, 1);
                    EXPECT_LE(band.rowCount, bandHeight);
                    // The module's band rule: which stored rows a band delivers, in order.
                    int startRow = descriptor ? band.firstRow : height - band.firstRow - band.rowCount;
                    // Within a bottom-up band the rows arrive in stored order, so they run upwards
                    // in the picture. With 7 rows and bands of 3, band 0 covers picture rows 0 to
                    // 2, which are stored rows 4 to 6; they are delivered as picture rows 2, 1, 0.
                    // A top-down file gives 0, 1, 2.
                    for (int32_t i = 0; i < band.rowCount; ++i) {
                        int stored = startRow + i;
                        int pictureRow = descriptor ? stored : height - 1 - stored;
                        EXPECT_EQ(tgaKitPictureRow(&view, &band, i), pictureRow);
                        seen.push_back(pictureRow);
                    }
                }
                // Sorted and compared with 0 to height - 1, the list shows a row missed between
                // two bands as well as one that two bands deliver.
                std::sort(seen.begin(), seen.end());
                std::vector<int> every(static_cast<size_t>(height));
                for (int row = 0; row < height; ++row) every[size_t(row)] = row;
                EXPECT_EQ(seen, every);
                // An index one past the last band is answered with an empty band, so a caller that
                // runs over the end gets no rows rather than rows outside the picture.
                TgaBand past = tgaKitBand(&view, bandHeight, bands);
                EXPECT_EQ(past.rowCount, 0);
            }
        }
    }
    TgaHeaderView view = viewOf(headerBytes(fields(2, 1, 5, 24)));
    // A band height of 0 must be answered and not divided by.
    EXPECT_EQ(tgaKitBandCount(&view, 0), 0);
    // A null band stands for the whole picture: the first stored row of a bottom-up file with 5
    // rows is picture row 4.
    EXPECT_EQ(tgaKitPictureRow(&view, nullptr, 0), 4);
}

// -- whole loads -----------------------------------------------------------------

// A picture's stored file: every pixel's bytes drawn at random, the rows and
// columns placed as the descriptor's origin says. reference holds the
// picture's RGBA, top row first, decoded independently of the kit.
struct Picture {
    Bytes file;
    Bytes reference;
};

// Works from the picture to the file. Random pixels are drawn in picture order, the reference is
// decoded from them here, and their bytes are then copied to the place the origin gives them in
// the file. Because the decoding does not use the kit, a fault in the kit's flipping or colour
// order cannot cancel out against the same fault in the reference. The seed makes a failing case
// come back the same.
Picture makePicture(uint8_t type, uint8_t depth, uint16_t width, uint16_t height, uint8_t descriptor, uint32_t seed) {
    bool mappedType = type == 1 || type == 9;
    HeaderFields header =
        mappedType ? mapped(width, height, 24, 7, descriptor) : fields(type, width, height, depth, descriptor);
    header.imageType = type;
    int pixelBytes = (header.pixelDepth + 7) / 8;
    // Seven entries of three bytes, to match the map length of 7 given to mapped above.
    Bytes map = mappedType ? noise(21, seed + 1) : Bytes();
    Bytes picturePixels = noise(size_t(width) * height * size_t(pixelBytes), seed);
    if (mappedType) {
        // Keeps the indices within the seven entries, 0 to 6, as a larger one would read past the
        // map below and has no colour to compare with.
        for (uint8_t &index : picturePixels) index %= 7;
    }
    // With attribute bits the reference keeps the stored alpha, otherwise it is opaque. This
    // agrees with the auto rule as long as at least one pixel's alpha is above 0: a picture whose
    // alpha is 0 throughout would be loaded as opaque. Sizes and seeds must therefore leave some
    // alpha in the noise.
    bool attribute = (descriptor & 0x0f) != 0;
    Picture picture;
    picture.reference.resize(size_t(width) * height * 4);
    Bytes stored(picturePixels.size());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t *in = &picturePixels[(size_t(y) * width + x) * size_t(pixelBytes)];
            uint8_t *rgba = &picture.reference[(size_t(y) * width + x) * 4];
            rgba[3] = 255;
            if (mappedType) {
                const uint8_t *entry = &map[size_t(in[0]) * 3];
                rgba[0] = entry[2], rgba[1] = entry[1], rgba[2] = entry[0];
            } else if (depth == 32) {
                rgba[0] = in[2], rgba[1] = in[1], rgba[2] = in[0];
                if (attribute) rgba[3] = in[3];
            } else if (depth == 24) {
                rgba[0] = in[2], rgba[1] = in[1], rgba[2] = in[0];
            } else if (depth == 16 || depth == 15) {
                // The two bytes are read low byte first. Red is in bits 10 to 14, green in 5 to 9,
                // blue in 0 to 4, and bit 15 is the alpha. A depth of 15 takes the same two bytes.
                unsigned v = in[0] | in[1] << 8;
                rgba[0] = uint8_t(((v >> 10) & 31) * 255 / 31);
                rgba[1] = uint8_t(((v >> 5) & 31) * 255 / 31);
                rgba[2] = uint8_t((v & 31) * 255 / 31);
                if (attribute) rgba[3] = (v & 0x8000) ? 255 : 0;
            } else {
                rgba[0] = rgba[1] = rgba[2] = in[0];
            }
            // Picture row y goes to stored row height - 1 - y unless 0x20 is set, so in a picture
            // of 7 rows the top one is stored last. Columns are mirrored with 0x10 only: at width
            // 5 column 0 is stored as column 4.
            int storedRow = (descriptor & 0x20) ? y : height - 1 - y;
            int storedColumn = (descriptor & 0x10) ? width - 1 - x : x;
            memcpy(&stored[(size_t(storedRow) * width + storedColumn) * size_t(pixelBytes)], in, size_t(pixelBytes));
        }
    }
    // Types 9, 10 and 11 are the run-length forms of 1, 2 and 3. The stored bytes are encoded
    // after they were placed, so the packets follow the file's order and not the picture's.
    Bytes pixelData = type > 8 ? rleEncode(stored, pixelBytes) : stored;
    picture.file = tgaFile(header, {}, map, pixelData);
    return picture;
}

// Gathers the sink's rows as RGBA, checking they come top first.
struct Gathered {
    Bytes rgba;
    int32_t nextRow = 0;
    // The default of -1 never matches, because a row gets as far as this comparison only when it
    // equals nextRow, which counts up from 0.
    int32_t stopAtRow = -1;
    int32_t stopWith = 0;
};

// The sink's contract as the tests use it: 1 asks for the next row, another value ends the load
// and comes back as its result. A row out of order answers -100, a value of its own, so it cannot
// pass for a kit failure. The row at which the sink stops is neither counted nor stored.
int32_t gatherRow(void *context, const TgaRowConverter *converter, int32_t pictureRow, const uint8_t *pixels) {
    Gathered *gathered = static_cast<Gathered *>(context);
    if (pictureRow != gathered->nextRow) return -100;  // out of order
    if (pictureRow == gathered->stopAtRow) return gathered->stopWith;
    ++gathered->nextRow;
    // Four bytes a pixel fit an RGBA row. Tests that pass this sink while loading in another
    // format look at the codes and row counts and leave rgba alone.
    gathered->rgba.insert(gathered->rgba.end(), pixels, pixels + size_t(converter->width) * 4);
    return 1;
}

// The origins and storage forms take the kit through its different ways of delivering rows top
// first: top-down files as they come, uncompressed bottom-up files in bands, run-length bottom-up
// files by way of kept rows. The sink refuses a row out of order, so one comparison with the
// reference covers the order, the flipping and the colours.
TEST_F(KitTest, LoadInEveryOriginUncompressedAndRunLengthEqualsTheReference) {
    TgaModule module = linkedModule();
    struct Kind {
        uint8_t type, depth, attributeBits;
    };
    const Kind kinds[] = {{2, 24, 0},  {2, 32, 8}, {10, 32, 8}, {10, 24, 0}, {2, 16, 1},
                          {10, 15, 0}, {3, 8, 0},  {11, 8, 0},  {1, 8, 0},   {9, 8, 0}};
    for (const Kind &kind : kinds) {
        for (uint8_t origin : {0x00, 0x10, 0x20, 0x30}) {
            // Every band height around the picture's 7 rows, 0 (the kit's own choice) and one far above.
            for (int32_t bandHeight : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 50}) {
                SCOPED_TRACE("type " + std::to_string(kind.type) + ", depth " + std::to_string(kind.depth) +
                             ", origin " + std::to_string(origin) + ", band " + std::to_string(bandHeight));
                // Five by seven: width and height differ, so a mix-up of the two shows, and 7 rows
                // divide evenly by few of the band heights tried.
                Picture picture = makePicture(kind.type, kind.depth, 5, 7, uint8_t(origin | kind.attributeBits),
                                              kind.type * 31u + origin);
                testkernel::addFile(kFile, picture.file);
                TgaKitLoadOptions options = {};
                options.format = TGAKIT_FORMAT_RGBA;
                options.bandHeight = bandHeight;
                Gathered gathered;
                TgaKitLoadResult result;
                ASSERT_EQ(tgaKitLoad(&module, kFile, &options, gatherRow, &gathered, &result), TGAKIT_OK);
                EXPECT_EQ(result.rowsDelivered, 7);
                EXPECT_EQ(gathered.rgba, picture.reference);
                EXPECT_EQ(result.converter.format, TGAKIT_FORMAT_RGBA);
                EXPECT_EQ(testkernel::openHandles(), 0);
                EXPECT_LE(testkernel::liveBlocks(), baselineBlocks + 1);  // the thread's reader record
            }
        }
    }
}

// An uncompressed file lets the module start at a given stored row, so the kit can ask for the
// picture's top band first although it lies at the file's end. The count of opens and the peak of
// memory show that it did so and did not load the picture whole.
TEST_F(KitTest, UncompressedBottomUpLoadsInBandsFromTheTop) {
    TgaModule module = linkedModule();
    Picture picture = makePicture(2, 24, 4, 10, 0x00, 5);
    testkernel::addFile(kFile, picture.file);
    TgaKitLoadOptions options = {};
    options.format = TGAKIT_FORMAT_RGBA;
    options.bandHeight = 4;
    Gathered gathered;
    ASSERT_EQ(tgaKitLoad(&module, kFile, &options, gatherRow, &gathered, nullptr), TGAKIT_OK);
    EXPECT_EQ(gathered.rgba, picture.reference);
    // Three module loads (bands of 4, 4 and 2 rows), each opening the file once.
    EXPECT_EQ(testkernel::count(Op::Open), 1 + 3);
    // The kit holds one band of converted rows, not the picture.
    EXPECT_LT(testkernel::peakBytes(), uint64_t(65536 + 4096 + 4 * 4 * 4 + 1024));
}

// The auto rule treats an alpha channel that is 0 throughout as no alpha, since the picture would
// otherwise be invisible. One value above 0 is enough to keep the channel. The decision has to
// come before the format is settled: without alpha the natural format is RGB, with it RGBA.
TEST_F(KitTest, AutoRuleWritesAllZeroAlphaOpaque) {
    TgaModule module = linkedModule();
    struct Case {
        const char *name;
        uint8_t type, depth;
        Bytes pixels;
        int32_t alphaAllZero, format;
    };
    const std::vector<Case> cases = {
        {"32 bits, every alpha 0", 2, 32, {1, 2, 3, 0, 4, 5, 6, 0}, 1, TGAKIT_FORMAT_RGB},
        {"32 bits, one alpha above 0", 2, 32, {1, 2, 3, 0, 4, 5, 6, 1}, 0, TGAKIT_FORMAT_RGBA},
        {"32 bits run-length, every alpha 0", 10, 32, rleEncode({1, 2, 3, 0, 4, 5, 6, 0}, 4), 1, TGAKIT_FORMAT_RGB},
        {"16 bits, bit 15 clear everywhere", 2, 16, {0xFF, 0x7F, 0x00, 0x00}, 1, TGAKIT_FORMAT_RGB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The descriptor declares 8 attribute bits at 32 bits a pixel and 1 at 16. Without them
        // the auto rule would already answer none from the header and there would be nothing to
        // look for.
        testkernel::addFile(kFile, tgaFile(fields(c.type, 2, 1, c.depth, c.depth == 32 ? 8 : 1), {}, {}, c.pixels));
        Gathered gathered;
        TgaKitLoadResult result;
        // Null options stand for the defaults: the auto rule and the natural format.
        ASSERT_EQ(tgaKitLoad(
                      &module, kFile, nullptr,
                      [](void *, const TgaRowConverter *, int32_t, const uint8_t *) { return int32_t(1); }, &gathered,
                      &result),
                  TGAKIT_OK);
        EXPECT_EQ(result.alphaAllZero, c.alphaAllZero);
        EXPECT_EQ(result.converter.format, c.format);
        EXPECT_EQ(result.converter.alphaKind, c.alphaAllZero ? TGAKIT_ALPHA_NONE : TGAKIT_ALPHA_STRAIGHT);
    }
    // keep holds the zeros.
    testkernel::addFile(kFile, tgaFile(fields(2, 1, 1, 32, 8), {}, {}, {1, 2, 3, 0}));
    TgaKitLoadOptions keep = {};
    keep.alphaRule = TGAKIT_ALPHA_KEEP;
    TgaKitLoadResult result;
    Gathered gathered;
    ASSERT_EQ(tgaKitLoad(&module, kFile, &keep, gatherRow, &gathered, &result), TGAKIT_OK);
    // Under keep the pixels are not examined, so this stays 0 even though the file's single alpha
    // value is 0; it does not say that an alpha above 0 was found.
    EXPECT_EQ(result.alphaAllZero, 0);
    EXPECT_EQ(gathered.rgba, (Bytes{3, 2, 1, 0}));
}

TEST_F(KitTest, LoadFailuresComeBackAndReleaseEverything) {
    TgaModule module = linkedModule();
    Picture bottomUp = makePicture(2, 32, 3, 6, 0x08, 9);
    Picture runLength = makePicture(10, 24, 3, 6, 0x00, 10);
    struct Case {
        const char *name;
        Bytes file;
        void (*fault)();
        // The code expected from the load. The faults are given as functions so that they are
        // armed after the file has been added, right before the load they are meant for.
        int32_t result;
    };
    // Faults by size pick out one buffer. The bottom-up picture is 3 pixels wide and 6 rows high,
    // so its converted row is 12 bytes and a band of six such rows 72; failing what is above 60
    // hits the band and spares the row. For the run-length file 3 x 3 x 6 = 54 bytes are the
    // stored rows, (3 + 4) x 3 = 21 the line buffer. A change to these buffers' sizes must be
    // followed here.
    const std::vector<Case> cases = {
        {"missing file", {}, nullptr, RESULT_OPEN_FAILED},
        {"short header", Bytes(10, 0), nullptr, RESULT_READ_FAILED},
        {"image type 4", headerBytes(fields(4, 1, 1, 24)), nullptr, RESULT_BAD_FORMAT},
        {"gray of 0 bits", headerBytes(fields(3, 1, 1, 0)), nullptr, RESULT_BAD_FORMAT},
        {"truncated bottom-up", Bytes(bottomUp.file.begin(), bottomUp.file.end() - 5), nullptr, RESULT_READ_FAILED},
        // Blocks by their sizes: the kit's converted row (3 x 4 bytes), its
        // band (rows of 3 x 4 bytes), a run-length file's stored rows
        // (3 x 3 x 6) and the module's line buffer ((3 + 4) x 3).
        {"kit's row buffer", bottomUp.file, [] { testkernel::failAllocSizes({3 * 4}); }, RESULT_NO_MEMORY},
        {"kit's band buffer", bottomUp.file, [] { testkernel::failAllocsAbove(60); }, RESULT_NO_MEMORY},
        {"stored rows of a run-length file", runLength.file, [] { testkernel::failAllocSizes({3 * 3 * 6}); },
         RESULT_NO_MEMORY},
        {"every allocation", runLength.file, [] { testkernel::failAllocsFrom(1); }, RESULT_NO_MEMORY},
        {"module's line buffer", runLength.file, [] { testkernel::failAllocSizes({(3 + 4) * 3}); }, RESULT_NO_MEMORY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testkernel::clearFaults();
        if (c.file.empty()) {
            testkernel::addFile(kFile, {});
        } else {
            testkernel::addFile(kFile, c.file);
        }
        // An empty file in the table means a missing one: the load is given a name that was never
        // added, while kFile exists but is empty.
        const char *name = c.file.empty() ? "mem:none.tga" : kFile;
        if (c.fault != nullptr) c.fault();
        Gathered gathered;
        EXPECT_EQ(tgaKitLoad(&module, name, nullptr, gatherRow, &gathered, nullptr), c.result);
        // Cleared before the checks as well as before the next case, so that a fault still waiting
        // to strike does not reach the code that follows.
        testkernel::clearFaults();
        EXPECT_EQ(testkernel::openHandles(), 0);
        EXPECT_LE(testkernel::liveBlocks(), baselineBlocks + 1);
    }
}

// A format that does not fit the class is refused from the header, so the answer does not depend
// on how much of the pixels exists. The cut files make this visible, as a load would end in
// RESULT_READ_FAILED: the gray file keeps 8 of the 9 bytes of its first row, the bottom-up one a
// single pixel byte, 54 - 36 + 1 = 19 bytes in all. Formats 6 and -1 lie just outside the known
// numbers.
TEST_F(KitTest, FormatTheFileCannotHaveIsRefusedBeforeAnyLoad) {
    TgaModule module = linkedModule();
    Picture gray = makePicture(3, 8, 9, 5, 0x20, 13);
    Picture bottomUp = makePicture(2, 24, 4, 3, 0x00, 14);
    Picture runLength = makePicture(10, 32, 4, 3, 0x08, 15);
    struct Case {
        const char *name;
        Bytes file;
        int32_t format;
    };
    // Whole files and files cut in their first row: the answer is the same.
    const std::vector<Case> cases = {
        {"indices of a whole gray file", gray.file, TGAKIT_FORMAT_INDEX},
        {"indices of a gray file cut in its first row", Bytes(gray.file.begin(), gray.file.begin() + 18 + 8),
         TGAKIT_FORMAT_INDEX},
        {"indices of a bottom-up file cut in its first row",
         Bytes(bottomUp.file.begin(), bottomUp.file.end() - 4 * 3 * 3 + 1), TGAKIT_FORMAT_INDEX},
        {"indices of a run-length file cut short", Bytes(runLength.file.begin(), runLength.file.begin() + 20),
         TGAKIT_FORMAT_INDEX},
        {"format 6", gray.file, 6},
        {"format -1 of a file cut in its first row", Bytes(gray.file.begin(), gray.file.begin() + 18 + 8), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testkernel::addFile(kFile, c.file);
        // The count of opens starts at 0 from here, so the 1 expected below is the header read and
        // a second open would be the module's.
        testkernel::clearLog();
        TgaKitLoadOptions options = {};
        options.format = c.format;
        Gathered gathered;
        TgaKitLoadResult result;
        EXPECT_EQ(tgaKitLoad(&module, kFile, &options, gatherRow, &gathered, &result), RESULT_BAD_FORMAT);
        EXPECT_EQ(result.rowsDelivered, 0);
        EXPECT_EQ(testkernel::count(Op::Open), 1) << "the module was asked to load";
        EXPECT_EQ(testkernel::openHandles(), 0);
        // Held to the baseline without the extra block, because the module is not run and leaves
        // no reader record.
        EXPECT_LE(testkernel::liveBlocks(), baselineBlocks);
    }
}

// For a 32-bit map the alpha is in the entries and not in the pixels. The load needs it before the
// first row can be converted, so a map that cannot be read completely has to fail the load and not
// deliver rows that look opaque.
TEST_F(KitTest, ColourMapAlphaThatCannotBeReadFailsTheLoad) {
    TgaModule module = linkedModule();
    // Top-down, a 32-bit map of two entries whose alpha is 0 and 128.
    Bytes file = tgaFile(mapped(2, 1, 32, 2, 0x28), {}, {10, 20, 30, 0, 40, 50, 60, 128}, {0, 1});
    struct Case {
        const char *name;
        int32_t rule;
        bool mapCut;  // the header read's read of the map delivers 3 of its 8 bytes
        int32_t result;
        // One open belongs to the header read and one to each module load: keep makes 2, auto
        // makes 3 with its scan. Where the map is cut short the 1 shows that the failure came with
        // the header read.
        int opens;  // of the file, within the load
    };
    const std::vector<Case> cases = {
        {"keep", TGAKIT_ALPHA_KEEP, false, TGAKIT_OK, 2},
        {"auto: the scan, then the load", TGAKIT_ALPHA_AUTO, false, TGAKIT_OK, 3},
        // Refused before any module load.
        {"keep, the map cut short", TGAKIT_ALPHA_KEEP, true, RESULT_READ_FAILED, 1},
        {"auto, the map cut short", TGAKIT_ALPHA_AUTO, true, RESULT_READ_FAILED, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testkernel::clearFaults();
        testkernel::addFile(kFile, file);
        // Fault numbers count from the reset, as the log does until it is cleared.
        int opensBefore = testkernel::count(Op::Open);
        // The header read's reads: the header, then the map.
        if (c.mapCut) testkernel::shortenRead(testkernel::count(Op::Read) + 2, 3);
        TgaKitLoadOptions options = {};
        options.format = TGAKIT_FORMAT_RGBA;
        options.alphaRule = c.rule;
        Gathered gathered;
        TgaKitLoadResult result;
        EXPECT_EQ(tgaKitLoad(&module, kFile, &options, gatherRow, &gathered, &result), c.result);
        if (c.result == TGAKIT_OK) {
            EXPECT_EQ(gathered.rgba, (Bytes{30, 20, 10, 0, 60, 50, 40, 128}));
        } else {
            EXPECT_EQ(result.rowsDelivered, 0) << "rows without the map's alpha";
        }
        // The map's alpha comes with the header: the file is never opened again for it.
        EXPECT_EQ(testkernel::count(Op::Open) - opensBefore, c.opens);
        EXPECT_EQ(testkernel::openHandles(), 0);
        EXPECT_LE(testkernel::liveBlocks(), baselineBlocks + 1);
    }
    testkernel::clearFaults();
}

// Memory must follow the rows that arrive and not the header's claim. Two rows of 1000 pixels are
// 6,000 bytes, while the header announces 1000 x 60000 x 3 = 180,000,000. A buffer sized from the
// header at the start would break the limit of 2 MiB, and so would one for the converted picture.
TEST_F(KitTest, HeaderClaimingMoreRowsThanTheFileHoldsCostsOnlyWhatItHolds) {
    TgaModule module = linkedModule();
    // Bottom-up, 1000 x 60000 pixels claimed (180 MB of stored rows), the
    // pixels of two rows given: run-length and uncompressed.
    for (uint8_t type : {10, 2}) {
        SCOPED_TRACE(type == 10 ? "run-length" : "uncompressed");
        Bytes rows = noise(2 * 1000 * 3, 12);
        testkernel::addFile(kFile,
                            tgaFile(fields(type, 1000, 60000, 24), {}, {}, type == 10 ? rleEncode(rows, 3) : rows));
        Gathered gathered;
        EXPECT_EQ(tgaKitLoad(&module, kFile, nullptr, gatherRow, &gathered, nullptr), RESULT_READ_FAILED);
        EXPECT_LT(testkernel::peakBytes(), uint64_t(2) << 20);
        EXPECT_EQ(testkernel::openHandles(), 0);
        EXPECT_LE(testkernel::liveBlocks(), baselineBlocks + 1);
    }
}

// The sink's own value has to come out of the load unchanged, whichever way the rows travelled:
// straight from the module, out of a band or out of the kept rows. Rows 0 and 1 are taken and row
// 2 is refused, and a refused row does not count as delivered, hence 2.
TEST_F(KitTest, SinkStopsTheLoadWithItsValue) {
    TgaModule module = linkedModule();
    for (uint8_t type : {2, 10}) {
        for (uint8_t origin : {0x00, 0x20}) {
            Picture picture = makePicture(type, 24, 3, 6, origin, 11);
            testkernel::addFile(kFile, picture.file);
            Gathered gathered;
            gathered.stopAtRow = 2;
            gathered.stopWith = -42;
            TgaKitLoadResult result;
            EXPECT_EQ(tgaKitLoad(&module, kFile, nullptr, gatherRow, &gathered, &result), -42);
            EXPECT_EQ(result.rowsDelivered, 2);
            EXPECT_EQ(testkernel::openHandles(), 0);
            EXPECT_LE(testkernel::liveBlocks(), baselineBlocks + 1);
        }
    }
}

// -- one describe and one load ------------------------------------------------

// A whole load's picture buffer: rows of stride bytes (a row's bytes and
// padding that must stay as it was), filled with 0xEE so that a row never
// written shows.
struct PictureTarget {
    Bytes pixels;
    size_t stride = 0;
    // Three bytes between rows give a stride that is not a multiple of the pixel size, so code
    // that steps by the row's length instead of the stride writes into the padding or puts the
    // rows in the wrong places.
    size_t padding = 3;
    int asked = 0;
    bool refuse = false;       // hand back null
    // Rows at such a stride would overlap by a byte, so the load has to refuse it;
    // WholeLoadFailuresComeBackAndReleaseEverything expects RESULT_FAIL.
    bool shortStride = false;  // a stride one byte below a row's
    int32_t format = -1;       // the format the kit settled, when asked
};

// The kit's request for the host's buffer. The format is settled by then, which is what makes the
// row size known: five RGBA pixels are 20 bytes and the stride becomes 23. Returning null is the
// host's way of saying it has no memory. The pointer leads into the vector, so pixels must not be
// resized until the load is over.
uint8_t *pictureRows(void *context, const TgaKitLoadResult *result, size_t *stride) {
    PictureTarget *target = static_cast<PictureTarget *>(context);
    ++target->asked;
    target->format = result->converter.format;
    if (target->refuse) return nullptr;
    size_t rowBytes = size_t(result->converter.width) * size_t(tgaKitFormatBytes(result->converter.format));
    target->stride = target->shortStride ? rowBytes - 1 : rowBytes + target->padding;
    // The one byte more is a guard that the tests read back as pixels.back(). It also keeps data()
    // from being null for a picture of no rows, which the kit would take as a refusal.
    target->pixels.assign(target->stride * size_t(result->view.height) + 1, 0xEE);
    *stride = target->stride;
    return target->pixels.data();
}

// The picture's rows without the padding; the padding is checked to be untouched.
Bytes unpadded(const PictureTarget &target, size_t rowBytes, int32_t height) {
    // Rows are picked by the stride the target gave the kit, so this may be called only after the
    // kit asked for the buffer. Some callers ignore the rows it returns and want only the padding
    // checked.
    Bytes rows;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t *row = target.pixels.data() + size_t(y) * target.stride;
        rows.insert(rows.end(), row, row + rowBytes);
        for (size_t i = rowBytes; i < target.stride; ++i) EXPECT_EQ(row[i], 0xEE) << "padding of row " << y;
    }
    return rows;
}

// A whole load needs no bands and no kept rows: each stored row can be written straight to its
// place in the host's buffer, whatever the origin. Hence one module load for the bottom-up files
// too, and a picture asked for exactly once.
TEST_F(KitTest, WholeLoadPlacesEveryRowUprightInOneModuleLoad) {
    TgaModule module = linkedModule();
    struct Kind {
        uint8_t type, depth, attributeBits;
    };
    const Kind kinds[] = {{2, 24, 0},  {2, 32, 8}, {10, 32, 8}, {10, 24, 0}, {2, 16, 1},
                          {10, 15, 0}, {3, 8, 0},  {11, 8, 0},  {1, 8, 0},   {9, 8, 0}};
    for (const Kind &kind : kinds) {
        for (uint8_t origin : {0x00, 0x10, 0x20, 0x30}) {
            for (bool viewGiven : {false, true}) {
                SCOPED_TRACE("type " + std::to_string(kind.type) + ", depth " + std::to_string(kind.depth) +
                             ", origin " + std::to_string(origin) + (viewGiven ? ", view given" : ""));
                Picture picture = makePicture(kind.type, kind.depth, 5, 7, uint8_t(origin | kind.attributeBits),
                                              kind.type * 17u + origin);
                testkernel::addFile(kFile, picture.file);
                TgaHeaderView view;
                if (viewGiven) {
                    ASSERT_EQ(tgaKitReadHeaderOfFile(kFile, &view), TGAKIT_OK);
                }
                int opensBefore = testkernel::count(Op::Open);
                TgaKitLoadOptions options = {};
                options.format = TGAKIT_FORMAT_RGBA;
                // Keep avoids the auto rule's scan, which is a load of its own and would add an
                // open to the count below for the kinds with attribute bits.
                options.alphaRule = TGAKIT_ALPHA_KEEP;
                options.bandHeight = 2;  // not used: no bands
                PictureTarget target;
                TgaKitLoadResult result;
                ASSERT_EQ(tgaKitLoadPicture(&module, kFile, viewGiven ? &view : nullptr, &options, pictureRows, &target,
                                            &result),
                          TGAKIT_OK);
                EXPECT_EQ(target.asked, 1);
                EXPECT_EQ(result.rowsDelivered, 7);
                EXPECT_EQ(unpadded(target, 5 * 4, 7), picture.reference);
                EXPECT_EQ(target.pixels.back(), 0xEE) << "written past the picture";
                // The module opens the file once; the kit once more for the view it was not given.
                EXPECT_EQ(testkernel::count(Op::Open) - opensBefore, viewGiven ? 1 : 2);
                EXPECT_EQ(testkernel::openHandles(), 0);
                EXPECT_LE(testkernel::liveBlocks(), baselineBlocks + 1);
            }
        }
    }
}

// A watched whole load: each row told, checked to be in place when told.
struct WatchedTarget : PictureTarget {
    const Bytes *reference = nullptr;
    size_t rowBytes = 0;
    std::vector<int32_t> told;
    // With -1 the comparison in rowPlaced cannot match, because the number of rows told is at
    // least 1 there.
    int32_t stopAt = -1;  // answer 77 when this many rows were told
};

int32_t rowPlaced(void *context, int32_t pictureRow) {
    // The context reaches both callbacks as a void pointer, and pictureRows reads it as a
    // PictureTarget. The caller therefore passes the base pointer, and the way back here goes
    // through the base too; casting the void pointer straight to WatchedTarget would rely on both
    // lying at the same address.
    WatchedTarget *watch = static_cast<WatchedTarget *>(static_cast<PictureTarget *>(context));
    watch->told.push_back(pictureRow);
    const uint8_t *row = watch->pixels.data() + size_t(pictureRow) * watch->stride;
    const uint8_t *expected = watch->reference->data() + size_t(pictureRow) * watch->rowBytes;
    // Compares the row in the host's buffer at the moment it is told. A watcher may show the row
    // at once, so being told ahead of the write would be an error even if the finished picture is
    // right.
    EXPECT_TRUE(std::equal(row, row + watch->rowBytes, expected))
        << "row " << pictureRow << " told before it was placed";
    // A row is told after it was placed, so the one that is answered with 77 still counts:
    // stopping at 3 gives three rows told and three delivered.
    return int32_t(watch->told.size()) == watch->stopAt ? 77 : 1;
}

// Rows are told in the order the file holds them, not from the top, since a whole load places them
// as they come. The stops cover the first row, one in the middle and the last; a stop at the
// seventh must still return 77 and not success.
TEST_F(KitTest, WatchedWholeLoadTellsEachRowOnceItIsInPlaceInTheFilesOrder) {
    TgaModule module = linkedModule();
    struct Kind {
        uint8_t type, depth, attributeBits;
        int32_t rule;
    };
    // The 32-bit run-length rows under the auto rule take the alpha scan's load first.
    const Kind kinds[] = {{2, 24, 0, TGAKIT_ALPHA_KEEP},
                          {10, 24, 0, TGAKIT_ALPHA_KEEP},
                          {10, 32, 8, TGAKIT_ALPHA_AUTO},
                          {11, 8, 0, TGAKIT_ALPHA_KEEP},
                          {9, 8, 0, TGAKIT_ALPHA_KEEP}};
    for (const Kind &kind : kinds) {
        for (uint8_t origin : {0x00, 0x10, 0x20, 0x30}) {
            for (int32_t stopAt : {-1, 1, 3, 7}) {
                SCOPED_TRACE("type " + std::to_string(kind.type) + ", depth " + std::to_string(kind.depth) +
                             ", origin " + std::to_string(origin) + ", stop at " + std::to_string(stopAt));
                Picture picture = makePicture(kind.type, kind.depth, 5, 7, uint8_t(origin | kind.attributeBits),
                                              kind.type * 31u + origin);
                testkernel::addFile(kFile, picture.file);
                TgaKitLoadOptions options = {};
                options.format = TGAKIT_FORMAT_RGBA;
                options.alphaRule = kind.rule;
                WatchedTarget watch;
                watch.reference = &picture.reference;
                watch.rowBytes = 5 * 4;
                watch.stopAt = stopAt;
                TgaKitLoadResult result;
                int32_t answer = tgaKitLoadPictureWatched(&module, kFile, nullptr, &options, pictureRows, rowPlaced,
                                                          static_cast<PictureTarget *>(&watch), &result);
                int32_t rows = stopAt < 0 ? 7 : stopAt;
                EXPECT_EQ(answer, stopAt < 0 ? TGAKIT_OK : 77);
                EXPECT_EQ(result.rowsDelivered, rows);
                // Bottom-up files place their bottom row first.
                std::vector<int32_t> order;
                // A bottom-up file of seven rows tells 6, 5, 4 and so on down to 0; with bit 0x20
                // set it is 0 to 6.
                for (int32_t i = 0; i < rows; ++i) order.push_back((origin & 0x20) != 0 ? i : 6 - i);
                EXPECT_EQ(watch.told, order);
                EXPECT_EQ(testkernel::openHandles(), 0);
                EXPECT_LE(testkernel::liveBlocks(), baselineBlocks + 1);
            }
        }
    }
    // Without a watcher it is the plain whole load.
    Picture picture = makePicture(10, 24, 5, 7, 0, 9);
    testkernel::addFile(kFile, picture.file);
    TgaKitLoadOptions options = {};
    options.format = TGAKIT_FORMAT_RGBA;
    PictureTarget target;
    ASSERT_EQ(tgaKitLoadPictureWatched(&module, kFile, nullptr, &options, pictureRows, nullptr, &target, nullptr),
              TGAKIT_OK);
    EXPECT_EQ(unpadded(target, 5 * 4, 7), picture.reference);
}

// Rows in the file's order, each placed by its picture row into a picture.
struct StoredOrder {
    Bytes rgba;
    std::vector<int32_t> rows;
    // Counted after the row has been copied, so the row that is answered with 55 is in rgba and in
    // rows.
    int32_t stopAfter = -1;  // answer 55 once this many rows came
};

int32_t placeStoredRow(void *context, const TgaRowConverter *converter, int32_t pictureRow, const uint8_t *pixels) {
    StoredOrder *order = static_cast<StoredOrder *>(context);
    size_t rowBytes = size_t(converter->width) * 4;
    // A row number outside the picture is answered before the copy, which would otherwise write
    // outside the buffer. As with gatherRow, -100 tells it apart from the kit's own results.
    if (pictureRow < 0 || (size_t(pictureRow) + 1) * rowBytes > order->rgba.size()) return -100;
    memcpy(order->rgba.data() + size_t(pictureRow) * rowBytes, pixels, rowBytes);
    order->rows.push_back(pictureRow);
    return int32_t(order->rows.size()) == order->stopAfter ? 55 : 1;
}

// The third way to get rows: no order is imposed and the sink is told where each one belongs. That
// saves the kit the kept rows and the bands of a top-first load, at the price that the sink has to
// place the rows itself.
TEST_F(KitTest, LoadInStoredOrderHandsRowsAsTheFileHoldsThemWithTheirPlaces) {
    TgaModule module = linkedModule();
    struct Kind {
        uint8_t type, depth, attributeBits;
    };
    const Kind kinds[] = {{10, 24, 0}, {10, 32, 8}, {2, 24, 0}, {11, 8, 0}, {9, 8, 0}, {10, 16, 1}};
    for (const Kind &kind : kinds) {
        for (uint8_t origin : {0x00, 0x10, 0x20, 0x30}) {
            for (int32_t stopAfter : {-1, 2}) {
                SCOPED_TRACE("type " + std::to_string(kind.type) + ", depth " + std::to_string(kind.depth) +
                             ", origin " + std::to_string(origin) + ", stop after " + std::to_string(stopAfter));
                Picture picture = makePicture(kind.type, kind.depth, 6, 5, uint8_t(origin | kind.attributeBits),
                                              kind.type * 13u + origin);
                testkernel::addFile(kFile, picture.file);
                TgaKitLoadOptions options = {};
                options.format = TGAKIT_FORMAT_RGBA;
                options.alphaRule = TGAKIT_ALPHA_KEEP;
                StoredOrder order;
                // Starts as 0xEE, so a row that never came shows in the comparison with the
                // reference.
                order.rgba.assign(picture.reference.size(), 0xEE);
                order.stopAfter = stopAfter;
                TgaKitLoadResult result;
                int opensBefore = testkernel::count(Op::Open);
                int32_t answer =
                    tgaKitLoadInStoredOrder(&module, kFile, nullptr, &options, placeStoredRow, &order, &result);
                int32_t rows = stopAfter < 0 ? 5 : stopAfter;
                EXPECT_EQ(answer, stopAfter < 0 ? TGAKIT_OK : 55);
                // The row at which the sink stops is not counted, as in the top-first load:
                // stopping after 2 gives two rows in the sink but one delivered. The watched whole
                // load differs, as there the row is placed before the answer.
                EXPECT_EQ(result.rowsDelivered, stopAfter < 0 ? 5 : stopAfter - 1);
                std::vector<int32_t> expected;
                for (int32_t i = 0; i < rows; ++i) expected.push_back((origin & 0x20) != 0 ? i : 4 - i);
                EXPECT_EQ(order.rows, expected);
                if (stopAfter < 0) {
                    EXPECT_EQ(order.rgba, picture.reference);
                }
                // One module load, whatever the origin: no kept rows, no bands.
                EXPECT_EQ(testkernel::count(Op::Open) - opensBefore, 2);
                EXPECT_EQ(testkernel::openHandles(), 0);
                EXPECT_LE(testkernel::liveBlocks(), baselineBlocks + 1);
            }
        }
    }
    // The auto rule on a bottom-up run-length file whose every alpha is 0:
    // the scan's load first, then the rows written opaque.
    Bytes zeroAlpha = rleEncode({1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 1, 1, 1, 0}, 4);
    // Two rows of two pixels, stored bottom first: 1 2 3 and 4 5 6 make picture row 1, 7 8 9 and 1
    // 1 1 row 0. The rows therefore arrive as 1, 0, and the picture begins with 9 8 7. The alpha
    // is written as 255 because the scan found nothing above 0.
    testkernel::addFile(kFile, tgaFile(fields(10, 2, 2, 32, 8), {}, {}, zeroAlpha));
    TgaKitLoadOptions options = {};
    options.format = TGAKIT_FORMAT_RGBA;
    StoredOrder order;
    order.rgba.assign(16, 0xEE);
    TgaKitLoadResult result;
    ASSERT_EQ(tgaKitLoadInStoredOrder(&module, kFile, nullptr, &options, placeStoredRow, &order, &result), TGAKIT_OK);
    EXPECT_EQ(result.alphaAllZero, 1);
    EXPECT_EQ(order.rgba, (Bytes{9, 8, 7, 255, 1, 1, 1, 255, 3, 2, 1, 255, 6, 5, 4, 255}));
    EXPECT_EQ(order.rows, (std::vector<int32_t>{1, 0}));
}

// Opens are the measure of work here: one for each time the module runs. The table shows what adds
// a run: a further band, and the auto rule's scan where the pixels or the map could hold alpha. A
// bottom-up run-length file is the exception, since its rows are kept before delivery and can be
// scanned as they come.
TEST_F(KitTest, EachFileIsOpenedOnceForItsViewAndOnceForEachModuleLoad) {
    TgaModule module = linkedModule();
    Bytes zeroAlpha = rleEncode({1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 1, 1, 1, 0}, 4);
    struct Case {
        const char *name;
        Bytes file;
        int32_t rule, bandHeight;
        // For example 6 rows in bands of 4 take (6 + 3) / 4 = 2 loads, while band height 0 lets
        // the kit take these six rows in one.
        int opens;  // with the view given
        int32_t alphaAllZero;
    };
    const std::vector<Case> cases = {
        {"top-down 24", makePicture(2, 24, 4, 6, 0x20, 1).file, TGAKIT_ALPHA_AUTO, 0, 1, 0},
        {"bottom-up 24, one band", makePicture(2, 24, 4, 6, 0x00, 2).file, TGAKIT_ALPHA_AUTO, 0, 1, 0},
        {"bottom-up 24, bands of 4", makePicture(2, 24, 4, 6, 0x00, 2).file, TGAKIT_ALPHA_AUTO, 4, 2, 0},
        {"bottom-up 32: the scan, then one band", makePicture(2, 32, 4, 6, 0x08, 3).file, TGAKIT_ALPHA_AUTO, 0, 2, 0},
        {"bottom-up 32 kept: no scan", makePicture(2, 32, 4, 6, 0x08, 3).file, TGAKIT_ALPHA_KEEP, 0, 1, 0},
        {"top-down run-length 32: the scan, then the load", makePicture(10, 32, 4, 6, 0x28, 4).file, TGAKIT_ALPHA_AUTO,
         0, 2, 0},
        {"bottom-up run-length 32: the scan shares the load", makePicture(10, 32, 4, 6, 0x08, 4).file,
         TGAKIT_ALPHA_AUTO, 0, 1, 0},
        {"bottom-up run-length 32, every alpha 0", tgaFile(fields(10, 2, 2, 32, 0x08), {}, {}, zeroAlpha),
         TGAKIT_ALPHA_AUTO, 0, 1, 1},
        {"colour-mapped, a 32-bit map",
         tgaFile(mapped(2, 1, 32, 2, 0x28), {}, {10, 20, 30, 0, 40, 50, 60, 128}, {0, 1}), TGAKIT_ALPHA_KEEP, 0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testkernel::addFile(kFile, c.file);
        TgaHeaderView view;
        ASSERT_EQ(tgaKitReadHeaderOfFile(kFile, &view), TGAKIT_OK);
        int opensBefore = testkernel::count(Op::Open);
        TgaKitLoadOptions options = {};
        options.alphaRule = c.rule;
        options.bandHeight = c.bandHeight;
        Gathered gathered;
        TgaKitLoadResult result;
        ASSERT_EQ(tgaKitLoadWithView(
                      &module, kFile, &view, &options,
                      [](void *, const TgaRowConverter *, int32_t, const uint8_t *) { return int32_t(1); }, &gathered,
                      &result),
                  TGAKIT_OK);
        EXPECT_EQ(testkernel::count(Op::Open) - opensBefore, c.opens);
        EXPECT_EQ(result.alphaAllZero, c.alphaAllZero);
        EXPECT_EQ(result.rowsDelivered, view.height);
        // Without the view, the kit opens the file once more for it.
        opensBefore = testkernel::count(Op::Open);
        ASSERT_EQ(tgaKitLoad(
                      &module, kFile, &options,
                      [](void *, const TgaRowConverter *, int32_t, const uint8_t *) { return int32_t(1); }, &gathered,
                      &result),
                  TGAKIT_OK);
        // The same load without a view costs one open more, for the header, and nothing else
        // changes.
        EXPECT_EQ(testkernel::count(Op::Open) - opensBefore, c.opens + 1);
        EXPECT_EQ(testkernel::openHandles(), 0);
    }
}

// Every module load reads its file gathered (the test kernel records the
// opening thread's setting), and the host's own setting comes back after
// loads that succeed, fail or are stopped by the sink.
TEST_F(KitTest, EveryModuleLoadGathersItsReadsAndTheHostsSettingComesBack) {
    TgaModule module = linkedModule();
    Bytes cutShort = makePicture(10, 24, 4, 6, 0x20, 5).file;
    // Leaves the 18-byte header and 12 bytes of packets, too little for the 4 x 6 pixels, so the
    // load fails after the module has begun to read.
    cutShort.resize(30);
    struct Case {
        const char *name;
        Bytes file;
        int32_t bandHeight;
        bool whole;
        void (*fault)();
        // What the sink answers to each row. The stopped case answers 0, which ends the load and
        // is also its result.
        int32_t sinkAnswer;
        int32_t result;
    };
    const std::vector<Case> cases = {
        {"top-down run-length 32: the scan, then the load", makePicture(10, 32, 4, 6, 0x28, 4).file, 0, false, nullptr,
         1, TGAKIT_OK},
        {"bottom-up 24 in bands of 2", makePicture(2, 24, 4, 6, 0x00, 2).file, 2, false, nullptr, 1, TGAKIT_OK},
        {"bottom-up run-length 24, whole", makePicture(10, 24, 4, 6, 0x00, 5).file, 0, true, nullptr, 1, TGAKIT_OK},
        {"stopped by the sink", makePicture(10, 24, 4, 6, 0x20, 5).file, 0, false, nullptr, 0, 0},
        {"the module's open fails", makePicture(2, 24, 4, 6, 0x20, 1).file, 0, false,
         [] { testkernel::failOpen(testkernel::count(Op::Open) + 1); }, 1, RESULT_OPEN_FAILED},
        {"a run-length file cut short, whole", cutShort, 0, true, nullptr, 1, RESULT_READ_FAILED},
    };
    // The sink below must be a plain function pointer, and a lambda converts to one only without
    // captures. A static can be read without being captured, so the answer reaches the sink this
    // way.
    static int32_t sinkAnswer;
    for (int32_t setting : {0, 1}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (setting ? ", the host gathering" : ""));
            testkernel::clearFaults();
            testkernel::addFile(kFile, c.file);
            TgaHeaderView view;
            ASSERT_EQ(tgaKitReadHeaderOfFile(kFile, &view), TGAKIT_OK);
            // Noted after the header read, whose open is the kit's own and does not belong to the
            // module loads checked below.
            size_t opensBefore = testkernel::calls(Op::Open).size();
            if (c.fault != nullptr) c.fault();
            // Set after the view was read and before the load, with both values in turn: a kit
            // that simply reset the setting to 0 at the end would pass with 0 and be caught with
            // 1.
            kernelGatherReads(setting);
            TgaKitLoadOptions options = {};
            options.bandHeight = c.bandHeight;
            TgaKitLoadResult result;
            int32_t code;
            if (c.whole) {
                PictureTarget target;
                code = tgaKitLoadPicture(&module, kFile, &view, &options, pictureRows, &target, &result);
            } else {
                sinkAnswer = c.sinkAnswer;
                code = tgaKitLoadWithView(
                    &module, kFile, &view, &options,
                    [](void *, const TgaRowConverter *, int32_t, const uint8_t *) { return sinkAnswer; }, nullptr,
                    &result);
            }
            EXPECT_EQ(code, c.result);
            // Setting returns the value that was in force, so this one call checks what the load
            // left behind and resets it for the next case.
            EXPECT_EQ(kernelGatherReads(0), setting);
            testkernel::clearFaults();
            std::vector<testkernel::Call> opens = testkernel::calls(Op::Open);
            // Without at least one new open the loop below would have nothing to check and pass.
            // The open that is made to fail is recorded too, so this holds for that case.
            ASSERT_GT(opens.size(), opensBefore);
            for (size_t open = opensBefore; open < opens.size(); ++open)
                EXPECT_EQ(opens[open].c, 2);  // reads gathered, writes not
            EXPECT_EQ(testkernel::openHandles(), 0);
        }
    }
}

TEST_F(KitTest, SharedScanOfABottomUpRunLengthFileGivesTheScansAnswer) {
    // The scan over the kept rows against the scan load of the same pixels
    // stored top-down: one alpha value above 0 in the picture's top, middle
    // or bottom row, or none.
    TgaModule module = linkedModule();
    for (int visibleRow : {-1, 0, 2, 4}) {
        SCOPED_TRACE("visible alpha in row " + std::to_string(visibleRow));
        // Three pixels by five rows of four bytes. The colours are filled from their position,
        // while the alpha bytes, at index 3 of each pixel, stay 0.
        Bytes topDown(3 * 5 * 4, 0);
        for (size_t i = 0; i < topDown.size(); ++i) topDown[i] = i % 4 == 3 ? 0 : uint8_t(i * 7 + 1);
        // The alpha of the second pixel in the chosen row: 12 bytes a row, 4 to skip the first
        // pixel, 3 to reach the alpha. For row 2 that is byte 31. The first pixel's alpha stays 0,
        // which the last check of the loop depends on.
        if (visibleRow >= 0) topDown[size_t(visibleRow) * 3 * 4 + 4 + 3] = 9;
        Bytes bottomUp;
        // The rows in reverse order and the pixels within them unchanged, so both files show the
        // same picture and differ in their packets and origin only.
        for (int y = 4; y >= 0; --y)
            bottomUp.insert(bottomUp.end(), topDown.begin() + y * 12, topDown.begin() + y * 12 + 12);
        Bytes pictures[2];
        int32_t allZero[2] = {-1, -1};
        for (int i = 0; i < 2; ++i) {
            testkernel::addFile(kFile, tgaFile(fields(10, 3, 5, 32, i == 0 ? 0x28 : 0x08), {}, {},
                                               rleEncode(i == 0 ? topDown : bottomUp, 4)));
            TgaKitLoadOptions options = {};
            options.format = TGAKIT_FORMAT_RGBA;
            TgaKitLoadResult result;
            Gathered gathered;
            ASSERT_EQ(tgaKitLoad(&module, kFile, &options, gatherRow, &gathered, &result), TGAKIT_OK);
            allZero[i] = result.alphaAllZero;
            pictures[i] = gathered.rgba;
        }
        EXPECT_EQ(allZero[0], visibleRow < 0 ? 1 : 0);
        // The top-down file takes a scan load of its own, the bottom-up one is scanned while its
        // rows are kept. The two must agree wherever the visible value lies, even in the last row
        // looked at.
        EXPECT_EQ(allZero[1], allZero[0]);
        EXPECT_EQ(pictures[1], pictures[0]);
        // The first pixel tells the two outcomes apart: made opaque it reads 255, with the file's
        // alpha kept it reads its stored 0.
        EXPECT_EQ(pictures[0][3], visibleRow < 0 ? 255 : 0);
    }
}

// Wherever a whole load fails, no row may be counted, no handle may stay open and no block may be
// left. The view is read before the fault is armed, so the numbered faults and allocation failures
// strike inside the load and not in the header read.
TEST_F(KitTest, WholeLoadFailuresComeBackAndReleaseEverything) {
    TgaModule module = linkedModule();
    Picture bottomUp = makePicture(2, 24, 3, 6, 0x00, 21);
    Picture runLength = makePicture(10, 32, 3, 6, 0x08, 22);
    struct Case {
        const char *name;
        Bytes file;
        void (*fault)();
        bool refuse, shortStride;
        int32_t result;
        int32_t rowsPlaced;
    };
    // The run-length file has four bytes a pixel here, so the module's line buffer is (3 + 4) x 4
    // = 28 bytes. The cut file ends after 18 + 2 x 9 = 36 of its 72 bytes. As an uncompressed
    // file's length follows from its header, the shortage is known before the host is asked for
    // memory.
    const std::vector<Case> cases = {
        {"the host has no buffer", bottomUp.file, nullptr, true, false, RESULT_NO_MEMORY, 0},
        {"a stride below a row", bottomUp.file, nullptr, false, true, RESULT_FAIL, 0},
        // The kit's converted row (3 x 4 bytes) and the module's line buffer
        // of a run-length file ((3 + 4) x 4).
        {"the kit's row buffer", bottomUp.file, [] { testkernel::failAllocSizes({3 * 4}); }, false, false,
         RESULT_NO_MEMORY, 0},
        {"the module's line buffer", runLength.file, [] { testkernel::failAllocSizes({(3 + 4) * 4}); }, false, false,
         RESULT_NO_MEMORY, 0},
        {"every allocation", runLength.file, [] { testkernel::failAllocsFrom(1); }, false, false, RESULT_NO_MEMORY, 0},
        {"the module's open", bottomUp.file, [] { testkernel::failOpen(testkernel::count(Op::Open) + 1); }, false,
         false, RESULT_OPEN_FAILED, 0},
        // Two of the six stored rows are there: no picture is asked for.
        {"a bottom-up file cut after two rows", Bytes(bottomUp.file.begin(), bottomUp.file.begin() + 18 + 2 * 9),
         nullptr, false, false, RESULT_READ_FAILED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testkernel::clearFaults();
        testkernel::addFile(kFile, c.file);
        TgaHeaderView view;
        ASSERT_EQ(tgaKitReadHeaderOfFile(kFile, &view), TGAKIT_OK);
        if (c.fault != nullptr) c.fault();
        PictureTarget target;
        target.refuse = c.refuse;
        target.shortStride = c.shortStride;
        TgaKitLoadOptions options = {};
        options.format = TGAKIT_FORMAT_RGBA;
        TgaKitLoadResult result;
        EXPECT_EQ(tgaKitLoadPicture(&module, kFile, &view, &options, pictureRows, &target, &result), c.result);
        testkernel::clearFaults();
        EXPECT_EQ(result.rowsDelivered, c.rowsPlaced);
        // In this failure the host must not be asked for a buffer. The other cases are left open
        // on this point, since some of them fail because of what the host answered.
        if (c.result == RESULT_READ_FAILED) {
            EXPECT_EQ(target.asked, 0);
        }
        EXPECT_EQ(testkernel::openHandles(), 0);
        EXPECT_LE(testkernel::liveBlocks(), baselineBlocks + 1);
    }
    PictureTarget target;
    // Missing arguments are told apart: without a function that supplies the buffer it is
    // RESULT_FAIL, without a file name RESULT_NO_FILE_NAME. In neither case is the host asked.
    EXPECT_EQ(tgaKitLoadPicture(&module, kFile, nullptr, nullptr, nullptr, &target, nullptr), RESULT_FAIL);
    EXPECT_EQ(tgaKitLoadPicture(&module, nullptr, nullptr, nullptr, pictureRows, &target, nullptr),
              RESULT_NO_FILE_NAME);
    EXPECT_EQ(target.asked, 0);
}

// -- whole loads on several threads ---------------------------------------------

// A whole load of kFile into RGBA under the auto rule.
struct WholeLoad {
    int32_t code;
    PictureTarget target;
    TgaKitLoadResult result;
};

// The result is returned by value along with the target, so that the loads of two settings can be
// compared side by side. The format is fixed to RGBA because the references are.
WholeLoad loadWhole(const TgaModule &module, const TgaHeaderView *view) {
    WholeLoad load;
    TgaKitLoadOptions options = {};
    options.format = TGAKIT_FORMAT_RGBA;
    load.code = tgaKitLoadPicture(&module, kFile, view, &options, pictureRows, &load.target, &load.result);
    return load;
}

// Pictures of 8 MiB and more: an uncompressed one goes in bands, one module
// load each (as many as the threads allowed, one for each 4 MiB), a
// run-length one hands its rows to threads that convert them. Either way
// every row lands where the one-thread load puts it, and the host is asked
// for the picture once, on its own thread.
TEST_F(KitTest, WholeLoadOnSeveralThreadsPlacesEveryRowAsOneThreadDoes) {
    TgaModule module = linkedModule();
    struct Kind {
        uint8_t type, depth, attributeBits;
    };
    const Kind kinds[] = {{2, 24, 0}, {2, 32, 8},  {3, 8, 0},   {1, 8, 0},
                          {2, 16, 1}, {10, 24, 0}, {10, 32, 8}, {9, 8, 0}};
    // 2048 x 2061 x 4 = 16,883,712 bytes hold four full pieces of 4 MiB, so eight threads still
    // make four bands. 2061 does not divide by 2 or 4, so the bands are uneven, and an error in
    // where a band starts would shift rows.
    const uint16_t width = 2048, height = 2061;  // 16.9 MB of RGBA: four bands at most
    for (const Kind &kind : kinds) {
        for (uint8_t origin : {0x00, 0x20, 0x30}) {
            Picture picture = makePicture(kind.type, kind.depth, width, height, uint8_t(origin | kind.attributeBits),
                                          kind.type * 13u + origin);
            testkernel::addFile(kFile, picture.file);
            TgaHeaderView view;
            ASSERT_EQ(tgaKitReadHeaderOfFile(kFile, &view), TGAKIT_OK);
            for (int32_t threads : {2, 8}) {  // two bands, four uneven ones
                SCOPED_TRACE("type " + std::to_string(kind.type) + ", depth " + std::to_string(kind.depth) +
                             ", origin " + std::to_string(origin) + ", threads " + std::to_string(threads));
                KitThreads setting(threads);
                size_t opensBefore = testkernel::calls(Op::Open).size();
                size_t readsBefore = testkernel::calls(Op::Read).size();
                WholeLoad load = loadWhole(module, &view);
                ASSERT_EQ(load.code, TGAKIT_OK);
                EXPECT_EQ(load.target.asked, 1);
                EXPECT_EQ(load.result.rowsDelivered, height);
                EXPECT_TRUE(unpadded(load.target, size_t(width) * 4, height) == picture.reference);
                EXPECT_EQ(load.target.pixels.back(), 0xEE) << "written past the picture";
                // Run-length rows cannot be found without decoding what comes before them, so such
                // a file stays one module load however many threads there are; the threads convert
                // its rows instead.
                int bands = view.runLength ? 1 : std::min(threads, 4);
                // The scan is one more open, and for these kinds the reads are not counted: its
                // share would blur the limit that is set for the bands.
                bool scans = kind.attributeBits != 0;  // the auto rule's short load first
                EXPECT_EQ(testkernel::calls(Op::Open).size() - opensBefore, size_t(bands + (scans ? 1 : 0)));
                if (!scans) {
                    // Each band reads its own rows, and at most a read
                    // buffer's fill past them.
                    std::vector<testkernel::Call> reads = testkernel::calls(Op::Read);
                    int64_t bytesRead = 0;
                    // Results of 0 or below moved no bytes and are left out, so a failed read does
                    // not lower the sum.
                    for (size_t i = readsBefore; i < reads.size(); ++i)
                        bytesRead += reads[i].result > 0 ? reads[i].result : 0;
                    // If each band read the file from its beginning, two bands would come to about
                    // one and a half times the file. The allowance of one buffer a band is far
                    // below that for these files of 4 MB and more, even though a band may read
                    // past its last row.
                    EXPECT_LE(bytesRead, int64_t(picture.file.size()) + bands * (65536 + 1024));
                }
                EXPECT_EQ(testkernel::openHandles(), 0);
                EXPECT_LE(testkernel::liveBlocks(), baselineBlocks + 1);
            }
        }
    }
}

// Threads that cannot start, allocations that fail one after the other and
// reads that fail part way: the load on several threads either comes out as
// the one-thread load does or fails with one result, and releases
// everything, whichever thread met the fault.
TEST_F(KitTest, WholeLoadOnSeveralThreadsSurvivesEveryFault) {
    TgaModule module = linkedModule();
    // 2048 x 1030 x 4 = 8,437,760 bytes, just above 8 MiB, so there are two bands even though
    // three threads are allowed.
    const uint16_t width = 2048, height = 1030;  // 8.4 MB of RGBA: two bands
    Picture uncompressed = makePicture(2, 24, width, height, 0x00, 91);
    Picture runLength = makePicture(10, 24, width, height, 0x20, 92);
    for (const Picture *picture : {&uncompressed, &runLength}) {
        bool bands = picture == &uncompressed;
        SCOPED_TRACE(bands ? "in bands" : "rows handed to converting threads");
        testkernel::addFile(kFile, picture->file);
        TgaHeaderView view;
        ASSERT_EQ(tgaKitReadHeaderOfFile(kFile, &view), TGAKIT_OK);
        KitThreads setting(3);  // a run-length file read ahead takes its converting thread from three on

        // Without threads the calling thread does it all.
        tgathreads::setThreadStartsAllowed(0);
        int opensBefore = testkernel::count(Op::Open);
        // Two opens for the uncompressed file although no thread could start: the division into
        // bands stays, and the calling thread loads them one after the other.
        WholeLoad alone = loadWhole(module, &view);
        tgathreads::setThreadStartsAllowed(-1);
        ASSERT_EQ(alone.code, TGAKIT_OK);
        EXPECT_TRUE(unpadded(alone.target, size_t(width) * 4, height) == picture->reference);
        EXPECT_EQ(testkernel::count(Op::Open) - opensBefore, bands ? 2 : 1);

        // The allocations of a load that goes well, each failed in turn.
        int before = testkernel::count(Op::Alloc);
        ASSERT_EQ(loadWhole(module, &view).code, TGAKIT_OK);
        // Taken from a load that goes well, this is the number of allocations to fail in turn.
        // More than two are required, so that the loop cannot pass by having next to nothing to
        // do.
        int allocations = testkernel::count(Op::Alloc) - before;
        ASSERT_GT(allocations, 2);
        for (int failed = 1; failed <= allocations; ++failed) {
            SCOPED_TRACE("allocation " + std::to_string(failed) + " of " + std::to_string(allocations));
            testkernel::failAlloc(testkernel::count(Op::Alloc) + failed);
            WholeLoad load = loadWhole(module, &view);
            testkernel::clearFaults();
            // Success is a permitted outcome, because the kit can do without some of its blocks,
            // for example by leaving work to the calling thread. The picture must then be
            // complete; a load that reports success with rows missing is what this guards against.
            if (load.code == TGAKIT_OK) {
                EXPECT_EQ(load.result.rowsDelivered, height);
                EXPECT_TRUE(unpadded(load.target, size_t(width) * 4, height) == picture->reference);
            } else {
                EXPECT_EQ(load.code, RESULT_NO_MEMORY);
            }
            EXPECT_EQ(testkernel::openHandles(), 0);
            EXPECT_LE(testkernel::liveBlocks(), baselineBlocks + 1);
        }

        // A read that moves nothing, early, midway and late in the load.
        int reads = int(picture->file.size() / 65536);
        for (int failedRead : {4, reads / 2, reads - 2}) {
            SCOPED_TRACE("read " + std::to_string(failedRead));
            // A read that delivers nothing looks like the end of the file to its reader, hence
            // RESULT_READ_FAILED and not a fault of its own.
            testkernel::shortenRead(testkernel::count(Op::Read) + failedRead, 0);
            WholeLoad load = loadWhole(module, &view);
            testkernel::clearFaults();
            EXPECT_EQ(load.code, RESULT_READ_FAILED);
            EXPECT_LT(load.result.rowsDelivered, height);
            // In bands the number of rows in place depends on how far the other thread had come,
            // so only the code and an incomplete count are checked. With one module load the rows
            // come in file order, and the outcome can be compared with that of one thread, byte
            // for byte and with the 0xEE of the rows that never came.
            if (!bands) {
                // One module load either way: the rows converted beside it
                // are the ones the calling thread would have converted.
                KitThreads oneThread(1);
                testkernel::shortenRead(testkernel::count(Op::Read) + failedRead, 0);
                WholeLoad inline_ = loadWhole(module, &view);
                testkernel::clearFaults();
                EXPECT_EQ(load.code, inline_.code);
                EXPECT_EQ(load.result.rowsDelivered, inline_.result.rowsDelivered);
                EXPECT_TRUE(load.target.pixels == inline_.target.pixels);
            }
            EXPECT_EQ(testkernel::openHandles(), 0);
            EXPECT_LE(testkernel::liveBlocks(), baselineBlocks + 1);
        }
    }
}

TEST_F(KitTest, WholeLoadCutShortKeepsTheRowsThatCameInTheirPlaces) {
    // Each read of the module's load in turn moves nothing: the rows that
    // came before are the picture's bottom rows, in their upright places; the
    // others are as the buffer had them.
    TgaModule module = linkedModule();
    Picture bottomUp = makePicture(2, 24, 3, 6, 0x00, 23);
    testkernel::addFile(kFile, bottomUp.file);
    TgaHeaderView view;
    ASSERT_EQ(tgaKitReadHeaderOfFile(kFile, &view), TGAKIT_OK);
    std::vector<int32_t> placedCounts;
    // Starts at the load's first read and goes on beyond its last. With a read number that the
    // load does not reach, the fault does not strike and the load succeeds with its six rows.
    for (int read = 1; read <= 12; ++read) {
        SCOPED_TRACE("read " + std::to_string(read));
        testkernel::clearFaults();
        testkernel::shortenRead(testkernel::count(Op::Read) + read, 0);
        TgaKitLoadOptions options = {};
        options.format = TGAKIT_FORMAT_RGBA;
        options.bufferSizeHint = 9;  // about a row a read
        PictureTarget target;
        TgaKitLoadResult result;
        int32_t answer = tgaKitLoadPicture(&module, kFile, &view, &options, pictureRows, &target, &result);
        testkernel::clearFaults();
        int32_t placed = result.rowsDelivered;
        if (answer == TGAKIT_OK) {
            EXPECT_EQ(placed, 6);
            continue;
        }
        EXPECT_EQ(answer, RESULT_READ_FAILED);
        placedCounts.push_back(placed);
        // With no row placed there is nothing to compare, and the buffer may not have been asked
        // for, in which case unpadded would have no rows to step through.
        if (placed == 0) continue;
        Bytes rows = unpadded(target, 3 * 4, 6);
        // Bottom-up rows are placed from the last picture row upwards. If two rows came, they are
        // rows 4 and 5, which start at byte (6 - 2) x 3 x 4 = 48. What lies before must still be
        // 0xEE.
        size_t firstPlaced = size_t(6 - placed) * 3 * 4;
        EXPECT_EQ(Bytes(rows.begin() + long(firstPlaced), rows.end()),
                  Bytes(bottomUp.reference.begin() + long(firstPlaced), bottomUp.reference.end()));
        EXPECT_EQ(Bytes(rows.begin(), rows.begin() + long(firstPlaced)), Bytes(firstPlaced, 0xEE));
        EXPECT_EQ(testkernel::openHandles(), 0);
        EXPECT_LE(testkernel::liveBlocks(), baselineBlocks + 1);
    }
    // Some cut fell between rows.
    EXPECT_TRUE(std::any_of(placedCounts.begin(), placedCounts.end(), [](int32_t n) { return n > 0 && n < 6; }));
}

// A height of 0 is a success with no rows and not a failure. The host is still asked, so it learns
// the width and the format of the empty picture: gray, the natural format of an 8-bit gray file.
TEST_F(KitTest, PictureOfNoRowsIsStillAskedForInItsFormat) {
    TgaModule module = linkedModule();
    testkernel::addFile(kFile, headerBytes(fields(3, 4, 0, 8)));
    PictureTarget target;
    TgaKitLoadResult result;
    EXPECT_EQ(tgaKitLoadPicture(&module, kFile, nullptr, nullptr, pictureRows, &target, &result), TGAKIT_OK);
    EXPECT_EQ(target.asked, 1);
    EXPECT_EQ(target.format, TGAKIT_FORMAT_GRAY);
    EXPECT_EQ(result.rowsDelivered, 0);
}

// A file on disk that a band sink changes after the first band.
struct SwappingSink {
    std::string path;
    // Called from within the sink, so between two rows of a running load. Null leaves the file as
    // it is.
    void (*change)(const std::string &path);
    int32_t changeAfterRow = 0;
    int32_t rows = 0;
};

Bytes fileOnDisk(const std::string &path) {
    Bytes bytes;
    FILE *in = fopen(path.c_str(), "rb");
    if (in == nullptr) return bytes;
    for (int c = fgetc(in); c != EOF; c = fgetc(in)) bytes.push_back(uint8_t(c));
    fclose(in);
    return bytes;
}

// Returns nothing because ASSERT leaves the function with a plain return. A failure in here is
// recorded but does not stop the caller.
void writeFile(const std::string &path, const Bytes &bytes) {
    FILE *out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    fclose(out);
}

int32_t swapAfterRow(void *context, const TgaRowConverter *, int32_t pictureRow, const uint8_t *) {
    SwappingSink *sink = static_cast<SwappingSink *>(context);
    ++sink->rows;
    // The answer stays 1 even after the file was changed, so a load that ends there was ended by
    // the kit's own check and not by the sink.
    if (pictureRow == sink->changeAfterRow && sink->change != nullptr) sink->change(sink->path);
    return 1;
}

// Bands of an uncompressed file are separate module loads that open the file anew. If the file
// changes between two of them, the picture would be put together from two files. The cases change
// one trait at a time: which file the name leads to, its size, the seconds of its time and the
// nanoseconds.
TEST_F(KitTest, BandsOfOneLoadComeFromOneFile) {
    TgaModule module = linkedModule();
    Picture original = makePicture(2, 24, 4, 9, 0x00, 31);
    // A real file, as its identity and time are the subject here. The process number in the name
    // keeps test processes that run side by side from changing each other's file.
    const std::string path = testing::TempDir() + "kit_bands_" + std::to_string(getpid()) + ".tga";
    struct Case {
        const char *name;
        void (*change)(const std::string &path);
        int32_t result;
        int32_t rowsDelivered;
    };
    // Bands of 3 rows: the change comes after the first band's last row.
    const std::vector<Case> cases = {
        {"left alone", nullptr, TGAKIT_OK, 9},
        {"replaced by another file of the same bytes and time",
         [](const std::string &at) {
             // The copy gets the original's bytes, size and modification time and then takes over
             // its name. What still differs is the file itself, so a comparison of size and time
             // alone would not notice.
             struct stat before;
             ASSERT_EQ(stat(at.c_str(), &before), 0);
             writeFile(at + ".new", fileOnDisk(at));
             struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, (at + ".new").c_str(), times, 0), 0);
             ASSERT_EQ(rename((at + ".new").c_str(), at.c_str()), 0);
         },
         TGAKIT_FILE_CHANGED, 3},
        {"grown by a byte, its time kept",
         [](const std::string &at) {
             // The byte is added behind the picture and the time is put back, so the rows would
             // decode as before and the size alone gives the change away.
             struct stat before;
             ASSERT_EQ(stat(at.c_str(), &before), 0);
             FILE *out = fopen(at.c_str(), "ab");
             ASSERT_NE(out, nullptr);
             fputc(0, out);
             fclose(out);
             struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, at.c_str(), times, 0), 0);
         },
         TGAKIT_FILE_CHANGED, 3},
        {"rewritten in place, 5 seconds later to the nanosecond",
         [](const std::string &at) {
             // The size stays and the nanoseconds are copied unchanged while the seconds move by
             // 5, so a comparison that looked at the nanoseconds alone would miss it.
             struct stat before;
             ASSERT_EQ(stat(at.c_str(), &before), 0);
             Bytes bytes = fileOnDisk(at);
             bytes.back() ^= 0xFF;
             writeFile(at, bytes);
             struct timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec + 5, before.st_mtim.tv_nsec}};
             ASSERT_EQ(utimensat(AT_FDCWD, at.c_str(), times, 0), 0);
         },
         TGAKIT_FILE_CHANGED, 3},
        {"rewritten in place within the same second",
         [](const std::string &at) {
             struct stat before;
             ASSERT_EQ(stat(at.c_str(), &before), 0);
             Bytes bytes = fileOnDisk(at);
             bytes.back() ^= 0xFF;
             writeFile(at, bytes);
             // One nanosecond away from the time before, but within the same second: normally one
             // less, and 1 when it was 0, since -1 is not a valid value. Times compared in whole
             // seconds would look equal.
             long nanoseconds = before.st_mtim.tv_nsec == 0 ? 1 : before.st_mtim.tv_nsec - 1;
             struct timespec times[2] = {{0, UTIME_OMIT}, {before.st_mtim.tv_sec, nanoseconds}};
             ASSERT_EQ(utimensat(AT_FDCWD, at.c_str(), times, 0), 0);
         },
         TGAKIT_FILE_CHANGED, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, original.file);
        TgaKitLoadOptions options = {};
        options.bandHeight = 3;
        SwappingSink sink;
        sink.path = path;
        sink.change = c.change;
        // Rows 0 to 2 form the first band, so the change falls exactly between two module loads.
        // The first band is complete and counts as delivered, hence 3 rows.
        sink.changeAfterRow = 2;
        TgaKitLoadResult result;
        int opensBefore = testkernel::count(Op::Open);
        EXPECT_EQ(tgaKitLoad(&module, path.c_str(), &options, swapAfterRow, &sink, &result), c.result);
        EXPECT_EQ(result.rowsDelivered, c.rowsDelivered);
        EXPECT_EQ(sink.rows, c.rowsDelivered);
        EXPECT_STREQ(tgaKitResultText(c.result),
                     c.result == TGAKIT_OK ? "success" : "the file changed while it was read");
        // The view, then one module load a band up to the change.
        EXPECT_EQ(testkernel::count(Op::Open) - opensBefore, 1 + (c.rowsDelivered + 2) / 3);
        EXPECT_EQ(testkernel::openHandles(), 0);
        EXPECT_LE(testkernel::liveBlocks(), baselineBlocks + 1);

        // A view read before the file changed is refused before any module load.
        writeFile(path, original.file);
        TgaHeaderView view;
        ASSERT_EQ(tgaKitReadHeaderOfFile(path.c_str(), &view), TGAKIT_OK);
        // The kit could take the file's identity when it read the header. Without it there would
        // be nothing to compare and the checks below would mean little.
        EXPECT_EQ(view.identity.known, 1);
        if (c.change != nullptr) c.change(path);
        opensBefore = testkernel::count(Op::Open);
        PictureTarget target;
        EXPECT_EQ(tgaKitLoadPicture(&module, path.c_str(), &view, &options, pictureRows, &target, &result), c.result);
        // A host may keep a view for a while before it loads. If the file has changed since, the
        // load stops before the module opens it and before the host is asked for memory.
        EXPECT_EQ(testkernel::count(Op::Open) - opensBefore, c.result == TGAKIT_OK ? 1 : 0);
        EXPECT_EQ(target.asked, c.result == TGAKIT_OK ? 1 : 0);
    }
    remove(path.c_str());
    EXPECT_STREQ(tgaKitResultName(TGAKIT_FILE_CHANGED), "TGAKIT_FILE_CHANGED");
}

// Any answer but a crash, an out-of-order row, a leak or a handle left open.
int32_t checkRow(void *context, const TgaRowConverter *converter, int32_t pictureRow, const uint8_t *pixels) {
    // The context is a plain counter of the next row expected; it has to start at 0 and equals the
    // number of rows taken when the load is over.
    int32_t *next = static_cast<int32_t *>(context);
    if (pictureRow != *next) return -100;
    ++*next;
    // Touch every byte the row is said to hold.
    uint32_t sum = 0;
    for (size_t i = 0; i < size_t(converter->width) * size_t(tgaKitFormatBytes(converter->format)); ++i)
        sum += pixels[i];
    // The answer depends on the sum so that the reads above have a use. The sum cannot reach the
    // value that gives 0: 65,535 pixels of four bytes at 255 add up to less than 67 million. The
    // sink therefore asks for the next row each time.
    return sum == 0xFFFFFFFFu ? 0 : 1;
}

// Damaged files may load or fail; what is tested is that no load leaves anything behind, counts
// wrongly or writes outside the picture. The four bases cover a 32-bit map, run-length colour with
// an ID, run-length gray with alpha and mirrored 15-bit pixels, two of them with an extension
// area.
TEST_F(KitTest, DamagedFilesNeverCrashLeakOrDeliverRowsOutOfOrder) {
    TgaModule module = linkedModule();
    ExtensionFields extension;
    extension.attributesType = 3;
    // For the first base this is the end of the image data: an 18-byte header, 12 bytes of map and
    // 4 x 3 indices give 42, which is where its extension area begins. The third base reuses the
    // offset, which there has no such meaning.
    extension.postageStampOffset = 18 + 12 + 4 * 3;
    HeaderFields map = mapped(4, 3, 32, 3, 0x08);
    const Bytes bases[] = {
        withExtension(tgaFile(map, {}, noise(12, 1), {0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2}), extensionArea(extension)),
        tgaFile(fields(10, 4, 3, 32, 0x08), {'i'}, {}, rleEncode(noise(48, 2), 4)),
        withExtension(tgaFile(fields(11, 4, 3, 16, 0x18), {}, {}, rleEncode(noise(24, 3), 2)),
                      extensionArea(extension)),
        tgaFile(fields(2, 4, 3, 15, 0x10), {}, {}, noise(24, 4)),
    };
    int loads = 0;
    for (const Bytes &base : bases) {
        std::vector<Bytes> damaged;
        // The base cut at each length from 0 to one byte short of whole, so the cuts fall inside
        // the header, map, packets, area and footer.
        for (size_t length = 0; length < base.size(); ++length)
            damaged.emplace_back(base.begin(), base.begin() + long(length));
        std::vector<size_t> positions;
        // The first 24 bytes take in the header and the start of what follows it, the last 30 the
        // 26-byte footer and the end of the data before it. Positions between are left to the
        // truncations.
        for (size_t i = 0; i < 24 && i < base.size(); ++i) positions.push_back(i);
        // The test on the size keeps the unsigned subtraction from wrapping round for a file
        // shorter than 30 bytes. Where the two ranges meet, a position is simply tried twice.
        for (size_t i = base.size() >= 30 ? base.size() - 30 : 0; i < base.size(); ++i) positions.push_back(i);
        for (size_t position : positions) {
            for (uint8_t value : {0x00, 0x01, 0x08, 0x20, 0x7F, 0x80, 0xFF}) {
                Bytes bytes = base;
                bytes[position] = value;
                damaged.push_back(bytes);
            }
        }
        for (const Bytes &bytes : damaged) {
            testkernel::addFile(kFile, bytes);
            for (int32_t rule : {TGAKIT_ALPHA_AUTO, TGAKIT_ALPHA_KEEP}) {
                TgaKitLoadOptions options = {};
                options.alphaRule = rule;
                options.bandHeight = 2;
                // Pairs each rule with a format of its own, so the two rounds also cover the
                // natural format, which depends on the damaged header, and a fixed one.
                options.format = rule == TGAKIT_ALPHA_AUTO ? TGAKIT_FORMAT_NATURAL : TGAKIT_FORMAT_RGBA;
                int32_t next = 0;
                TgaKitLoadResult result;
                int32_t answer = tgaKitLoad(&module, kFile, &options, checkRow, &next, &result);
                ASSERT_NE(answer, -100) << "rows out of order";
                // Must agree after a failure too: the count in the result is the number of rows
                // the sink accepted, no matter where the load broke off.
                EXPECT_EQ(result.rowsDelivered, next);
                if (answer == TGAKIT_OK) {
                    EXPECT_EQ(next, result.view.height);
                }
                ASSERT_EQ(testkernel::openHandles(), 0);
                ASSERT_LE(testkernel::liveBlocks(), baselineBlocks + 1);
                // The whole load of the same file: nothing written outside the picture.
                PictureTarget target;
                answer = tgaKitLoadPicture(&module, kFile, nullptr, &options, pictureRows, &target, &result);
                ASSERT_LE(target.asked, 1);
                if (target.asked == 1) {
                    ASSERT_EQ(target.pixels.back(), 0xEE);
                    // Called for its check of the padding. The size comes from the converter's
                    // format, as the natural format differs from file to file. The result may be
                    // read here because the kit had settled it when it asked for the buffer.
                    unpadded(target,
                             size_t(result.converter.width) * size_t(tgaKitFormatBytes(result.converter.format)),
                             result.view.height);
                }
                if (answer == TGAKIT_OK) {
                    EXPECT_EQ(result.rowsDelivered, result.view.height);
                }
                ASSERT_EQ(testkernel::openHandles(), 0);
                ASSERT_LE(testkernel::liveBlocks(), baselineBlocks + 1);
                ++loads;
            }
        }
    }
    // Guards against a test that runs through empty lists. The first base alone has 563 bytes,
    // which gives 563 cuts and 54 x 7 changed bytes, each loaded under two rules: 1,882.
    EXPECT_GT(loads, 1000);
}

// A number the kit does not know, such as a sink's own -100, must still have a text and a name, so
// that callers can print a result without checking it first.
TEST_F(KitTest, ResultTextsAndNames) {
    EXPECT_STREQ(tgaKitResultText(RESULT_READ_FAILED), "the file is truncated or could not be read");
    EXPECT_STREQ(tgaKitResultName(RESULT_READ_FAILED), "RESULT_READ_FAILED");
    EXPECT_STREQ(tgaKitResultText(TGAKIT_OK), "success");
    EXPECT_STREQ(tgaKitResultText(-100), "stopped with an unknown result");
    EXPECT_STREQ(tgaKitResultName(-100), "unknown");
    EXPECT_STREQ(tgaKitWarningText(TGAKIT_WARN_EXTENSION_BAD_SIZE), "the extension area's size field is not 495");
}

// -- extension area, written -------------------------------------------------

// The area the kit appends, byte for byte the one the test builders make from
// the same fields, and read back by the kit's own reader.
TEST_F(KitTest, WrittenExtensionAreaIsTheBuildersAndReadsBack) {
    Bytes image = tgaFile(fields(2, 2, 2, 32, 0x08), {}, {}, noise(16, 5));
    ExtensionFields expected;
    // Forty characters fill the field to its last usable place. The kit's struct is given the same
    // below, with the zero from its memset as the terminator.
    expected.authorName = std::string(40, 'W');  // a full field keeps its last character
    expected.comments = {"first", "", "third"};
    expected.year = 2026, expected.month = 12, expected.day = 24, expected.hour = 5, expected.minute = 6,
    expected.second = 7;
    expected.jobName = "job";
    expected.jobHours = 1, expected.jobMinutes = 2, expected.jobSeconds = 3;
    expected.softwareId = "tgahost";
    expected.softwareVersion = 102;
    expected.softwareLetter = 'b';
    expected.keyColor = 0xFF102030u;
    expected.aspectNumerator = 4, expected.aspectDenominator = 3;
    expected.gammaNumerator = 22, expected.gammaDenominator = 10;
    expected.attributesType = 3;

    TgaExtension extension;
    memset(&extension, 0, sizeof extension);
    memset(extension.authorName, 'W', 40);
    strcpy(extension.comments[0], "first");
    strcpy(extension.comments[2], "third");
    extension.year = 2026, extension.month = 12, extension.day = 24, extension.hour = 5, extension.minute = 6,
    extension.second = 7;
    strcpy(extension.jobName, "job");
    extension.jobHours = 1, extension.jobMinutes = 2, extension.jobSeconds = 3;
    strcpy(extension.softwareId, "tgahost");
    extension.softwareVersion = 102;
    extension.softwareLetter = 'b';
    extension.keyColor = 0xFF102030u;
    extension.aspectNumerator = 4, extension.aspectDenominator = 3;
    extension.gammaNumerator = 22, extension.gammaDenominator = 10;
    extension.attributesType = 3;

    testkernel::addFile(kFile, image);
    // Opened for reading and writing, since the area is added to a file that is already complete.
    // The handle is not moved by the test, so finding the end is the writer's task.
    int32_t file = kernelOpen(kFile, OPEN_BINARY | OPEN_READ_WRITE, PERMIT_WRITE);
    ASSERT_GE(file, 0);
    EXPECT_EQ(tgaKitWriteExtension(file, &extension), TGAKIT_OK);
    kernelClose(file);
    // The whole file is compared, so a writer that changed the image, misplaced the footer or got
    // its offset wrong is caught as well as one that got a field wrong.
    EXPECT_EQ(testkernel::fileBytes(kFile), withExtension(image, extensionArea(expected)));

    TgaHeaderView view;
    ASSERT_EQ(tgaKitReadHeaderOfFile(kFile, &view), TGAKIT_OK);
    EXPECT_EQ(view.warnings, 0u);
    ASSERT_EQ(view.extension.present, 1);
    EXPECT_EQ(view.extension.attributesType, 3);
    EXPECT_STREQ(view.extension.softwareId, "tgahost");
    EXPECT_EQ(view.extension.softwareVersion, 102);
    EXPECT_EQ(view.extension.year, 2026);
    // Closes the circle: attributes type 3 as written makes the auto rule answer straight when the
    // file is read again.
    EXPECT_EQ(tgaKitDeclaredAlpha(&view, TGAKIT_ALPHA_AUTO), TGAKIT_ALPHA_STRAIGHT);
    EXPECT_EQ(testkernel::openHandles(), 0);
}

// A text longer than its field is cut to the field, with its terminator; a
// file that takes fewer bytes than the area and footer is a write failure.
TEST_F(KitTest, ExtensionWriterCutsTextsAndReportsShortWrites) {
    Bytes image = tgaFile(fields(2, 1, 1, 24), {}, {}, noise(3, 6));
    TgaExtension extension;
    memset(&extension, 0, sizeof extension);
    // Fills the member to its last byte, so the writer has to stop at the field's own limit and
    // cannot look for a terminator.
    memset(extension.softwareId, 'x', sizeof extension.softwareId);  // no terminator at all
    testkernel::addFile(kFile, image);
    int32_t file = kernelOpen(kFile, OPEN_BINARY | OPEN_READ_WRITE, PERMIT_WRITE);
    ASSERT_EQ(tgaKitWriteExtension(file, &extension), TGAKIT_OK);
    kernelClose(file);
    Bytes written = testkernel::fileBytes(kFile);
    // The area of 495 bytes and the footer of 26, and nothing between them and the image.
    ASSERT_EQ(written.size(), image.size() + 495 + 26);
    const uint8_t *area = written.data() + image.size();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(area + 426), 40), std::string(40, 'x'));
    // The software's name starts at 426 and takes 41 bytes, the last of them a terminator, so
    // offset 466 must be 0 though the source had an x there. Two bytes of version number follow,
    // and 469 is the letter, written as a space where the struct has 0.
    EXPECT_EQ(area[466], 0);
    EXPECT_EQ(area[469], ' ');  // no version letter

    EXPECT_EQ(tgaKitWriteExtension(0, nullptr), RESULT_BAD_FORMAT);
    testkernel::addFile(kFile, image);
    file = kernelOpen(kFile, OPEN_BINARY | OPEN_READ_WRITE, PERMIT_WRITE);
    // The next write takes 100 bytes, fewer than the 521 to be written. A short count must be
    // reported as a failure, even though the write itself gave no error.
    testkernel::shortenWrite(testkernel::count(Op::Write) + 1, 100);
    EXPECT_EQ(tgaKitWriteExtension(file, &extension), RESULT_WRITE_FAILED);
    kernelClose(file);
    EXPECT_EQ(tgaKitWriteExtension(-1, &extension), RESULT_WRITE_FAILED);
}

// -- the format's answers in the view ------------------------------------------

// Where the pixels start, how few bytes they can take, and whether the file
// holds them: computed by hand for each case from the header's fields.
struct DataCase {
    const char *name;
    HeaderFields header;
    size_t idBytes, mapBytes;
    // What the view must report for the header: where the pixel data begin and the least number of
    // bytes they can occupy. For run-length data this is a lower limit, as real packets may take
    // more.
    int64_t dataOffset, fewestBytes;
    int32_t hostDepth;
};

TEST_F(KitTest, ViewGivesTheDataOffsetAndTheFewestDataBytes) {
    // Map entries take whole bytes, so five entries of 15 bits are 5 x 2 = 10. A run-length packet
    // covers up to 128 pixels: 128 need one packet, 129 need two. The packets are counted over the
    // whole picture and not row by row: 200 x 3 = 600 pixels need 5 packets of 2 bytes, where
    // counting by rows would give 6.
    const DataCase cases[] = {
        {"raw 24-bit, no id", fields(2, 5, 3, 24), 0, 0, 18, 5 * 3 * 3, 24},
        {"raw 16-bit, an id", fields(2, 4, 2, 16), 7, 0, 18 + 7, 4 * 2 * 2, 16},
        {"raw 15-bit", fields(2, 4, 2, 15), 0, 0, 18, 4 * 2 * 2, 16},
        {"mapped, 24-bit entries", mapped(3, 3, 24, 10), 2, 30, 18 + 2 + 30, 9, 8},
        {"mapped, 15-bit entries", mapped(3, 3, 15, 5), 0, 10, 18 + 10, 9, 8},
        // Run-length: a packet (count byte and one pixel) per 128 pixels.
        {"run-length 32-bit, one packet", fields(10, 128, 1, 32), 0, 0, 18, 1 + 4, 32},
        {"run-length 32-bit, two packets", fields(10, 129, 1, 32), 0, 0, 18, 2 * (1 + 4), 32},
        {"run-length gray", fields(11, 200, 3, 8), 0, 0, 18, 5 * (1 + 1), 8},
    };
    for (const DataCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The view reads no pixel: only the data's length matters.
        Bytes id(c.idBytes, 'i'), map(c.mapBytes, 0x40), data(size_t(c.fewestBytes), 0);
        TgaHeaderView view = viewOf(tgaFile(c.header, id, map, data));
        EXPECT_EQ(view.pixelDataOffset, c.dataOffset);
        EXPECT_EQ(view.fewestDataBytes, c.fewestBytes);
        EXPECT_EQ(view.hostDepth, c.hostDepth);
        EXPECT_EQ(view.holdsPixels, 1);
        // With exactly the fewest bytes holdsPixels is 1, with one less it is 0. It speaks of the
        // length alone, as zeros stand in for the data here.
        Bytes shorter(data.begin(), data.end() - 1);
        EXPECT_EQ(viewOf(tgaFile(c.header, id, map, shorter)).holdsPixels, 0) << "one byte short";
    }
}

// Each two-byte field has two different bytes and no value comes twice among them, so swapped
// bytes or exchanged fields cannot go unnoticed. Descriptor 0x2D splits into 0x20, top to bottom,
// and 13 attribute bits, with 0x10 clear. The file ends after its header, so the fields must be
// reported without the ID and the map that they announce.
TEST_F(KitTest, ViewCopiesEveryHeaderField) {
    HeaderFields header;
    header.idLength = 3;
    header.colorMapType = 1;
    header.imageType = 9;
    header.colorMapFirst = 0x0102;
    header.colorMapLength = 0x0304;
    header.colorMapEntrySize = 24;
    header.xOrigin = 0x0506;
    header.yOrigin = 0x0708;
    header.width = 0x090A;
    header.height = 0x0B0C;
    header.pixelDepth = 8;
    header.descriptor = 0x2D;
    TgaHeaderView view = viewOf(headerBytes(header));
    EXPECT_EQ(view.idLength, 3);
    EXPECT_EQ(view.colorMapType, 1);
    EXPECT_EQ(view.imageType, 9);
    EXPECT_EQ(view.colorMapFirst, 0x0102);
    EXPECT_EQ(view.colorMapLength, 0x0304);
    EXPECT_EQ(view.colorMapEntrySize, 24);
    EXPECT_EQ(view.xOrigin, 0x0506);
    EXPECT_EQ(view.yOrigin, 0x0708);
    EXPECT_EQ(view.width, 0x090A);
    EXPECT_EQ(view.height, 0x0B0C);
    EXPECT_EQ(view.pixelDepth, 8);
    EXPECT_EQ(view.descriptor, 0x2D);
    EXPECT_EQ(view.attributeBits, 0xD);
    EXPECT_EQ(view.rightToLeft, 0);
    EXPECT_EQ(view.topToBottom, 1);
    EXPECT_EQ(view.runLength, 1);
    EXPECT_EQ(view.imageClass, TGAKIT_CLASS_COLOR_MAPPED);
}

}  // namespace

// -- stored rows over the memory budget ----------------------------------------

namespace {

// The kit's memory budget for one test, restored after it.
struct BudgetScope {
    int64_t before;
    // Setting the budget returns the one before, which the destructor puts back even when an
    // ASSERT leaves the test early. Copying is ruled out below because a second destructor would
    // set the budget again at some other time.
    explicit BudgetScope(int64_t bytes) : before(tgaKitSetMemoryBudget(bytes)) {}
    ~BudgetScope() { tgaKitSetMemoryBudget(before); }
    BudgetScope(const BudgetScope &) = delete;
    BudgetScope &operator=(const BudgetScope &) = delete;
};

// Faults of the temporary file's calls: each fails with its errno from its
// numbered call on (0: never).
struct SpillFaults {
    // These stand for every call of their kind, while the write and read faults name the call from
    // which they begin. An unnamed open that fails leads the kit to try a named file, so both must
    // be set to leave it without a temporary.
    int unnamedErrno = 0;  // every unnamed open
    int namedErrno = 0;    // every named open
    int writeFailsAt = 0;
    int writeErrno = 0;  // 0: the write takes half its bytes, then nothing
    int readFailsAt = 0;
    int readErrno = 0;  // 0: the read finds the file's end
};

struct SpillLog {
    // opened counts the descriptors obtained in either way, apart from the attempts. Compared with
    // closes it shows a descriptor left open, and an attempt that failed does not disturb the
    // comparison.
    int unnamedOpens = 0, namedOpens = 0, opened = 0, writes = 0, reads = 0, closes = 0;
    std::string namedFolder;  // where the first named open was asked for
};

// Global because the calls the kit is given are plain functions without a context. StoredRowsTest
// resets both for each test, and tests that loop over cases reset the log themselves.
SpillFaults spillFaults;
SpillLog spillLog;

int countedOpenUnnamed(const char *folder) {
    ++spillLog.unnamedOpens;
    if (spillFaults.unnamedErrno != 0) {
        errno = spillFaults.unnamedErrno;
        return -1;
    }
    // Unless a fault is set, the call goes on to the system's, so the tests work with real
    // temporary files and the counts describe what took place.
    int descriptor = tgakit::systemSpillCalls().openUnnamed(folder);
    if (descriptor >= 0) ++spillLog.opened;
    return descriptor;
}

int countedOpenNamed(char *pathTemplate) {
    ++spillLog.namedOpens;
    std::string path = pathTemplate;
    // Keeps the folder of the first attempt and ignores later ones, because the tests ask which
    // folder is tried first.
    if (spillLog.namedFolder.empty()) spillLog.namedFolder = path.substr(0, path.find_last_of('/'));
    if (spillFaults.namedErrno != 0) {
        errno = spillFaults.namedErrno;
        return -1;
    }
    int descriptor = tgakit::systemSpillCalls().openNamed(pathTemplate);
    if (descriptor >= 0) ++spillLog.opened;
    return descriptor;
}

int64_t countedWriteAt(int descriptor, const void *bytes, size_t count, int64_t offset) {
    ++spillLog.writes;
    if (spillFaults.writeFailsAt != 0 && spillLog.writes >= spillFaults.writeFailsAt) {
        if (spillFaults.writeErrno != 0) {
            errno = spillFaults.writeErrno;
            return -1;
        }
        // A disk that fills up: the write at which the fault begins takes half of its bytes and
        // later ones take none. Of a band of 30 bytes 15 go out, and the attempt to write the rest
        // gets 0. A count below 2 has no half to give and ends in 0 at once.
        if (spillLog.writes > spillFaults.writeFailsAt || count < 2) return 0;
        count /= 2;
    }
    return tgakit::systemSpillCalls().writeAt(descriptor, bytes, count, offset);
}

int64_t countedReadAt(int descriptor, void *bytes, size_t count, int64_t offset) {
    ++spillLog.reads;
    if (spillFaults.readFailsAt != 0 && spillLog.reads >= spillFaults.readFailsAt) {
        // Zero bytes without an error is what a read at the end of a file gives. The caller cannot
        // look to errno for the reason here and has to supply one.
        if (spillFaults.readErrno == 0) return 0;
        errno = spillFaults.readErrno;
        return -1;
    }
    return tgakit::systemSpillCalls().readAt(descriptor, bytes, count, offset);
}

int countedClose(int descriptor) {
    ++spillLog.closes;
    return tgakit::systemSpillCalls().close(descriptor);
}

// The order is that of SpillCalls' members. The removal of a name goes straight to the system and
// is not counted; the tests see it by looking into the folder.
const tgakit::SpillCalls kCountedSpillCalls = {countedOpenUnnamed, countedOpenNamed, tgakit::systemSpillCalls().unlink,
                                               countedWriteAt,     countedReadAt,    countedClose};

// Whether a folder holds nothing.
bool folderIsEmpty(const std::string &folder) {
    DIR *listing = opendir(folder.c_str());
    // A folder that cannot be listed counts as not empty, so a test fails when it could not look
    // rather than passing.
    if (listing == nullptr) return false;
    int entries = 0;
    while (struct dirent *entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) ++entries;
    }
    closedir(listing);
    return entries == 0;
}

// Every test of the temporary file: counted calls, no faults, and $TMPDIR a
// fresh folder of its own, so that what is left in it can be seen.
class StoredRowsTest : public KitTest {
protected:
    // The base comes first, then the counting calls, then the folder. The log and faults are
    // cleared before the calls are installed, so nothing from the test before is carried over.
    void SetUp() override {
        KitTest::SetUp();
        spillFaults = SpillFaults();
        spillLog = SpillLog();
        tgakit::setSpillCalls(&kCountedSpillCalls);
        std::string pattern = ::testing::TempDir() + "kit-spill-XXXXXX";
        // mkdtemp writes the chosen name over the X characters in the string itself, so pattern
        // holds the folder's real path afterwards.
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        folder = pattern;
        const char *before = getenv("TMPDIR");
        hadTmpdir = before != nullptr;
        // Copied into a string at once, since the pointer from getenv may no longer be valid after
        // the setenv below.
        if (hadTmpdir) oldTmpdir = before;
        setenv("TMPDIR", folder.c_str(), 1);
    }
    void TearDown() override {
        tgakit::setSpillCalls(nullptr);
        // A variable that was not set is removed again and not set to an empty text, which would
        // be a different environment for later tests.
        if (hadTmpdir) {
            setenv("TMPDIR", oldTmpdir.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        // Removes the folder only if it is empty. A file left behind therefore keeps its folder,
        // and the tests report it through folderEmpty before this point.
        rmdir(folder.c_str());
        KitTest::TearDown();
    }
    bool folderEmpty() const { return folderIsEmpty(folder); }
    std::string folder, oldTmpdir;
    bool hadTmpdir = false;
};

}  // namespace

// Bottom-up run-length rows have to be kept until the last one, the picture's top, has come. Over
// the budget they are kept in bands: each full band goes to a temporary file, the last stays in
// memory, and they come back in reverse order. The sink must not notice, so the result is compared
// with the same reference as ever.
TEST_F(StoredRowsTest, OverTheBudgetTheRowsComeBackFromTheTemporaryAsInMemory) {
    TgaModule module = linkedModule();
    struct Case {
        const char *name;
        uint8_t type, depth, descriptor;
        uint16_t width, height;
        int64_t budget;
        // Rows a band are the budget divided by the bytes of a stored row, rounded down but at
        // least 1. For 5 pixels of 24 bits a row is 15 bytes, so 64 allow 4 rows, and 23 rows make
        // 6 bands, the last of 3. A row of 120 bytes under a budget of 100 still gets a band to
        // itself. At exactly the budget, 105 bytes, nothing is divided.
        int bands;  // of the stored rows: 0 when they stay in memory
    };
    const Case cases[] = {
        {"rows larger than a band: bands of one row", 10, 24, 0x00, 40, 9, 100, 9},
        {"rows smaller than a band, the last band short", 10, 24, 0x00, 5, 23, 64, 6},
        {"the height a multiple of the band", 10, 24, 0x00, 5, 24, 60, 6},
        {"one row: its band never leaves memory", 10, 24, 0x00, 50, 1, 10, 1},
        {"one column", 10, 24, 0x00, 1, 300, 7, 150},
        {"32 bits with alpha, the scan over the rows as they come", 10, 32, 0x08, 6, 11, 50, 6},
        {"colour-mapped", 9, 8, 0x00, 7, 13, 20, 7},
        {"16 bits, right to left", 10, 16, 0x11, 9, 10, 40, 5},
        {"exactly the budget: in memory", 10, 24, 0x00, 5, 7, 5 * 3 * 7, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        spillLog = SpillLog();
        Picture picture = makePicture(c.type, c.depth, c.width, c.height, c.descriptor, 40u + c.width);
        testkernel::addFile(kFile, picture.file);
        TgaKitLoadOptions options = {};
        options.format = TGAKIT_FORMAT_RGBA;
        Gathered gathered;
        TgaKitLoadResult result;
        {
            // In force for the load alone; it is gone before the checks and before the next case
            // sets its own.
            BudgetScope budget(c.budget);
            ASSERT_EQ(tgaKitLoad(&module, kFile, &options, gatherRow, &gathered, &result), TGAKIT_OK);
        }
        EXPECT_EQ(result.rowsDelivered, c.height);
        EXPECT_EQ(gathered.rgba, picture.reference);
        // Every band but the last (the picture's top) goes out once and comes back once.
        int spilled = c.bands > 1 ? c.bands - 1 : 0;
        EXPECT_EQ(spillLog.writes, spilled);
        EXPECT_EQ(spillLog.reads, spilled);
        EXPECT_EQ(spillLog.opened, spilled > 0 ? 1 : 0);
        EXPECT_EQ(spillLog.closes, spillLog.opened);
        // The unnamed file worked, so the fallback with a name must not have been tried.
        EXPECT_EQ(spillLog.namedOpens, 0);
        EXPECT_TRUE(folderEmpty());
        EXPECT_EQ(testkernel::openHandles(), 0);
        EXPECT_LE(testkernel::liveBlocks(), baselineBlocks + 1);
    }
}

// The rows are scanned on their way to the temporary file, so the answer is there before the first
// row comes back. Otherwise the format could not be settled in time, or the file would have to be
// loaded twice.
TEST_F(StoredRowsTest, AllZeroAlphaOverTheBudgetIsStillWrittenOpaque) {
    TgaModule module = linkedModule();
    Bytes pixels;
    for (int i = 0; i < 4 * 9; ++i) pixels.insert(pixels.end(), {uint8_t(i), uint8_t(i + 1), uint8_t(i + 2), 0});
    testkernel::addFile(kFile, tgaFile(fields(10, 4, 9, 32, 0x08), {}, {}, rleEncode(pixels, 4)));
    // A stored row is 4 x 4 = 16 bytes, so a band holds two. Nine rows are five bands, of which
    // the first four are written, as the count below expects.
    BudgetScope budget(32);  // two rows a band
    Gathered gathered;
    TgaKitLoadResult result;
    ASSERT_EQ(tgaKitLoad(&module, kFile, nullptr, gatherRow, &gathered, &result), TGAKIT_OK);
    EXPECT_EQ(result.alphaAllZero, 1);
    EXPECT_EQ(result.converter.format, TGAKIT_FORMAT_RGB);
    EXPECT_EQ(spillLog.writes, 4);
}

TEST_F(StoredRowsTest, OverTheBudgetTheKitHoldsOneBandNotThePicture) {
    TgaModule module = linkedModule();
    // 1000 x 200 pixels of 24 bits: 600,000 bytes of stored rows, bands of
    // ten rows (30,000 bytes) under a budget of 30,000.
    Picture picture = makePicture(10, 24, 1000, 200, 0x00, 77);
    testkernel::addFile(kFile, picture.file);
    BudgetScope budget(30000);
    uint64_t rowCount = 0;
    ASSERT_EQ(tgaKitLoad(
                  &module, kFile, nullptr,
                  [](void *context, const TgaRowConverter *, int32_t, const uint8_t *) {
                      ++*static_cast<uint64_t *>(context);
                      return int32_t(1);
                  },
                  &rowCount, nullptr),
              TGAKIT_OK);
    EXPECT_EQ(rowCount, 200u);
    // Twenty bands of ten rows, and the last one stays in memory.
    EXPECT_EQ(spillLog.writes, 19);
    // The band, the converted row (4 bytes a pixel), the module's line buffer
    // and its reader's buffer of at most 8 KiB.
    EXPECT_LT(testkernel::peakBytes(), uint64_t(30000 + 4000 + 4 * 1000 + 8192 + 4096));
}

TEST_F(StoredRowsTest, TemporaryFailuresAreOneResultAndLeaveNothing) {
    TgaModule module = linkedModule();
    // 5 x 12 pixels, bands of 2 rows: five bands go out, the sixth stays.
    Picture picture = makePicture(10, 24, 5, 12, 0x00, 91);
    struct Case {
        const char *name;
        SpillFaults faults;
        int32_t result;
        int systemError;    // errno after the load
        // The first two rows come from the band in memory. If the first read from the temporary
        // fails, those 2 rows were delivered; if the second fails, it is 4. A failure to write
        // leaves 0, because no row goes out before the last has come in.
        int rowsDelivered;  // before the failure
        bool named;         // the fallback's named file was made (and removed at once)
    };
    // Puts the six faults in one line of the table: the errnos of the unnamed and the named open,
    // then for the writes and the reads the number of the call and its errno. A call number with
    // errno 0 selects the short write or the early end of the file.
    auto faults = [](int unnamed, int named, int writeAt, int writeErrno, int readAt, int readErrno) {
        SpillFaults made;
        made.unnamedErrno = unnamed;
        made.namedErrno = named;
        made.writeFailsAt = writeAt;
        made.writeErrno = writeErrno;
        made.readFailsAt = readAt;
        made.readErrno = readErrno;
        return made;
    };
    const Case cases[] = {
        {"no unnamed files: a named one, removed at once", faults(EOPNOTSUPP, 0, 0, 0, 0, 0), TGAKIT_OK, 0, 12, true},
        {"no temporary at all", faults(EOPNOTSUPP, EACCES, 0, 0, 0, 0), TGAKIT_TEMPORARY_FAILED, EACCES, 0, false},
        {"the disk full at the first band", faults(0, 0, 1, ENOSPC, 0, 0), TGAKIT_TEMPORARY_FAILED, ENOSPC, 0, false},
        {"the disk full within the third band", faults(0, 0, 3, 0, 0, 0), TGAKIT_TEMPORARY_FAILED, ENOSPC, 0, false},
        {"a read that fails", faults(0, 0, 0, 0, 2, EIO), TGAKIT_TEMPORARY_FAILED, EIO, 4, false},
        {"the file ends early", faults(0, 0, 0, 0, 1, 0), TGAKIT_TEMPORARY_FAILED, EIO, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        spillLog = SpillLog();
        spillFaults = c.faults;
        testkernel::addFile(kFile, picture.file);
        struct Watch {
            Gathered gathered;
            std::string folder;
            bool folderEmptyAtEveryRow = true;
        } watch{Gathered(), folder};
        TgaKitLoadOptions options = {};
        options.format = TGAKIT_FORMAT_RGBA;
        TgaKitLoadResult result;
        int32_t answer;
        {
            BudgetScope budget(30);
            // Cleared so that the value read afterwards comes from this load and not from an
            // earlier case.
            errno = 0;
            answer = tgaKitLoad(
                &module, kFile, &options,
                [](void *context, const TgaRowConverter *converter, int32_t row, const uint8_t *pixels) {
                    Watch *watched = static_cast<Watch *>(context);
                    // While the rows come back, the temporary has no name.
                    if (!folderIsEmpty(watched->folder)) watched->folderEmptyAtEveryRow = false;
                    return gatherRow(&watched->gathered, converter, row, pixels);
                },
                &watch, &result);
        }
        // Saved before anything else runs, since later calls may overwrite errno. The kit hands
        // the cause on through it; where the system gave none, for a disk that takes nothing or a
        // file that ends early, ENOSPC and EIO are expected.
        int systemError = errno;
        spillFaults = SpillFaults();
        EXPECT_EQ(answer, c.result);
        if (c.result != TGAKIT_OK) {
            EXPECT_EQ(systemError, c.systemError);
        }
        EXPECT_EQ(result.rowsDelivered, c.rowsDelivered);
        if (c.result == TGAKIT_OK) {
            EXPECT_EQ(watch.gathered.rgba, picture.reference);
        }
        EXPECT_TRUE(watch.folderEmptyAtEveryRow);
        // In these cases the unnamed open either works or fails for good, so a named attempt
        // together with an opened descriptor means that the fallback's file was made.
        EXPECT_EQ(spillLog.namedOpens > 0 && spillLog.opened > 0, c.named);
        // The fallback tries $TMPDIR first.
        if (spillLog.namedOpens > 0) {
            EXPECT_EQ(spillLog.namedFolder, folder);
        }
        EXPECT_EQ(spillLog.closes, spillLog.opened);
        EXPECT_TRUE(folderEmpty());
        EXPECT_EQ(testkernel::openHandles(), 0);
        EXPECT_LE(testkernel::liveBlocks(), baselineBlocks + 1);
    }
}

// The module fails while rows are still being kept, with some bands already in the temporary file.
// No row may be delivered from what was saved, because the picture's top is missing, and the
// temporary must be closed on this way out too.
TEST_F(StoredRowsTest, FileCutShortOverTheBudgetFailsWithNoRowAndNoTemporaryLeft) {
    TgaModule module = linkedModule();
    // 5 x 12 pixels in bands of 2 rows, the file cut after about half its rows.
    Picture picture = makePicture(10, 24, 5, 12, 0x00, 93);
    testkernel::addFile(kFile, Bytes(picture.file.begin(), picture.file.begin() + long(picture.file.size() / 2)));
    BudgetScope budget(30);
    Gathered gathered;
    TgaKitLoadResult result;
    EXPECT_EQ(tgaKitLoad(&module, kFile, nullptr, gatherRow, &gathered, &result), RESULT_READ_FAILED);
    EXPECT_EQ(result.rowsDelivered, 0);
    EXPECT_GT(spillLog.writes, 0);  // the rows that came went out to the temporary
    EXPECT_EQ(spillLog.closes, spillLog.opened);
    EXPECT_TRUE(folderEmpty());
    EXPECT_EQ(testkernel::openHandles(), 0);
    EXPECT_LE(testkernel::liveBlocks(), baselineBlocks + 1);
}

TEST_F(StoredRowsTest, TheBudgetDefaultsTo256MiBAndZeroRestoresIt) {
    // Returns the budget that was in force, so each further call here checks what the one before
    // it did: 0 gets back the 1000 set first, and -5 gets back the default, which shows that 0
    // restored it. The last call shows the same for -5.
    int64_t before = tgaKitSetMemoryBudget(1000);
    EXPECT_EQ(before, TGAKIT_DEFAULT_MEMORY_BUDGET);
    EXPECT_EQ(TGAKIT_DEFAULT_MEMORY_BUDGET, int64_t(256) << 20);
    EXPECT_EQ(tgaKitSetMemoryBudget(0), 1000);
    EXPECT_EQ(tgaKitSetMemoryBudget(-5), TGAKIT_DEFAULT_MEMORY_BUDGET);
    EXPECT_EQ(tgaKitSetMemoryBudget(before), TGAKIT_DEFAULT_MEMORY_BUDGET);
    EXPECT_STREQ(tgaKitResultName(TGAKIT_TEMPORARY_FAILED), "TGAKIT_TEMPORARY_FAILED");
    EXPECT_STREQ(tgaKitResultText(TGAKIT_TEMPORARY_FAILED), "the stored rows could not be kept in a temporary file");
}
