// SPDX-License-Identifier: MIT
// tgahost's picture formats and command line at their edges: files whose
// claimed sizes overflow, an empty --out-dir, the module's width limits per
// depth, PAM tuple types, plain Netpbm, one rounding rule for 16-bit samples,
// and the messages and exit statuses that name the real cause.
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_test_support.h"
#include "tga_files.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tgatest::Bytes;
using tgatest::HeaderFields;

using namespace hosttest;

// Copies the string by its length and adds no terminator, so zero bytes inside a raw file's text
// survive.
Bytes textBytes(const std::string &text) { return Bytes(text.begin(), text.end()); }

// The left operand is taken by value: a temporary is extended in place, and a named one such as
// the PNG signature below stays as it was.
Bytes operator+(Bytes first, const Bytes &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A binary PAM of width x height with the header lines given (DEPTH, MAXVAL,
// TUPLTYPE...) and the samples.
Bytes pam(int width, int height, const std::string &lines, const Bytes &samples) {
    // ENDHDR follows the given lines directly, so they have to end in a newline. The sample count
    // is not checked against width, height and depth, which lets a test claim far more than the
    // file holds.
    return textBytes("P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\n" + lines +
                     "ENDHDR\n") +
           samples;
}

// The samples of a PAM that tgahost wrote (after its ENDHDR line).
Bytes pamSamples(const Bytes &file) {
    std::string text(file.begin(), file.end());
    // The 7 below is the length of "ENDHDR\n". A file without that line gives no samples, which
    // then fails the comparison with the expected ones instead of reading from a wrong place.
    size_t end = text.find("ENDHDR\n");
    return end == std::string::npos ? Bytes() : Bytes(file.begin() + long(end + 7), file.end());
}

// SetUp stores the work folder before each test body runs. Commands are started in it and file()
// builds paths below it, so a relative name on a command line and the path a check reads mean the
// same file.
class HostFormatsTest : public ::testing::Test {
protected:
    void SetUp() override { work = makeWorkFolder(); }

    Outcome run(const std::string &command) { return runIn(work, command); }
    // The program's path is quoted, but the arguments go to the shell as written. A test therefore
    // quotes its own names, and '' in the arguments arrives as an empty argument.
    Outcome host(const std::string &arguments) { return run(std::string("'") + TGAHOST_PATH + "' " + arguments); }
    fs::path file(const std::string &name) const { return work / name; }

    // RGBA pixels as ImageMagick reads them, upright.
    Bytes magickPixels(const fs::path &picture) { return magickPixelsIn(work, picture); }
    void python(const std::string &script) {
        // The script stands in double quotes for the shell, so its Python strings have to use
        // single quotes, and a dollar sign or backquote in it would be expanded. Line breaks pass
        // through unchanged.
        std::string command = "cd '" + work.string() + "' && /usr/bin/python3 -c \"" + script + "\"";
        ASSERT_EQ(system(command.c_str()), 0) << command;
    }

    fs::path work;
};

// -- files whose claimed sizes overflow 32 bits ------------------------------

struct HugeClaim {
    const char *name;
    Bytes file;
};

// Worked sizes: 34179 x 41887 x 3 is 4294967319, which is 2^32 + 23. 32768 x 32769 x 4 is 2^32 +
// 131072. 32768 x 32768 pixels of 2 samples at 2 bytes each are exactly 2^32 bytes, as are 65536 x
// 65536 gray bytes. The PBM's rows take 125000 bytes, and 34360 of them make 4295000000, again
// just above 2^32. A count that wrapped to 23 would find enough bytes in a file of 64 and pass for
// a whole picture.
TEST_F(HostFormatsTest, HugeClaimedSizesAreTruncatedFilesNotCrashes) {
    // Each claims about 2^32 samples: in a 32-bit size_t the count wraps to
    // 23 and 131072, and the files hold that many bytes (the Windows build
    // runs the same cases under Wine, scripts/test-windows.sh).
    const HugeClaim cases[] = {
        {"wrap.ppm", textBytes("P6\n34179 41887\n255\n") + Bytes(64, 7)},
        {"wrap.pam", pam(32768, 32769, "DEPTH 4\nMAXVAL 255\n", Bytes(131072, 7))},
        {"wrap16.pam", pam(32768, 32768, "DEPTH 2\nMAXVAL 65535\nTUPLTYPE GRAYSCALE_ALPHA\n", Bytes(64, 7))},
        {"wrap.pgm", textBytes("P5\n65536 65536\n255\n") + Bytes(64, 7)},
        {"wrapplain.pgm", textBytes("P2\n65536 65536\n255\n1 2 3\n")},
        {"wrap.pbm", textBytes("P4\n1000000 34360\n") + Bytes(64, 7)},
    };
    for (const HugeClaim &c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(file(c.name), c.file);
        Outcome result = host(std::string("convert ") + c.name + " out.tga");
        EXPECT_EQ(result.status, 1) << result.err;
        EXPECT_NE(result.err.find(std::string("tgahost: ") + c.name + ": the file is truncated"), std::string::npos)
            << result.err;
        // A truncated input must not leave an output behind, not even a partial one.
        EXPECT_FALSE(fs::exists(file("out.tga")));
    }
}

// -- an empty --out-dir and outputs that are inputs -------------------------

struct ArgumentCase {
    const char *arguments;
    const char *message;  // expected in standard error
};

// An empty --out-dir is a usage error, so it ends with status 2 and both inputs stay byte for byte
// the same. An output that names its own input is allowed and has to keep the picture.
TEST_F(HostFormatsTest, EmptyOutDirAndSelfOverwriteLeaveTheInputs) {
    Bytes a = tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3});
    Bytes b = tgatest::tgaFile(header(3, 1, 1, 8), {}, {}, {9});
    const ArgumentCase cases[] = {
        {"convert --out-dir '' a.tga b.tga", "--out-dir: is empty"},
        {"convert --out-dir '' --to tga a.tga b.tga", "--out-dir: is empty"},
    };
    for (const ArgumentCase &c : cases) {
        SCOPED_TRACE(c.arguments);
        // Both inputs are written anew in each round, so a file damaged by one command line cannot
        // make the next one fail or pass.
        writeBytes(file("a.tga"), a);
        writeBytes(file("b.tga"), b);
        Outcome result = host(c.arguments);
        EXPECT_EQ(result.status, 2) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(readBytes(file("a.tga")), a);
        EXPECT_EQ(readBytes(file("b.tga")), b);
    }
    // An output that is its input is converted in place: the input is read
    // before the output's temporary replaces it, so each keeps its picture.
    const char *const inPlace[] = {
        "convert a.tga a.tga",
        "convert a.tga ./a.tga",
        "convert --out-dir . --to tga a.tga b.tga",
        "convert --out-dir ./ --to tga ./a.tga",
    };
    for (const char *arguments : inPlace) {
        SCOPED_TRACE(arguments);
        writeBytes(file("a.tga"), a);
        writeBytes(file("b.tga"), b);
        Outcome result = host(arguments);
        EXPECT_EQ(result.status, 0) << result.err;
        // The picture is judged by converting it once more, not by comparing TGA bytes, since a
        // rewritten file may differ around its pixels. Where a command line does not name b.tga,
        // the second conversion shows that it was left alone.
        ASSERT_EQ(host("convert a.tga a.ppm").status, 0);
        // TGA stores blue, green, red and PPM red, green, blue, so the stored 1, 2, 3 come out as
        // 3, 2, 1.
        EXPECT_EQ(readBytes(file("a.ppm")), textBytes("P6\n1 1\n255\n") + Bytes({3, 2, 1}));
        ASSERT_EQ(host("convert b.tga b.pgm").status, 0);
        EXPECT_EQ(readBytes(file("b.pgm")), textBytes("P5\n1 1\n255\n") + Bytes({9}));
    }
}

