// SPDX-License-Identifier: MIT
// The kit's save: a picture and a depth in, the file's bytes out, against
// files built independently (tests/tgafiles); the width limits; and failures
// of the module's writes and allocations and of the output's system calls,
// each of which leaves what was there and no temporary.
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_session.h"
#include "output_test_support.h"
#include "test_kernel.h"
#include "tga_files.h"
#include "tgafilter.h"
#include "tgahostkit.h"
#include "tgakernel.h"
#include "kit_threads.h"

using namespace tgatest;
using namespace kittest;

namespace {

TgaModule linkedModule() {
    TgaModule module = {};
    module.info = fltInfo;
    module.load = fltLoad;
    module.save = fltSave;
    return module;
}

class KitSaveTest : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        work = freshWorkFolder("KitSaveTest");
    }
    std::string path(const std::string &name) const { return (work / name).string(); }

    // Saves into target through the safe output; the code of the first step
    // that failed, or TGAKIT_OK once committed.
    int32_t save(const TgaKitPicture &picture, const TgaKitSaveOptions &options, const std::string &target,
                 TgaKitSaveResult *result = nullptr) {
        TgaModule module = linkedModule();
        TgaKitOutput output;
        int32_t code = tgaKitOutputBegin(target.c_str(), 0, &output);
        if (code != TGAKIT_OK) return code;
        code = tgaKitSave(&module, &picture, &options, &output, result);
        if (code != TGAKIT_OK) {
            tgaKitOutputAbandon(&output);
            return code;
        }
        return tgaKitOutputCommit(&output);
    }

    fs::path work;
};

TgaKitPicture pictureOf(int32_t width, int32_t height, int32_t format, const Bytes &pixels) {
    TgaKitPicture picture = {};
    picture.width = width;
    picture.height = height;
    picture.format = format;
    picture.pixels = pixels.data();
    return picture;
}

// The file fltSave writes at 16, 24 or 32 bits, the module's descriptor
// patched with the attribute bits.
Bytes trueColorFile(uint16_t width, uint16_t height, uint8_t depth, uint8_t descriptor, const Bytes &data) {
    HeaderFields header = imageHeader(2, depth, width, height);
    header.descriptor = descriptor;
    return tgaFile(header, {}, {}, data);
}

// An 8-bit file: 256 entries of 24 bits (blue, green, red), unused ones zero.
Bytes mappedFile(uint16_t width, uint16_t height, const Bytes &entries, const Bytes &indices) {
    Bytes map = entries;
    map.resize(256 * 3, 0);
    return tgaFile(mappedHeader(0, 256, 24, width, height), {}, map, indices);
}

Bytes word16(unsigned value) { return {uint8_t(value & 0xFF), uint8_t(value >> 8)}; }

