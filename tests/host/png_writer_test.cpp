// SPDX-License-Identifier: MIT
// tgahost's PNG writer through the program: for every kind of picture, every
// --png-level and job count give the same file, whose pixels Pillow and
// ImageMagick read as the TGA's; bands of every size join into one stream.
#include <stdlib.h>

#include <string>
#include <vector>

#include "host_test_support.h"

namespace {

using namespace hosttest;

// A picture the writer is given: a TGA type and depth, its size.
struct PictureCase {
    const char *name;
    uint8_t imageType;  // 1 colour-mapped, 2 true colour, 3 gray, 10 run-length true colour
    uint8_t depth;
    uint16_t width;
    uint16_t height;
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
    if (picture.imageType == 1) {
        HeaderFields fields = tgatest::mappedHeader(0, 256, 24, picture.width, picture.height);
        return tgatest::tgaFile(fields, {}, tgatest::noise(256 * 3, 5), pixels);
    }
    uint8_t type = picture.imageType;
    HeaderFields fields = header(type, picture.width, picture.height, picture.depth, picture.depth == 32 ? 8 : 0);
    // Top-down, so that the rows run as the PNG's do.
    fields.descriptor |= 0x20;
    if (type == 10) pixels = tgatest::rleEncode(pixels, picture.depth / 8);
    return tgatest::tgaFile(fields, {}, {}, pixels);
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
    {"rgb", 2, 24, 1000, 600},   {"rgba", 2, 32, 700, 500}, {"rle_rgb", 10, 24, 900, 400},
    {"rgb16", 2, 16, 1100, 500}, {"gray", 3, 8, 1500, 800}, {"indexed", 1, 8, 1400, 900},
};

INSTANTIATE_TEST_SUITE_P(Pictures, PngWriterTest, ::testing::ValuesIn(kPictures),
                         [](const ::testing::TestParamInfo<PictureCase> &info) { return info.param.name; });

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
    {"few_rows", 2, 32, 37, 5}, {"width_1", 2, 24, 1, 9}, {"rgb16", 2, 16, 13, 7},
    {"indexed", 1, 8, 11, 6},   {"gray", 3, 8, 3, 4},     {"one_pixel", 2, 24, 1, 1},
};

INSTANTIATE_TEST_SUITE_P(SmallPictures, PngBandTest, ::testing::ValuesIn(kSmallPictures),
                         [](const ::testing::TestParamInfo<PictureCase> &info) { return info.param.name; });

}  // namespace