// Outputs are named by the input's file name alone, so one/x.tga and two/x.tga both ask for
// out/x.ppm. The first one given gets it; the second is reported and turns the exit status to 1,
// although one file was converted.
TEST_F(HostFormatsTest, BatchNeverWritesOneOutputTwice) {
    fs::create_directories(file("one"));
    fs::create_directories(file("two"));
    writeBytes(file("one/x.tga"), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3}));
    writeBytes(file("two/x.tga"), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {4, 5, 6}));
    Outcome result = host("convert --out-dir out --to ppm one/x.tga two/x.tga");
    EXPECT_EQ(result.status, 1);
    // Compared as a whole: the clash is the one thing said on standard error.
    EXPECT_EQ(result.err, "tgahost: two/x.tga: not converted: its output out/x.ppm is that of one/x.tga too\n");
    // 3, 2, 1 is the picture of one/x.tga; had the second input replaced it, the pixel would read
    // 6, 5, 4.
    EXPECT_EQ(readBytes(file("out/x.ppm")), textBytes("P6\n1 1\n255\n") + Bytes({3, 2, 1}));
}

// -- the module's width limits ------------------------------------------------

struct WidthCase {
    int bitsPerPixel;
    int width;
    // When true, message is null and must not be used; the loop below branches on this field
    // first.
    bool saved;
    const char *message;  // expected in standard error when refused
};