Bytes joined(const std::vector<Bytes> &parts) {
    Bytes all;
    for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Opaque pixels set the attribute bit whether or not alpha is declared.
const unsigned kOpaqueBit = 0x8000;

// The 5-bit level L widens to L x 255 / 31; an 8-bit value saves as the level
// it is nearest to. Between levels L and L + 1 the boundary lies at
// (L + 0.5) x 255 / 31, never on a whole number: the values just below and
// just above it, for every pair of neighbouring levels.
struct Midpoints {
    Bytes gray;   // the picture: the values, one gray pixel each
    Bytes words;  // what the file holds: the level of each, in all three channels
};

Midpoints everyFiveBitMidpoint() {
    Midpoints midpoints;
    for (unsigned level = 0; level < 31; ++level) {
        unsigned below = (2 * level + 1) * 255 / 62;  // floor of the boundary
        for (unsigned value : {below, below + 1}) {
            unsigned nearest = value == below ? level : level + 1;
            midpoints.gray.push_back(uint8_t(value));
            Bytes word = word16(kOpaqueBit | nearest << 10 | nearest << 5 | nearest);
            midpoints.words.insert(midpoints.words.end(), word.begin(), word.end());
        }
    }
    return midpoints;
}

struct SaveCase {
    const char *name;
    int32_t width, height, format;
    Bytes pixels;
    Bytes palette;  // INDEX: R, G, B, A entries
    int32_t bitsPerPixel;
    Bytes file;  // what the file holds afterwards
};

TEST_F(KitSaveTest, PictureAndDepthInFileBytesOut) {
    Midpoints midpoints = everyFiveBitMidpoint();
    int32_t midpointCount = int32_t(midpoints.gray.size());
    const SaveCase cases[] = {
        // 16 bits: bit 15 from alpha 128 on, declared with one attribute bit
        // for pictures with alpha.
        {"alpha 127 at 16", 1, 1, TGAKIT_FORMAT_RGBA, {0, 0, 0, 127}, {}, 16, trueColorFile(1, 1, 16, 1, word16(0))},
        {"alpha 128 at 16",
         1,
         1,
         TGAKIT_FORMAT_RGBA,
         {0, 0, 0, 128},
         {},
         16,
         trueColorFile(1, 1, 16, 1, word16(0x8000))},
        {"alpha 129 at 16",
         1,
         1,
         TGAKIT_FORMAT_RGBA,
         {0, 0, 0, 129},
         {},
         16,
         trueColorFile(1, 1, 16, 1, word16(0x8000))},
        {"channels in place at 16",
         3,
         1,
         TGAKIT_FORMAT_RGB,
         {255, 0, 0, 0, 255, 0, 0, 0, 255},
         {},
         16,
         trueColorFile(3, 1, 16, 0, joined({word16(0xFC00), word16(0x83E0), word16(0x801F)}))},
        {"every 5-bit midpoint at 16",
         midpointCount,
         1,
         TGAKIT_FORMAT_GRAY,
         midpoints.gray,
         {},
         16,
         trueColorFile(uint16_t(midpointCount), 1, 16, 0, midpoints.words)},
        // 24 and 32 bits: blue, green, red (alpha), bottom row first.
        {"RGB at 24, two rows",
         2,
         2,
         TGAKIT_FORMAT_RGB,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {},
         24,
         trueColorFile(2, 2, 24, 0, {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4})},
        {"gray at 24", 2, 1, TGAKIT_FORMAT_GRAY, {7, 200}, {}, 24, trueColorFile(2, 1, 24, 0, {7, 7, 7, 200, 200, 200})},
        {"RGBA at 32",
         2,
         1,
         TGAKIT_FORMAT_RGBA,
         {1, 2, 3, 4, 5, 6, 7, 8},
         {},
         32,
         trueColorFile(2, 1, 32, 8, {3, 2, 1, 4, 7, 6, 5, 8})},
        {"RGB at 32: opaque, no alpha declared",
         1,
         1,
         TGAKIT_FORMAT_RGB,
         {1, 2, 3},
         {},
         32,
         trueColorFile(1, 1, 32, 0, {3, 2, 1, 255})},
        {"gray and alpha at 32",
         1,
         1,
         TGAKIT_FORMAT_GRAY_ALPHA,
         {9, 60},
         {},
         32,
         trueColorFile(1, 1, 32, 8, {9, 9, 9, 60})},
        // 8 bits: exact colours in order of appearance, a gray ramp, the palette.
        {"two colours at 8",
         3,
         1,
         TGAKIT_FORMAT_RGB,
         {10, 20, 30, 40, 50, 60, 10, 20, 30},
         {},
         8,
         mappedFile(3, 1, {30, 20, 10, 60, 50, 40}, {0, 1, 0})},
        {"RGBA at 8: alpha dropped",
         2,
         1,
         TGAKIT_FORMAT_RGBA,
         {10, 20, 30, 0, 10, 20, 30, 255},
         {},
         8,
         mappedFile(2, 1, {30, 20, 10}, {0, 0})},
        {"gray at 8", 2, 1, TGAKIT_FORMAT_GRAY, {3, 250}, {}, 8, [] {
             Bytes ramp;
             for (int i = 0; i < 256; ++i) ramp.insert(ramp.end(), {uint8_t(i), uint8_t(i), uint8_t(i)});
             return mappedFile(2, 1, ramp, {3, 250});
         }()},
        {"indexed at 8",
         2,
         1,
         TGAKIT_FORMAT_INDEX,
         {1, 0},
         {5, 6, 7, 255, 8, 9, 10, 255},
         8,
         mappedFile(2, 1, {7, 6, 5, 10, 9, 8}, {1, 0})},
        {"indexed at 24", 2, 1, TGAKIT_FORMAT_INDEX, {1, 0}, {5, 6, 7, 255, 8, 9, 10, 255}, 24,
         trueColorFile(2, 1, 24, 0, {10, 9, 8, 7, 6, 5})},
    };
    for (const SaveCase &c : cases) {
        SCOPED_TRACE(c.name);
        TgaKitPicture picture = pictureOf(c.width, c.height, c.format, c.pixels);
        picture.palette = c.palette.empty() ? nullptr : c.palette.data();
        picture.paletteColors = int32_t(c.palette.size() / 4);
        TgaKitSaveOptions options = {};
        options.bitsPerPixel = c.bitsPerPixel;
        TgaKitSaveResult result;
        ASSERT_EQ(save(picture, options, path("case.tga"), &result), TGAKIT_OK) << result.message;
        EXPECT_EQ(readBytes(work / "case.tga"), c.file);
        EXPECT_EQ(result.fileSize, int64_t(c.file.size()));
        EXPECT_EQ(namesIn(work), std::vector<std::string>{"case.tga"});
    }
}

// Rows from a source (asked for by number) and from a buffer with a stride
// make the same file.
TEST_F(KitSaveTest, RowSourceAndStrideGiveTheBufferSFile) {
    const int32_t width = 5, height = 4;
    Bytes pixels = noise(size_t(width * height * 4), 7);
    Bytes padded;
    for (int32_t row = 0; row < height; ++row) {
        padded.insert(padded.end(), pixels.begin() + row * width * 4, pixels.begin() + (row + 1) * width * 4);
        padded.insert(padded.end(), {0xEE, 0xEE, 0xEE});
    }
    struct Source {
        const Bytes *pixels;
        int32_t rowBytes;
        static int32_t row(void *context, int32_t index, uint8_t *out) {
            const Source &source = *static_cast<const Source *>(context);
            memcpy(out, source.pixels->data() + index * source.rowBytes, size_t(source.rowBytes));
            return 1;
        }
    } source = {&pixels, width * 4};
    for (int32_t bits : {8, 16, 24, 32}) {
        SCOPED_TRACE(bits);
        TgaKitSaveOptions options = {};
        options.bitsPerPixel = bits;
        TgaKitPicture plain = pictureOf(width, height, TGAKIT_FORMAT_RGBA, pixels);
        ASSERT_EQ(save(plain, options, path("plain.tga")), TGAKIT_OK);
        TgaKitPicture strided = pictureOf(width, height, TGAKIT_FORMAT_RGBA, padded);
        strided.stride = width * 4 + 3;
        ASSERT_EQ(save(strided, options, path("strided.tga")), TGAKIT_OK);
        TgaKitPicture sourced = pictureOf(width, height, TGAKIT_FORMAT_RGBA, {});
        sourced.pixels = nullptr;
        sourced.rowSource = Source::row;
        sourced.rowContext = &source;
        ASSERT_EQ(save(sourced, options, path("sourced.tga")), TGAKIT_OK);
        EXPECT_EQ(readBytes(work / "strided.tga"), readBytes(work / "plain.tga"));
        EXPECT_EQ(readBytes(work / "sourced.tga"), readBytes(work / "plain.tga"));
    }
}

TEST_F(KitSaveTest, ExtensionAreaIsAppendedWithTheAttributesTypeOfTheFile) {
    TgaExtension extension;
    memset(&extension, 0, sizeof extension);
    snprintf(extension.softwareId, sizeof extension.softwareId, "tests");
    extension.softwareVersion = 102;
    extension.softwareLetter = 'b';
    extension.year = 2026;
    extension.attributesType = 4;  // the save's own answer replaces it
    ExtensionFields fields;
    fields.softwareId = "tests";
    fields.softwareVersion = 102;
    fields.softwareLetter = 'b';
    fields.year = 2026;
    struct Case {
        int32_t format, bits;
        Bytes pixels;
        uint8_t attributesType;
        Bytes file;
    } cases[] = {
        {TGAKIT_FORMAT_RGBA, 32, {1, 2, 3, 4}, 3, trueColorFile(1, 1, 32, 8, {3, 2, 1, 4})},
        {TGAKIT_FORMAT_RGBA, 24, {1, 2, 3, 4}, 0, trueColorFile(1, 1, 24, 0, {3, 2, 1})},
        {TGAKIT_FORMAT_RGB, 32, {1, 2, 3}, 0, trueColorFile(1, 1, 32, 0, {3, 2, 1, 255})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bits);
        TgaKitSaveOptions options = {};
        options.bitsPerPixel = c.bits;
        options.extension = &extension;
        ASSERT_EQ(save(pictureOf(1, 1, c.format, c.pixels), options, path("x.tga")), TGAKIT_OK);
        fields.attributesType = c.attributesType;
        EXPECT_EQ(readBytes(work / "x.tga"), withExtension(c.file, extensionArea(fields)));
    }
}

TEST_F(KitSaveTest, WidthAboveTheDepthsLimitIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        int32_t bits, width;
        int32_t fittingDepths;
        const char *message;
    } cases[] = {
        {8, TGA_MAX_WIDTH_8 + 1, 0x0, "width 64001 is above the module's limit of 64000 pixels at 8 bits per pixel"},
        {16, TGA_MAX_WIDTH_16 + 1, 0x1, "width 32001 is above the module's limit of 32000 pixels at 16 bits per pixel"},
        {24, TGA_MAX_WIDTH_24 + 1, 0x3, "width 20001 is above the module's limit of 20000 pixels at 24 bits per pixel"},
        {32, TGA_MAX_WIDTH_32 + 1, 0x7, "width 16001 is above the module's limit of 16000 pixels at 32 bits per pixel"},
        {8, 65536, 0x0, "a TGA file holds at most 65535 x 65535 pixels; the picture is 65536 x 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        writeText(work / "kept.tga", "what was there");
        Bytes pixels(size_t(c.width) * 3, 0);
        TgaKitSaveOptions options = {};
        options.bitsPerPixel = c.bits;
        TgaKitSaveResult result;
        testkernel::clearLog();
        EXPECT_EQ(save(pictureOf(c.width, 1, TGAKIT_FORMAT_RGB, pixels), options, path("kept.tga"), &result),
                  RESULT_FAIL);
        EXPECT_EQ(result.tooWide, 1);
        EXPECT_EQ(result.fittingDepths, c.fittingDepths);
        EXPECT_STREQ(result.message, c.message);
        EXPECT_EQ(testkernel::count(testkernel::Op::Open), 0);  // the module was never asked
        EXPECT_EQ(readText(work / "kept.tga"), "what was there");
        EXPECT_EQ(namesIn(work), std::vector<std::string>{"kept.tga"});
        // The widest row the depth takes is saved.
        Bytes widest(size_t(c.width - 1) * 3, 0);
        if (c.width != 65536) {
            EXPECT_EQ(save(pictureOf(c.width - 1, 1, TGAKIT_FORMAT_RGB, widest), options, path("w.tga")), TGAKIT_OK);
            fs::remove(work / "w.tga");
        }
    }
}

TEST_F(KitSaveTest, ManyColoursAtEightBitsNeedTheQuantizer) {
    Bytes pixels;
    for (int i = 0; i < 300; ++i) pixels.insert(pixels.end(), {uint8_t(i), uint8_t(i / 2), uint8_t(255 - i % 256)});
    TgaKitSaveOptions options = {};
    options.bitsPerPixel = 8;
    TgaKitSaveResult result;
    writeText(work / "kept.tga", "what was there");
    EXPECT_EQ(save(pictureOf(300, 1, TGAKIT_FORMAT_RGB, pixels), options, path("kept.tga"), &result), RESULT_FAIL);
    EXPECT_STREQ(result.message,
                 "the picture has more than 256 colours; save it at 16, 24 or 32 bits (or quantize it first)");
    EXPECT_EQ(readText(work / "kept.tga"), "what was there");
    EXPECT_EQ(namesIn(work), std::vector<std::string>{"kept.tga"});

    // A quantizer that takes each pixel's red to the nearest of two grays.
    options.quantizer = [](void *, int32_t width, int32_t height, const uint8_t *rgba, uint8_t *indices,
                           uint8_t *palette, int32_t *colors) -> int32_t {
        for (int32_t i = 0; i < width * height; ++i) {
            EXPECT_EQ(rgba[4 * i + 3], 255);
            indices[i] = rgba[4 * i] < 128 ? 0 : 1;
        }
        const uint8_t chosen[8] = {64, 64, 64, 255, 192, 192, 192, 255};
        memcpy(palette, chosen, sizeof chosen);
        *colors = 2;
        return 1;
    };
    ASSERT_EQ(save(pictureOf(300, 1, TGAKIT_FORMAT_RGB, pixels), options, path("q.tga"), &result), TGAKIT_OK);
    EXPECT_EQ(result.quantized, 1);
    EXPECT_EQ(result.colors, 2);
    EXPECT_EQ(result.distinctColors, 300);
    Bytes indices;
    for (int i = 0; i < 300; ++i) indices.push_back(i % 256 < 128 ? 0 : 1);
    EXPECT_EQ(readBytes(work / "q.tga"), mappedFile(300, 1, {64, 64, 64, 192, 192, 192}, indices));
}

// Every failure on the way, from the module's writes and allocations to the
// output's own calls, leaves what was there and no temporary.
TEST_F(KitSaveTest, FailedSaveLeavesWhatWasThereAndNoTemporary) {
    Bytes pixels = noise(6 * 3 * 4, 3);
    TgaExtension extension;
    memset(&extension, 0, sizeof extension);
    TgaKitSaveOptions options = {};
    options.extension = &extension;
    enum class Fault { KernelCall, KernelShortWrite, KernelAlloc, KernelOpen, OutputCall };
    struct Case {
        Fault fault;
        SystemCall call;
    };
    std::vector<Case> cases = {{Fault::KernelCall, SystemCall::Open},
                               {Fault::KernelShortWrite, SystemCall::Open},
                               {Fault::KernelAlloc, SystemCall::Open},
                               {Fault::KernelOpen, SystemCall::Open}};
    for (SystemCall call : kEveryCall) cases.push_back({Fault::OutputCall, call});
    for (int32_t bits : {8, 16, 32}) {
        options.bitsPerPixel = bits;
        for (const Case &c : cases) {
            for (int number = 1; number <= 8; ++number) {
                SCOPED_TRACE("bits " + std::to_string(bits) + " fault " + std::to_string(int(c.fault)) + " " +
                             callName(c.call) + " #" + std::to_string(number));
                writeText(work / "kept.tga", "what was there");
                testkernel::clearFaults();
                FailingCalls failing(c.call, c.fault == Fault::OutputCall ? number : 0);
                // The test kernel counts calls from its reset: the fault is
                // the number-th of this save.
                using testkernel::Op;
                int before = 0;
                switch (c.fault) {
                case Fault::KernelCall:
                    before = testkernel::failableCalls();
                    testkernel::failCall(before + number);
                    break;
                case Fault::KernelShortWrite:
                    before = testkernel::count(Op::Write);
                    testkernel::shortenWrite(before + number, 1);
                    break;
                case Fault::KernelAlloc:
                    before = testkernel::count(Op::Alloc) + testkernel::count(Op::AllocFlags);
                    testkernel::failAlloc(before + number);
                    break;
                case Fault::KernelOpen:
                    before = testkernel::count(Op::Open);
                    testkernel::failOpen(before + number);
                    break;
                case Fault::OutputCall: break;
                }
                int32_t code = save(pictureOf(6, 3, TGAKIT_FORMAT_RGBA, pixels), options, path("kept.tga"));
                int after = 0;
                switch (c.fault) {
                case Fault::KernelCall: after = testkernel::failableCalls(); break;
                case Fault::KernelShortWrite: after = testkernel::count(Op::Write); break;
                case Fault::KernelAlloc:
                    after = testkernel::count(Op::Alloc) + testkernel::count(Op::AllocFlags);
                    break;
                case Fault::KernelOpen: after = testkernel::count(Op::Open); break;
                case Fault::OutputCall: break;
                }
                bool faulted = c.fault == Fault::OutputCall ? failing.failed() : after - before >= number;
                failing.restore();
                testkernel::clearFaults();
                if (code == TGAKIT_OK) {
                    // The fault came after the save's last call of its kind,
                    // or one that does not matter (a failed allocation the
                    // module takes in its stride): the file is whole.
                    EXPECT_EQ(namesIn(work), std::vector<std::string>{"kept.tga"});
                    EXPECT_NE(readText(work / "kept.tga"), "what was there");
                    continue;
                }
                EXPECT_TRUE(faulted);
                EXPECT_EQ(readText(work / "kept.tga"), "what was there");
                EXPECT_EQ(namesIn(work), std::vector<std::string>{"kept.tga"});
            }
        }
    }
    EXPECT_EQ(testkernel::openHandles(), 0);
}

// Pictures of 8 MiB and more in memory have their rows converted ahead on a
// thread beside the module's writes: the file is the one the calling thread
// writes alone, whether the thread starts or not, and a fault of a write or
// an allocation on either thread fails the save as it does there, leaving
// what was there and no temporary.
TEST_F(KitSaveTest, SaveWithRowsConvertedAheadOnAThreadWritesTheOneThreadFile) {
    struct Case {
        int32_t width, height, format, bits;
    };
    // 8.6 MB of stored rows each: RGB and RGBA straight, RGBA to 5-5-5, gray widened.
    const Case cases[] = {{2048, 1400, TGAKIT_FORMAT_RGB, 24},
                          {1500, 1500, TGAKIT_FORMAT_RGBA, 32},
                          {3000, 1500, TGAKIT_FORMAT_RGBA, 16},
                          {2048, 1400, TGAKIT_FORMAT_GRAY, 24}};
    for (const Case &c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format) + " at " + std::to_string(c.bits));
        Bytes pixels = noise(size_t(c.width) * size_t(c.height) * size_t(tgaKitFormatBytes(c.format)), 7);
        TgaKitPicture picture = pictureOf(c.width, c.height, c.format, pixels);
        TgaKitSaveOptions options = {};
        options.bitsPerPixel = c.bits;
        Bytes alone;
        {
            KitThreads one(1);
            ASSERT_EQ(save(picture, options, path("alone.tga")), TGAKIT_OK);
            alone = readBytes(work / "alone.tga");
        }
        if (c.format == TGAKIT_FORMAT_RGB) {
            // The file, built independently: blue, green, red, bottom row first.
            Bytes rows;
            for (int32_t y = c.height - 1; y >= 0; --y)
                for (int32_t x = 0; x < c.width; ++x) {
                    const uint8_t *rgb = &pixels[(size_t(y) * size_t(c.width) + size_t(x)) * 3];
                    rows.insert(rows.end(), {rgb[2], rgb[1], rgb[0]});
                }
            EXPECT_TRUE(alone == trueColorFile(uint16_t(c.width), uint16_t(c.height), 24, 0, rows));
        }
        KitThreads two(2);
        for (int allowedStarts : {-1, 0}) {
            tgathreads::setThreadStartsAllowed(allowedStarts);
            ASSERT_EQ(save(picture, options, path("ahead.tga")), TGAKIT_OK);
            tgathreads::setThreadStartsAllowed(-1);
            EXPECT_TRUE(readBytes(work / "ahead.tga") == alone) << "thread starts allowed " << allowedStarts;
        }
        using testkernel::Op;
        int allocsBefore = testkernel::count(Op::Alloc) + testkernel::count(Op::AllocFlags);
        int writesBefore = testkernel::count(Op::Write);
        ASSERT_EQ(save(picture, options, path("ahead.tga")), TGAKIT_OK);
        int allocations = testkernel::count(Op::Alloc) + testkernel::count(Op::AllocFlags) - allocsBefore;
        int writes = testkernel::count(Op::Write) - writesBefore;
        struct Fault {
            const char *name;
            int number;
            bool write;
        };
        std::vector<Fault> faults;
        for (int number = 1; number <= allocations; ++number) faults.push_back({"allocation", number, false});
        for (int number : {1, writes / 2, writes}) faults.push_back({"write", number, true});
        for (const Fault &fault : faults) {
            SCOPED_TRACE(std::string(fault.name) + " " + std::to_string(fault.number));
            writeText(work / "kept.tga", "what was there");
            if (fault.write) {
                testkernel::shortenWrite(testkernel::count(Op::Write) + fault.number, 1);
            } else {
                testkernel::failAlloc(testkernel::count(Op::Alloc) + testkernel::count(Op::AllocFlags) + fault.number);
            }
            int32_t code = save(picture, options, path("kept.tga"));
            testkernel::clearFaults();
            if (code == TGAKIT_OK) {
                EXPECT_FALSE(fault.write);
                EXPECT_TRUE(readBytes(work / "kept.tga") == alone);
            } else {
                EXPECT_EQ(readText(work / "kept.tga"), "what was there");
            }
            EXPECT_EQ(namesIn(work), (std::vector<std::string>{"ahead.tga", "alone.tga", "kept.tga"}));
            EXPECT_EQ(testkernel::openHandles(), 0);
        }
        fs::remove(work / "kept.tga");
    }
}

}  // namespace

