// SPDX-License-Identifier: MIT
// tgahost's PNG writer through the program: for every kind of picture, every
// --png-level and job count give the same file, whose pixels Pillow and
// ImageMagick read as the TGA's; bands of every size join into one stream.
// Bottom-up run-length files, which are loaded whole before their rows are
// written, give the pixels and bytes of the same picture stored top-down.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "host_test_support.h"

namespace {

using namespace hosttest;

// A picture the writer is given: a TGA type and depth, its size, its rows'
// order.
struct PictureCase {
    const char *name;
    uint8_t imageType;  // 1 colour-mapped, 2 true colour, 3 gray, 9, 10, 11 their run-length forms
    uint8_t depth;
    uint16_t width;
    uint16_t height;
    bool bottomUp;           // stored bottom row first (Pillow's and most writers' order)
    bool zeroAlpha = false;  // every alpha value 0: the auto rule writes the picture opaque
};

// Pixel bytes in three bands of rows: a smooth ramp, noise and flat runs, so
// that rows take different filters and bands different deflations.
Bytes structuredPixels(const PictureCase &picture) {
    size_t pixelBytes = picture.depth / 8u;
    size_t rowBytes = size_t(picture.width) * pixelBytes;
    Bytes noise = tgatest::noise(rowBytes * picture.height, picture.width * 131u + picture.height);
    Bytes pixels(rowBytes * picture.height);
    for (size_t y = 0; y < picture.height; ++y) {
        for (size_t i = 0; i < rowBytes; ++i) {
            size_t at = y * rowBytes + i;
            if (y * 3 < picture.height) {
                pixels[at] = uint8_t(i / pixelBytes + y + i % pixelBytes * 40);
            } else if (y * 3 < picture.height * 2u) {
                pixels[at] = noise[at];
            } else {
                pixels[at] = uint8_t(i / 50 * 40);
            }
        }
    }
    return pixels;
}

Bytes tgaOf(const PictureCase &picture) {
    Bytes pixels = structuredPixels(picture);
    int pixelBytes = picture.depth / 8;
    if (picture.zeroAlpha)
        for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0;
    if (picture.bottomUp) {
        // The same picture in the file's other order: its rows reversed.
        size_t rowBytes = size_t(picture.width) * size_t(pixelBytes);
        Bytes stored(pixels.size());
        for (size_t y = 0; y < picture.height; ++y)
            memcpy(&stored[y * rowBytes], &pixels[(picture.height - 1 - y) * rowBytes], rowBytes);
        pixels.swap(stored);
    }
    uint8_t type = picture.imageType;
    bool runLength = type >= 9;
    HeaderFields fields;
    Bytes colorMap;
    if (type == 1 || type == 9) {
        fields = tgatest::mappedHeader(0, 256, 24, picture.width, picture.height);
        fields.imageType = type;
        colorMap = tgatest::noise(256 * 3, 5);
    } else {
        fields = header(type, picture.width, picture.height, picture.depth, picture.depth == 32 ? 8 : 0);
    }
    if (!picture.bottomUp) fields.descriptor |= 0x20;
    if (runLength) pixels = tgatest::rleEncode(pixels, pixelBytes);
    return tgatest::tgaFile(fields, {}, colorMap, pixels);
}

class PngWriterTest : public ::testing::TestWithParam<PictureCase> {
protected:
    void SetUp() override {
        if (!havePillow()) GTEST_SKIP() << "Pillow is not installed";
        work = makeWorkFolder();
        writeBytes(work / "in.tga", tgaOf(GetParam()));
        expected = withoutSize(pillowDumpIn(PILLOW_TOOL, work, work / "in.tga"));
        ASSERT_FALSE(expected.empty());
    }

    // Converts in.tga into out with the options given (a fresh name each).
    Bytes convert(const std::string &options, const std::string &out) {
        Outcome result = runIn(work, std::string("'") + TGAHOST_PATH + "' convert " + options + " in.tga " + out);
        EXPECT_EQ(result.status, 0) << options << ": " << result.err;
        return readBytes(work / out);
    }