// Each depth is tried at its limit and one pixel above. In bytes per row the limits are 64000 at
// 8, 16 and 32 bits but 60000 at 24 bits (20000 x 3), so they cannot be derived from one common
// row size. The advice in a refusal lists the lower depths whose limit still holds the width:
// 16001 fits 8, 16 and 24 bits, and 64001 at 8 bits has none to offer. Width 65536 exceeds the
// format's 16-bit field, and that reason comes before the module's limit.
TEST_F(HostFormatsTest, TgaOutputStaysWithinTheWidthTheModuleReadsBack) {
    const WidthCase cases[] = {
        {8, 64000, true, nullptr},
        {8, 64001, false, "width 64001 is above the module's limit of 64000 pixels at 8 bits per pixel"},
        {16, 32000, true, nullptr},
        {16, 32001, false,
         "width 32001 is above the module's limit of 32000 pixels at 16 bits per pixel; --bpp 8 would hold it"},
        {24, 20000, true, nullptr},
        {24, 20001, false,
         "width 20001 is above the module's limit of 20000 pixels at 24 bits per pixel; --bpp 8, 16 would hold it"},
        {32, 16000, true, nullptr},
        {32, 16001, false,
         "width 16001 is above the module's limit of 16000 pixels at 32 bits per pixel; --bpp 8, 16, 24 would hold it"},
        {8, 65536, false, "a TGA file holds at most 65535 x 65535 pixels; the picture is 65536 x 1"},
    };
    for (const WidthCase &c : cases) {
        std::string name = "w" + std::to_string(c.width) + "_" + std::to_string(c.bitsPerPixel);
        SCOPED_TRACE(name);
        // Gray for 8 bits (a gray ramp colour map), else two colours of RGB.
        int channels = c.bitsPerPixel == 8 ? 1 : 3;
        Bytes samples(size_t(c.width) * size_t(channels));
        // The period of 7 does not divide by the 3 channels, so the high value moves through them:
        // sample 0 is red of pixel 0, sample 7 green of pixel 2, sample 14 blue of pixel 4.
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint8_t(i % 7 == 0 ? 200 : 10);
        writeBytes(file(name + ".pam"),
                   pam(c.width, 1, "DEPTH " + std::to_string(channels) + "\nMAXVAL 255\n", samples));
        Outcome save = host("convert --bpp " + std::to_string(c.bitsPerPixel) + " " + name + ".pam " + name + ".tga");
        if (c.saved) {
            ASSERT_EQ(save.status, 0) << save.err;
            // What tgahost writes, the module reads back.
            Outcome info = host("info --json " + name + ".tga");
            // A save that succeeds is not enough: the file must also load again, which is the
            // reason for keeping a limit on output at all.
            EXPECT_EQ(info.status, 0) << info.err;
            Outcome back = host("convert " + name + ".tga " + name + "_back.pam");
            EXPECT_EQ(back.status, 0) << back.err;
        } else {
            EXPECT_EQ(save.status, 1);
            // The refusal names the output file, as the picture itself was read without trouble.
            EXPECT_EQ(save.err, "tgahost: " + name + ".tga: not saved: " + c.message + "\n");
            EXPECT_FALSE(fs::exists(file(name + ".tga")));
        }
    }
}

// 65536 is one more than the 16-bit width field of a TGA header holds. Unlike the PAM of the same
// width above, the PNG is refused by its reader, so the message names the input and not the
// output.
TEST_F(HostFormatsTest, PngWiderThanTgaNamesTheLimit) {
    if (!havePillow()) GTEST_SKIP() << "Pillow is not installed for /usr/bin/python3";
    python("from PIL import Image; Image.new('L', (65536, 1)).save('wide.png')");
    // Refused as the PNG is read, before its pixels are allocated.
    Outcome wide = host("convert wide.png wide.tga");
    EXPECT_EQ(wide.status, 1);
    EXPECT_EQ(wide.err,
              "tgahost: wide.png: a PNG of 65536 x 1 pixels cannot be saved as TGA (at most 65535 x 65535)\n");
    EXPECT_FALSE(fs::exists(file("wide.tga")));
}

// -- PAM tuple types ----------------------------------------------------------

struct TupleCase {
    const char *name;
    // Has to begin with "DEPTH " and a single digit, because the test takes the depth from the
    // character at index 6.
    std::string lines;  // DEPTH, MAXVAL, TUPLTYPE lines
    Bytes samples;
    const char *refusal;  // null: read; else expected in standard error
    std::string written;  // the header lines tgahost's PAM output has
    Bytes expected;       // and its samples
};