// The kit has the module's file opened with write gathering on (the test
// kernel records the opening thread's setting), gives the host's setting
// back, and fails a save whose last gathered write failed at the close,
// which the module does not look at: the target as it was, no temporary.
TEST_F(KitSaveTest, TheModulesFileGathersItsWritesAndAFailureAtTheCloseFailsTheSave) {
    Bytes pixels = noise(6 * 3 * 3, 4);
    TgaKitSaveOptions options = {};
    for (int32_t setting : {0, 1}) {
        for (int why : {0, ENOSPC, EIO}) {
            SCOPED_TRACE("setting " + std::to_string(setting) + " errno " + std::to_string(why));
            writeText(work / "kept.tga", "what was there");
            testkernel::clearLog();
            testkernel::failGatherAtClose(why);
            kernelGatherWrites(setting);
            TgaKitSaveResult result;
            int32_t code = save(pictureOf(6, 3, TGAKIT_FORMAT_RGB, pixels), options, path("kept.tga"), &result);
            EXPECT_EQ(kernelGatherWrites(0), setting);
            EXPECT_EQ(kernelTakeGatherFailure(), 0);  // the kit took it
            testkernel::clearFaults();
            std::vector<testkernel::Call> opens = testkernel::calls(testkernel::Op::Open);
            ASSERT_EQ(opens.size(), 1u);
            EXPECT_EQ(opens[0].c, 1);  // opened while gathering
            EXPECT_EQ(namesIn(work), std::vector<std::string>{"kept.tga"});
            if (why == 0) {
                EXPECT_EQ(code, TGAKIT_OK) << result.message;
                Bytes stored;  // bottom row first, blue, green, red
                for (int row = 2; row >= 0; --row)
                    for (int x = 0; x < 6; ++x)
                        for (int channel = 2; channel >= 0; --channel)
                            stored.push_back(pixels[(row * 6 + x) * 3 + channel]);
                EXPECT_EQ(readBytes(work / "kept.tga"), trueColorFile(6, 3, 24, 0, stored));
                continue;
            }
            EXPECT_EQ(code, RESULT_WRITE_FAILED);
            EXPECT_EQ(std::string(result.message),
                      std::string(tgaKitResultText(RESULT_WRITE_FAILED)) + ": " + strerror(why));
            EXPECT_EQ(readText(work / "kept.tga"), "what was there");
        }
    }
    EXPECT_EQ(testkernel::openHandles(), 0);
}