    fs::path work;
    Bytes expected;  // RGBA as Pillow reads the TGA
};

TEST_P(PngWriterTest, EveryLevelAndJobCountWritesTheSamePixelsAndBytes) {
    bool magick = haveImageMagick();
    for (int level = 0; level <= 9; ++level) {
        std::string base = "L" + std::to_string(level);
        Bytes first = convert("-j 1 --png-level " + std::to_string(level), base + "j1.png");
        EXPECT_EQ(withoutSize(pillowDumpIn(PILLOW_TOOL, work, work / (base + "j1.png"))), expected)
            << "level " << level;
        if (magick) {
            EXPECT_EQ(magickPixelsIn(work, work / (base + "j1.png")), expected) << "level " << level;
        }
        // libspng, tgahost's own reader, reads it back too.
        Outcome back = runIn(work, std::string("'") + TGAHOST_PATH + "' convert " + base + "j1.png " + base + ".tga");
        EXPECT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(withoutSize(pillowDumpIn(PILLOW_TOOL, work, work / (base + ".tga"))), expected) << "level " << level;
        for (int jobs : {2, 3, 8, 15}) {
            std::string name = base + "j" + std::to_string(jobs) + ".png";
            EXPECT_EQ(convert("-j " + std::to_string(jobs) + " --png-level " + std::to_string(level), name), first)
                << "level " << level << ", -j " << jobs;
        }
    }
}

// Large enough for several bands of the default size and several IDAT chunks.
const PictureCase kPictures[] = {
    {"rgb", 2, 24, 1000, 600, false},   {"rgba", 2, 32, 700, 500, false}, {"rle_rgb", 10, 24, 900, 400, false},
    {"rgb16", 2, 16, 1100, 500, false}, {"gray", 3, 8, 1500, 800, false}, {"indexed", 1, 8, 1400, 900, false},
};

// Bottom-up run-length files that tgahost loads whole first, and a 16-bit
// one, which it streams. (Pillow refuses the gray run-length picture with a
// "buffer overrun" in either row order: the row-order test below covers it.)
const PictureCase kBottomUpPictures[] = {
    {"rle_rgb", 10, 24, 900, 400, true},         {"rle_rgba", 10, 32, 700, 500, true},
    {"rle_indexed", 9, 8, 1400, 900, true},      {"rle_rgb16", 10, 16, 1100, 500, true},
    {"uncompressed_rgb", 2, 24, 600, 300, true},
};

INSTANTIATE_TEST_SUITE_P(Pictures, PngWriterTest, ::testing::ValuesIn(kPictures),
                         [](const ::testing::TestParamInfo<PictureCase> &info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(BottomUp, PngWriterTest, ::testing::ValuesIn(kBottomUpPictures),
                         [](const ::testing::TestParamInfo<PictureCase> &info) { return info.param.name; });

// A bottom-up file gives the bytes of the same picture stored top-down, whose
// rows stream straight through: the whole load changes nothing but its speed,
// the auto rule's all-zero alpha included.
class PngRowOrderTest : public ::testing::TestWithParam<PictureCase> {};

TEST_P(PngRowOrderTest, BottomUpWritesTheBytesOfTopDown) {
    fs::path work = makeWorkFolder();
    PictureCase topDown = GetParam();
    topDown.bottomUp = false;
    writeBytes(work / "up.tga", tgaOf(GetParam()));
    writeBytes(work / "down.tga", tgaOf(topDown));
    // Bands of one and two rows too, so that a band's dictionary rows reach
    // back over several bands.
    for (const char *options : {"-j 1 --png-level 0", "-j 1", "-j 8", "-j 3 --png-level 9"}) {
        for (const char *band : {"", "TGAHOST_PNG_BAND_ROWS=1 ", "TGAHOST_PNG_BAND_ROWS=2 "}) {
            std::string run = std::string(band) + "'" + TGAHOST_PATH + "' convert " + options;
            Outcome up = runIn(work, run + " up.tga up.png");
            Outcome down = runIn(work, run + " down.tga down.png");
            ASSERT_EQ(up.status, 0) << options << ": " << up.err;
            ASSERT_EQ(down.status, 0) << options << ": " << down.err;
            EXPECT_EQ(readBytes(work / "up.png"), readBytes(work / "down.png")) << band << options;
            EXPECT_EQ(up.err.find("every alpha value is 0") != std::string::npos, GetParam().zeroAlpha) << up.err;
        }
    }
}

// A bottom-up run-length file cut short where its top rows would be: its
// bottom bands are on the threads when the load fails. One message, no
// output and no temporary, every band waited for.
TEST(PngBottomUpLoad, FileCutShortAfterItsBottomBandsStartedLeavesNothing) {
    fs::path work = makeWorkFolder();
    PictureCase picture = {"rle_rgb", 10, 24, 900, 400, true};
    Bytes file = tgaOf(picture);
    file.resize(file.size() * 6 / 10);
    writeBytes(work / "cut.tga", file);
    for (const char *run : {"-j 1", "-j 8", "TGAHOST_PNG_BAND_ROWS=1 -j 8", "TGAHOST_PNG_BAND_ROWS=3 -j 15"}) {
        std::string command = run;
        std::string environment;
        size_t split = command.find(' ');
        if (command.compare(0, 6, "TGAHOS") == 0) {
            environment = command.substr(0, split + 1);
            command = command.substr(split + 1);
        }
        Outcome result = runIn(work, environment + "'" + TGAHOST_PATH + "' convert " + command + " cut.tga out.png");
        EXPECT_EQ(result.status, 1) << run;
        EXPECT_NE(result.err.find("cut.tga"), std::string::npos) << run << ": " << result.err;
        EXPECT_NE(result.err.find("RESULT_READ_FAILED"), std::string::npos) << run << ": " << result.err;
        for (const auto &entry : fs::directory_iterator(work))
            EXPECT_EQ(entry.path().filename().string().find("out.png"), std::string::npos) << run << entry.path();
    }
}

const PictureCase kRowOrderPictures[] = {
    {"rle_rgb", 10, 24, 900, 400, true},
    {"rle_rgba", 10, 32, 700, 500, true},
    {"rle_rgba_zero_alpha", 10, 32, 300, 200, true, true},
    {"rle_gray", 11, 8, 1500, 800, true},
    {"rle_indexed", 9, 8, 1400, 900, true},
    {"rle_rgb16", 10, 16, 1100, 500, true},
    {"rle_one_pixel", 10, 24, 1, 1, true},
    {"rle_few_rows", 10, 24, 5, 6, true},
    {"rle_width_1", 10, 32, 1, 7, true},
};

INSTANTIATE_TEST_SUITE_P(Pictures, PngRowOrderTest, ::testing::ValuesIn(kRowOrderPictures),
                         [](const ::testing::TestParamInfo<PictureCase> &info) { return info.param.name; });

// A drawing: black rows, and rows of a few glyphs of colour set apart by runs
// of black, as text is. Filtered, the glyphs follow runs of zeros; the
// default level's deflation of such bands finds them again in the strings
// of those runs' ends, which zlib's own fast levels (level 2's) never hash:
// its file is half of level 2's, where zlib's level 3 without that search
// writes 0.9 of it.
Bytes drawnPixels(size_t width, size_t height) {
    const size_t glyphPixels = 6, glyphCount = 5;
    Bytes glyphs = tgatest::noise(glyphPixels * 3 * glyphCount, 11);
    Bytes gaps = tgatest::noise(width * height, 12);
    Bytes pixels(width * height * 3, 0);
    for (size_t y = 0; y < height; ++y) {
        if (y % 10 >= 7) continue;  // the space between lines
        size_t x = gaps[y * width] % 16;
        for (size_t i = 0; x + glyphPixels <= width; ++i) {
            size_t glyph = (y / 10 * 7 + i) % glyphCount;
            memcpy(&pixels[(y * width + x) * 3], &glyphs[glyph * glyphPixels * 3], glyphPixels * 3);
            x += glyphPixels + 8 + gaps[y * width + i] % 24;
        }
    }
    return pixels;
}

TEST(PngDrawingTest, DefaultLevelMatchesGlyphsAfterRunsOfBlack) {
    if (!havePillow()) GTEST_SKIP() << "Pillow is not installed";
    fs::path work = makeWorkFolder();
    const uint16_t width = 800, height = 600;
    HeaderFields fields = header(2, width, height, 24, 0);
    fields.descriptor |= 0x20;
    writeBytes(work / "in.tga", tgatest::tgaFile(fields, {}, {}, drawnPixels(width, height)));
    Bytes expected = withoutSize(pillowDumpIn(PILLOW_TOOL, work, work / "in.tga"));
    ASSERT_FALSE(expected.empty());
    struct Case {
        const char *options;
        const char *name;
    };
    const Case cases[] = {{"-j 1 --png-level 2", "level2.png"}, {"-j 1", "default.png"}, {"-j 3", "default3.png"}};
    for (const Case &one : cases) {
        Outcome result =
            runIn(work, std::string("'") + TGAHOST_PATH + "' convert " + one.options + " in.tga " + one.name);
        ASSERT_EQ(result.status, 0) << one.options << ": " << result.err;
        EXPECT_EQ(withoutSize(pillowDumpIn(PILLOW_TOOL, work, work / one.name)), expected) << one.options;
    }
    Bytes fast = readBytes(work / "level2.png"), standard = readBytes(work / "default.png");
    EXPECT_EQ(readBytes(work / "default3.png"), standard);
    EXPECT_LT(standard.size() * 4, fast.size() * 3) << standard.size() << " against level 2's " << fast.size();
}

// A write that fails while bands are still on the threads: reported, the
// output removed, every band waited for (no crash at the writer's release).
TEST_P(PngWriterTest, FailedWriteWithBandsInFlightRemovesTheOutput) {
    struct Case {
        const char *environment;
        const char *options;
    };
    const Case cases[] = {
        {"", "-j 1 --png-level 0"},
        {"", "-j 8"},
        {"TGAHOST_PNG_BAND_ROWS=1 ", "-j 8"},
        {"TGAHOST_PNG_BAND_ROWS=3 ", "-j 15 --png-level 9"},
    };
    for (const Case &one : cases) {
        // A file size limit of 64 KiB; SIGXFSZ ignored, so that writes fail with EFBIG.
        Outcome result = runIn(work, std::string("trap '' XFSZ; ulimit -f 64; ") + one.environment + "'" +
                                         TGAHOST_PATH + "' convert " + one.options + " in.tga out.png");
        EXPECT_EQ(result.status, 1) << one.environment << one.options;
        EXPECT_EQ(result.err,
                  "tgahost: out.png: not saved: the file could not be written completely: File too large (code -5, "
                  "RESULT_WRITE_FAILED)\n")
            << one.environment << one.options;
        // Neither the output nor its temporary is left.
        for (const auto &entry : fs::directory_iterator(work))
            EXPECT_EQ(entry.path().filename().string().find("out.png"), std::string::npos) << entry.path();
    }
}

// Bands of every size from one row to more than the picture: each joins the
// stream the decoders read, and the bytes stay those of one thread.
class PngBandTest : public PngWriterTest {};

TEST_P(PngBandTest, BandsOfEverySizeJoin) {
    int height = GetParam().height;
    bool magick = haveImageMagick();
    for (int level : {0, 3, 9}) {
        for (int rows = 1; rows <= height + 1; ++rows) {
            std::string band = "TGAHOST_PNG_BAND_ROWS=" + std::to_string(rows) + " ";
            std::string name = "L" + std::to_string(level) + "b" + std::to_string(rows);
            std::string options = " --png-level " + std::to_string(level);
            Outcome one =
                runIn(work, band + "'" + TGAHOST_PATH + "' convert -j 1" + options + " in.tga " + name + ".png");
            Outcome three =
                runIn(work, band + "'" + TGAHOST_PATH + "' convert -j 3" + options + " in.tga " + name + "j3.png");
            ASSERT_EQ(one.status, 0) << one.err;
            ASSERT_EQ(three.status, 0) << three.err;
            EXPECT_EQ(readBytes(work / (name + "j3.png")), readBytes(work / (name + ".png"))) << name;
            EXPECT_EQ(withoutSize(pillowDumpIn(PILLOW_TOOL, work, work / (name + ".png"))), expected) << name;
            if (magick) {
                EXPECT_EQ(magickPixelsIn(work, work / (name + ".png")), expected) << name;
            }
        }
    }
}

const PictureCase kSmallPictures[] = {
    {"few_rows", 2, 32, 37, 5, false}, {"width_1", 2, 24, 1, 9, false}, {"rgb16", 2, 16, 13, 7, false},
    {"indexed", 1, 8, 11, 6, false},   {"gray", 3, 8, 3, 4, false},     {"one_pixel", 2, 24, 1, 1, false},
};

INSTANTIATE_TEST_SUITE_P(SmallPictures, PngBandTest, ::testing::ValuesIn(kSmallPictures),
                         [](const ::testing::TestParamInfo<PictureCase> &info) { return info.param.name; });

}  // namespace