// Each accepted row makes a round trip from PAM to TGA and back, and what returns depends on the
// TGA's depth in between. Gray returns as three equal samples, gray with alpha as four, and RGB
// and RGBA as they went in. A refused row has to name its own file and the tuple type or depth at
// fault, and leave no TGA.
TEST_F(HostFormatsTest, PamTupleTypesAreHonouredOrRefusedByName) {
    const std::vector<TupleCase> cases = {
        {"gray", "DEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE\n", {0, 128}, nullptr, "TUPLTYPE GRAYSCALE\n", {0, 128}},
        {"grayalpha",
         "DEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\n",
         {10, 0, 20, 255},
         nullptr,
         "TUPLTYPE GRAYSCALE_ALPHA\n",
         {10, 0, 20, 255}},
        {"rgb",
         "DEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\n",
         {1, 2, 3, 4, 5, 6},
         nullptr,
         "TUPLTYPE RGB\n",
         {1, 2, 3, 4, 5, 6}},
        {"rgba",
         "DEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n",
         {1, 2, 3, 0, 4, 5, 6, 200},
         nullptr,
         "TUPLTYPE RGB_ALPHA\n",
         {1, 2, 3, 0, 4, 5, 6, 200}},
        {"bw", "DEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE\n", {0, 1}, nullptr, "TUPLTYPE GRAYSCALE\n", {0, 255}},
        {"bwalpha",
         "DEPTH 2\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE_ALPHA\n",
         {1, 0, 0, 1},
         nullptr,
         "TUPLTYPE GRAYSCALE_ALPHA\n",
         {255, 0, 0, 255}},
        // Netpbm joins several TUPLTYPE lines with a blank; the first word
        // names the type.
        {"twolines",
         "DEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nTUPLTYPE with a comment\n",
         {7, 8, 9},
         nullptr,
         "TUPLTYPE RGB\n",
         {7, 8, 9}},
        {"words", "DEPTH 1\nMAXVAL 255\nTUPLTYPE GRAYSCALE  linear\n", {33}, nullptr, "TUPLTYPE GRAYSCALE\n", {33}},
        {"none", "DEPTH 2\nMAXVAL 255\n", {5, 6}, nullptr, "TUPLTYPE GRAYSCALE_ALPHA\n", {5, 6}},
        {"cmyk",
         "DEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\n",
         {255, 0, 0, 0},
         "unsupported PAM file: tuple type 'CMYK'",
         "",
         {}},
        {"mismatch",
         "DEPTH 3\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n",
         {1, 2, 3},
         "tuple type RGB_ALPHA has depth 4, the header says 3",
         "",
         {}},
        {"bwmaxval",
         "DEPTH 1\nMAXVAL 255\nTUPLTYPE BLACKANDWHITE\n",
         {0},
         "tuple type BLACKANDWHITE needs maxval 1",
         "",
         {}},
        {"depth5",
         "DEPTH 5\nMAXVAL 255\n",
         {1, 2, 3, 4, 5},
         "unsupported PAM file: depth 5 without a tuple type",
         "",
         {}},
    };
    for (const TupleCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The row count is fixed at 1, so the width is the samples divided by the depth digit: the
        // 8 samples of "rgba" at depth 4 make 2 pixels. The quotient has to come out even for the
        // header to match the data.
        int pixels = int(c.samples.size()) / (c.lines[6] - '0');
        writeBytes(file(std::string(c.name) + ".pam"), pam(pixels, 1, c.lines, c.samples));
        // PAM -> TGA (at 32 bits: no colour map between) -> PAM.
        std::string base = c.name;
        // The expected tuple type steers the test: GRAY and ALPHA in it choose the depth to save
        // at and the form the samples return in. A refused row has an empty one and takes the
        // 32-bit option, which does not matter as nothing is saved.
        bool alpha = c.written.find("ALPHA") != std::string::npos;
        bool gray = c.written.find("GRAY") != std::string::npos;
        std::string depth = gray && !alpha ? "" : "--bpp 32 ";
        Outcome save = host("convert " + depth + base + ".pam " + base + ".tga");
        if (c.refusal != nullptr) {
            EXPECT_EQ(save.status, 1);
            EXPECT_NE(save.err.find(std::string("tgahost: ") + c.name + ".pam: "), std::string::npos) << save.err;
            EXPECT_NE(save.err.find(c.refusal), std::string::npos) << save.err;
            EXPECT_FALSE(fs::exists(file(base + ".tga")));
            continue;
        }
        ASSERT_EQ(save.status, 0) << save.err;
        ASSERT_EQ(host("convert " + base + ".tga " + base + "_back.pam").status, 0);
        Bytes back = readBytes(file(base + "_back.pam"));
        std::string backText(back.begin(), back.end());
        if (gray && !alpha) {
            // An 8-bit gray TGA comes back through its colour map: RGB.
            Bytes rgb;
            // {0, 128} becomes 0, 0, 0, 128, 128, 128.
            for (uint8_t sample : c.expected) rgb.insert(rgb.end(), 3, sample);
            EXPECT_EQ(pamSamples(back), rgb);
        } else if (gray) {
            // 32 bits hold gray and alpha as RGBA.
            Bytes rgba;
            // Samples are taken in pairs of gray and alpha: {10, 0, 20, 255} becomes 10, 10, 10,
            // 0, 20, 20, 20, 255. The gray of a fully transparent pixel has to survive, so colour
            // must not be multiplied by alpha on the way.
            for (size_t i = 0; i < c.expected.size(); i += 2) {
                rgba.insert(rgba.end(), 3, c.expected[i]);
                rgba.push_back(c.expected[i + 1]);
            }
            EXPECT_EQ(pamSamples(back), rgba);
        } else {
            // Here the tuple type is compared as well; in the two gray branches it has changed
            // through the TGA, so only the samples are.
            EXPECT_NE(backText.find(c.written), std::string::npos) << backText.substr(0, 80);
            EXPECT_EQ(pamSamples(back), c.expected);
        }
    }
}

// -- plain Netpbm -------------------------------------------------------------

struct PlainCase {
    const char *name;
    std::string text;
    // False means one expected value per pixel, which the test repeats three times before it
    // compares.
    bool colour;     // PPM: RGB samples
    Bytes expected;  // 8-bit samples: gray, or RGB
};

// Samples are scaled to 0 to 255 by their maxval. With maxval 15, 7 becomes 7 x 255 / 15 = 119;
// with 65535, 255 becomes 0.99 and rounds to 1, and 32768 becomes 127.502 and rounds to 128. In
// the raw PBM a row of 10 pixels takes 2 bytes, the last 6 bits being padding: A0 40 is 1010000001
// and then six bits that must not show up as pixels.
TEST_F(HostFormatsTest, PlainAndBitmapNetpbmAreRead) {
    const std::vector<PlainCase> cases = {
        // PBM: 1 is black; plain PBM digits need no blanks between them.
        {"plain.pbm", "P1\n# a comment\n3 2\n1 0 1\n010\n", false, {0, 255, 0, 255, 0, 255}},
        {"plain.pgm", "P2\n2 2\n65535\n0 255\n65535 32768\n", false, {0, 1, 255, 128}},
        {"plain15.pgm", "P2 3 1 15 0 7 15\n", false, {0, 119, 255}},
        {"plain.ppm", "P3\n2 1\n255\n10 20 30\n# between samples\n40 50 60\n", true, {10, 20, 30, 40, 50, 60}},
        // Raw PBM: rows padded to whole bytes.
        {"raw.pbm",
         std::string("P4\n10 2\n") + char(0xA0) + char(0x40) + char(0xFF) + char(0xC0),
         false,
         {0, 255, 0, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // Asked once before the loop. Without ImageMagick the test is not skipped; it just drops the
    // second opinion and still checks the expected samples.
    bool magick = haveImageMagick();
    for (const PlainCase &c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(file(c.name), textBytes(c.text));
        std::string tga = std::string(c.name) + ".tga";
        // 24 bits: the samples as they are, no colour map between.
        Outcome save = host(std::string("convert --bpp 24 ") + c.name + " " + tga);
        ASSERT_EQ(save.status, 0) << save.err;
        ASSERT_EQ(host("convert " + tga + " back.pam").status, 0);
        Bytes rgb = c.expected;
        if (!c.colour) {
            rgb.clear();
            for (uint8_t sample : c.expected) rgb.insert(rgb.end(), 3, sample);
        }
        EXPECT_EQ(pamSamples(readBytes(file("back.pam"))), rgb);
        // ImageMagick reads the Netpbm file as tgahost does (within one
        // level: its own rounding of small maxvals).
        if (magick) {
            Bytes theirs = magickPixels(file(c.name)), ours = magickPixels(file(tga));
            // The sizes have to match first, as the loop below indexes both pictures by the length
            // of one.
            ASSERT_EQ(theirs.size(), ours.size());
            for (size_t i = 0; i < theirs.size(); ++i) EXPECT_LE(abs(int(theirs[i]) - int(ours[i])), 1) << i;
        }
    }
}

// The arguments field holds a file's text here, not a command line. Sample numbers in the messages
// count from 0: a 2 x 2 bitmap with three digits lacks sample 3, and in "1 256" the value above
// the maxval is sample 1. The third file has 2 of the 3 samples its one pixel needs.
TEST_F(HostFormatsTest, BrokenPlainNetpbmIsNamed) {
    const ArgumentCase cases[] = {
        {"P1\n2 2\n1 0 1\n", "the file is truncated or holds a sample other than 0 and 1 (sample 3)"},
        {"P2\n2 1\n255\n1 256\n", "a sample that is not a number from 0 to 255 (sample 1)"},
        {"P3\n1 1\n255\n1 2\n", "the file is truncated"},
        {"P2\n0 1\n255\n", "0 x 1 pixels of maxval 255"},
    };
    for (const ArgumentCase &c : cases) {
        SCOPED_TRACE(c.arguments);
        // One file name serves PBM, PGM and PPM alike, so the reader has to tell them apart by the
        // P1, P2 or P3 at the start.
        writeBytes(file("bad.pnm"), textBytes(c.arguments));
        Outcome result = host("convert bad.pnm bad.tga");
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

// -- one rounding rule for 16-bit samples -------------------------------------

TEST_F(HostFormatsTest, SixteenBitSamplesRoundAlikeFromPngAndPam) {
    if (!havePillow()) GTEST_SKIP() << "Pillow is not installed for /usr/bin/python3";
    // The values are chosen to tell rounding rules apart. 0x00FF is 255 x 255 / 65535 = 0.99 and
    // gives 1, where taking the high byte would give 0. 0x0080 is 0.498 and gives 0, where adding
    // 128 before taking the high byte would give 1.
    const std::vector<unsigned> values = {0x0000, 0x007F, 0x0080, 0x00FF, 0x0101, 0x7FFF, 0x8080, 0xFEFF, 0xFFFF};
    std::string list;
    Bytes samples;
    Bytes expected;
    for (unsigned value : values) {
        list += (list.empty() ? "" : ",") + std::to_string(value);
        // PAM stores a 16-bit sample with its high byte first: 0x7FFF goes in as 7F, FF.
        samples.push_back(uint8_t(value >> 8));
        samples.push_back(uint8_t(value));
        // Adding 32767, half the divisor, makes the integer division round to the nearest value.
        // The largest sum, 65535 x 255 + 32767 = 16744192, fits easily in 32 bits. Each value is
        // entered three times because the gray picture passes through a 24-bit TGA.
        expected.insert(expected.end(), 3, uint8_t((value * 255 + 32767) / 65535));  // round(v x 255 / 65535)
    }
    python("from PIL import Image; i = Image.new('I;16', (" + std::to_string(values.size()) + ", 1)); i.putdata([" +
           list + "]); i.save('g16.png')");
    writeBytes(file("g16.pam"), pam(int(values.size()), 1, "DEPTH 1\nMAXVAL 65535\nTUPLTYPE GRAYSCALE\n", samples));
    for (const char *source : {"g16.png", "g16.pam"}) {
        SCOPED_TRACE(source);
        // Both sources are saved at 24 bits, so no colour map or quantizing can hide a difference
        // in rounding.
        ASSERT_EQ(host(std::string("convert --bpp 24 ") + source + " out.tga").status, 0);
        ASSERT_EQ(host("convert out.tga out.pam").status, 0);
        EXPECT_EQ(pamSamples(readBytes(file("out.pam"))), expected);
    }
}

// The 1001 text chunks say nothing about the picture, and their number must not make the reader
// give up. The whole way to PPM is taken, so the pixels behind the chunks are shown to arrive too.
TEST_F(HostFormatsTest, PngWithThousandsOfTextChunksIsRead) {
    if (!havePillow()) GTEST_SKIP() << "Pillow is not installed for /usr/bin/python3";
    python(
        "from PIL import Image, PngImagePlugin\n"
        "info = PngImagePlugin.PngInfo()\n"
        "for i in range(1001): info.add_text('key%d' % i, 'value')\n"
        "Image.new('RGB', (3, 2), (10, 20, 30)).save('text.png', pnginfo=info)");
    Outcome result = host("convert text.png text.tga");
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(host("convert text.tga text.ppm").status, 0);
    Bytes ppm = readBytes(file("text.ppm"));
    // 3 x 2 pixels of 3 bytes are 18. The size is asserted first because stepping back 3 bytes
    // from the end of a shorter file would be out of range.
    ASSERT_GE(ppm.size(), 18u);
    EXPECT_EQ(Bytes(ppm.end() - 3, ppm.end()), (Bytes{10, 20, 30}));
}

// -- Netpbm output ------------------------------------------------------------

TEST_F(HostFormatsTest, NetpbmOutputMatchesItsNameAndNeverHasWidthZero) {
    // 2 x 1, 24 bits: red, then white.
    writeBytes(file("a.tga"), tgatest::tgaFile(header(2, 2, 1, 24), {}, {}, {0, 0, 255, 255, 255, 255}));
    ASSERT_EQ(host("convert a.tga a.pgm").status, 0);
    // PGM: P5 and the luma of each pixel (Rec. 601: red is 76).
    EXPECT_EQ(readBytes(file("a.pgm")), textBytes("P5\n2 1\n255\n") + Bytes({76, 255}));
    if (haveImageMagick()) {
        // ImageMagick's pixels are RGBA, so each gray value stands three times, followed by an
        // opaque 255.
        EXPECT_EQ(magickPixels(file("a.pgm")), (Bytes{76, 76, 76, 255, 255, 255, 255, 255}));
    }
    ASSERT_EQ(host("convert --out-dir out --to pgm a.tga").status, 0);
    // The batch route with --to has to give the same bytes as naming the output directly.
    EXPECT_EQ(readBytes(file("out/a.pgm")), readBytes(file("a.pgm")));

    // A TGA of width 0 is one the module reads; no Netpbm file can hold it.
    writeBytes(file("empty.tga"), tgatest::headerBytes(header(2, 0, 3, 24)));
    for (const char *target : {"empty.pam", "empty.ppm", "empty.pgm"}) {
        SCOPED_TRACE(target);
        Outcome result = host(std::string("convert empty.tga ") + target);
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("file cannot hold a picture of 0 x 3 pixels"), std::string::npos) << result.err;
        EXPECT_FALSE(fs::exists(file(target)));
    }
}

// -- messages that name the real cause, and exit statuses --------------------

struct MessageCase {
    const char *arguments;
    int status;
    const char *message;  // expected in standard error
};

// Status 1 stands for a file that failed and 2 for a command line refused as it stands. A band's
// last row is first + count - 1, so 40 and 10 give 40 to 49, beyond row 44, and a band of one row
// is named without a range. The hint about folders depends on the command: with --out-dir already
// given it names -r alone, without it both options.
TEST_F(HostFormatsTest, MessagesNameTheRealCause) {
    // 2 x 45 rows, uncompressed; the same rows run-length encoded; a folder;
    // a PNG and a PBM with TGA names.
    writeBytes(file("rows.tga"), tgatest::tgaFile(header(2, 2, 45, 24), {}, {}, tgatest::noise(2 * 45 * 3, 5)));
    writeBytes(file("rle.tga"),
               tgatest::tgaFile(header(10, 2, 45, 24), {}, {}, tgatest::rleEncode(tgatest::noise(2 * 45 * 3, 5), 3)));
    fs::create_directories(file("folder.tga"));
    // Just the PNG signature, followed by zeros: enough to be recognised, though no PNG reader
    // could decode it. The messages therefore have to come from the first bytes and not from an
    // attempt to read a picture.
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    writeBytes(file("png.tga"), png + Bytes(40, 0));
    // 9 bytes, fewer than a TGA header has, and still expected to be called a Netpbm file rather
    // than a file that is too short.
    writeBytes(file("pbm.tga"), textBytes("P1\n1 1\n1\n"));
    writeBytes(file("a.tga"), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3}));
    const MessageCase cases[] = {
        {"load rows.tga --first 40 --count 10", 1,
         "tgahost: rows.tga: the band (rows 40 to 49) lies outside the picture's rows 0 to 44"},
        {"load rows.tga --first -1 --count 2", 1, "the band (rows -1 to 0) lies outside the picture's rows 0 to 44"},
        {"load rows.tga --first 45 --count 1", 1, "the band (row 45) lies outside the picture's rows 0 to 44"},
        {"load rle.tga --first 3 --count 2", 0,
         "tgahost: rle.tga: note: --first and --count are ignored for run-length files: every row is delivered"},
        {"info folder.tga", 1, "tgahost: folder.tga: is a directory, not a file (code -10, RESULT_OPEN_FAILED)\n"},
        {"load folder.tga", 1, "tgahost: folder.tga: is a directory, not a file (code -10, RESULT_OPEN_FAILED)\n"},
        {"convert folder.tga out.png", 1,
         "tgahost: folder.tga: is a directory, not a file (code -10, RESULT_OPEN_FAILED)\n"
         "tgahost: folder.tga: note: --out-dir DIR -r converts the files in it\n"},
        {"convert --out-dir out folder.tga a.tga", 1,
         "tgahost: folder.tga: is a directory, not a file (code -10, RESULT_OPEN_FAILED)\n"
         "tgahost: folder.tga: note: -r (--recursive) converts the files in it\n"},
        {"info png.tga", 1,
         "tgahost: png.tga: not a TGA file: a PNG file (tgahost convert png.tga OUT.tga turns it into one) (code -9, "
         "RESULT_BAD_FORMAT)\n"},
        {"load png.tga", 1, "tgahost: png.tga: not a TGA file: a PNG file"},
        {"info pbm.tga", 1, "tgahost: pbm.tga: not a TGA file: a Netpbm (PBM/PPM) file"},
        {"convert png.tga out.png", 2, "tgahost: png.tga: not converted: a PNG file; only TGA files convert to png"},
        {"convert pbm.tga out.pam", 2, "only TGA files convert to pam"},
        {"convert --out-dir out --to ppm a.tga pbm.tga", 2, "tgahost: pbm.tga: not converted"},
        {"convert a.tga folder.tga", 1,
         "tgahost: folder.tga: not saved: the file could not be created: Is a directory (code -14, "
         "RESULT_CREATE_FAILED)"},
        {"convert a.tga a.gif", 2, "unknown output format: name it .png, .pam, .ppm, .pgm or .tga"},
        {"help nothing", 2, "tgahost: help: no command 'nothing'; the commands are info, load and convert"},
    };
    for (const MessageCase &c : cases) {
        SCOPED_TRACE(c.arguments);
        Outcome result = host(c.arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        // A search and not a comparison, so a row may give just the part of the message that
        // matters to it.
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        // A code is never shown bare: "(0)" would read like success.
        EXPECT_EQ(result.err.find("(0)"), std::string::npos) << result.err;
    }
}

TEST_F(HostFormatsTest, NegativeCountReachesTheModuleAsGiven) {
    // Not a usage error: fltLoad judges it, and delivers no row.
    writeBytes(file("rows.tga"), tgatest::tgaFile(header(2, 2, 45, 24), {}, {}, tgatest::noise(2 * 45 * 3, 5)));
    Outcome result = host("load rows.tga --count -3");
    // A count of -3 is no failure: status 0, no rows and nothing on standard error. A negative
    // --first, in the table above, is refused as lying outside the picture.
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("0 rows delivered"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
}

// Both forms of output are checked on failure. In text form the state after the load goes to
// standard output and the reason to standard error; in JSON form the reason travels in the object
// itself, without the program and file names in front.
TEST_F(HostFormatsTest, FailedLoadSaysWhatIsNotSetAndJsonCarriesTheMessage) {
    writeBytes(file("rows.tga"), tgatest::tgaFile(header(2, 2, 3, 24), {}, {}, tgatest::noise(18, 5)));
    Outcome text = host("load missing.tga");
    EXPECT_EQ(text.status, 1);
    EXPECT_NE(text.out.find("orientation -1 (not set), colorOrder -1 (not set)"), std::string::npos) << text.out;
    EXPECT_NE(text.err.find("the file could not be opened: No such file or directory"), std::string::npos) << text.err;

    // Rows 2 to 3, as 2 + 2 - 1 = 3, where the picture ends at row 2.
    Outcome band = host("load --json rows.tga --first 2 --count 2");
    EXPECT_EQ(band.status, 1);
    // The parser throws on anything before or after the object, so this also shows that standard
    // output holds one JSON value and nothing else.
    json line = json::parse(band.out);
    EXPECT_EQ(line["result"], -7);
    EXPECT_EQ(line["message"], "the band (rows 2 to 3) lies outside the picture's rows 0 to 2");

    Outcome good = host("load --json rows.tga");
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(json::parse(good.out)["message"], "success");
}

TEST_F(HostFormatsTest, HelpNamesEachCommand) {
    Outcome top = host("help");
    EXPECT_EQ(top.status, 0);
    for (const char *word : {"info", "load", "convert", "--module"})
        EXPECT_NE(top.out.find(word), std::string::npos) << word;
    // Help without a command is a request of its own and must not be answered with a complaint
    // that a command is missing.
    EXPECT_EQ(top.out.find("A subcommand is required"), std::string::npos);
    Outcome convert = host("help convert");
    EXPECT_EQ(convert.status, 0);
    for (const char *word : {"--out-dir", "--to", "--bpp"})
        EXPECT_NE(convert.out.find(word), std::string::npos) << word;
    Outcome load = host("help load");
    EXPECT_EQ(load.status, 0);
    EXPECT_NE(load.out.find("--first"), std::string::npos);
}

TEST_F(HostFormatsTest, ProgressBarCutsNamesBetweenCharacters) {
    if (!haveCommand("script --version")) GTEST_SKIP() << "script (util-linux) is not installed";
    // 45 bytes of two-byte characters: the bar shows the last 37 bytes,
    // which would start inside a character.
    std::string name;
    // Each round adds one character of two bytes, a lead byte 0xC3 and a following byte 0xBC; the
    // scan at the end relies on these two values.
    for (int i = 0; i < 20; ++i) name += "\xC3\xBC";  // ü
    name += "x.tga";
    writeBytes(file(name), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3}));
    // script gives tgahost a terminal, so that it draws the bar.
    Outcome result =
        run("script -qec \"'" + std::string(TGAHOST_PATH) + "' convert --out-dir out '" + name + "'\" /dev/null");
    // The -e option of script hands on the exit status of the command it ran, so 0 here means that
    // tgahost itself succeeded.
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(fs::exists(file("out/" + name.substr(0, name.size() - 4) + ".png")));
    // Every byte sequence in what was drawn is whole UTF-8.
    const std::string &drawn = result.out;
    // The dots mark a shortened name, and a whole character right after them shows that the cut
    // fell between two characters.
    EXPECT_NE(drawn.find("...\xC3\xBC"), std::string::npos) << drawn;
    for (size_t i = 0; i < drawn.size(); ++i) {
        // Converted first because char may be signed, and then 0xC3 would be negative and never
        // equal the constant.
        uint8_t byte = uint8_t(drawn[i]);
        if (byte == 0xC3) {
            ASSERT_LT(i + 1, drawn.size());
            // A following byte in UTF-8 has the form 10xxxxxx, so its top two bits are 0x80: 0xBC
            // & 0xC0 gives that. The index then skips it, and a following byte that turns up
            // without its lead byte fails the ASCII check in the other branch.
            EXPECT_EQ(uint8_t(drawn[i + 1]) & 0xC0, 0x80) << i;
            ++i;
        } else {
            EXPECT_LT(byte, 0x80) << "a byte of a cut character at " << i;
        }
    }
}

TEST_F(HostFormatsTest, EightBitSaveOfManyColoursSaysItQuantized) {
    // 300 colours in one row.
    Bytes samples;
    // The first sample repeats after 256 rounds, but the second tells such pairs apart: round 0
    // gives 0, 0, 255 and round 256 gives 0, 128, 255. All 300 colours are therefore different, 44
    // more than a colour map holds.
    for (int i = 0; i < 300; ++i) {
        samples.push_back(uint8_t(i));
        samples.push_back(uint8_t(i / 2));
        samples.push_back(uint8_t(255 - i % 256));
    }
    writeBytes(file("many.pam"), pam(300, 1, "DEPTH 3\nMAXVAL 255\n", samples));
    Outcome result = host("convert --bpp 8 many.pam many.tga");
    if (result.status != 0) {
        // Built without libimagequant: refused, and said so.
        EXPECT_NE(result.err.find("more than 256 colours"), std::string::npos) << result.err;
        return;
    }
    EXPECT_NE(result.err.find("tgahost: many.tga: note: the picture has 300 colours; 8 bits per pixel hold 256, so it "
                              "was quantized to"),
              std::string::npos)
        << result.err;
    // The quantized file has at most 256 colours, so saving it at 8 bits again needs no
    // quantizing, and the note must not appear.
    Outcome few = host("convert --bpp 8 many.tga few.tga");
    EXPECT_EQ(few.status, 0);
    EXPECT_TRUE(few.err.empty()) << few.err;
}

}  // namespace
