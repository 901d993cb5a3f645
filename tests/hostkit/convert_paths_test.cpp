// SPDX-License-Identifier: MIT
// The row conversion's code paths against its pixel-by-pixel rules: every
// stored kind, alpha kind and format, mirrored and not, at every width from 1
// to 70 and some large odd ones, on random pixels and palettes. Rows are
// allocated to their exact size, so that a loop reading or writing past a
// row's end shows under the address sanitizer, and the output is followed by
// guard bytes, so that it shows without it too.
#include <gtest/gtest.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "kit_internal.h"
#include "tgahostkit.h"

using namespace tgakit;

namespace {

using Bytes = std::vector<uint8_t>;

struct Kind {
    const char *name;
    int32_t storedKind, pixelBytes;
};
const Kind kKinds[] = {
    {"index", STORED_INDEX, 1},  {"gray", STORED_GRAY, 1}, {"gray+alpha", STORED_GRAY_ALPHA, 2},
    {"5-5-5", STORED_RGB555, 2}, {"BGR", STORED_BGR, 3},   {"BGRA", STORED_BGRA, 4},
};
const char *const kFormatNames[] = {"natural", "gray", "gray+alpha", "RGB", "RGBA", "index"};
const char *const kAlphaNames[] = {"none", "straight", "premultiplied"};

std::vector<int32_t> widths() {
    std::vector<int32_t> all;
    for (int32_t w = 1; w <= 70; ++w) all.push_back(w);
    for (int32_t w : {127, 1001, 4095, 4097}) all.push_back(w);
    return all;
}

// Random bytes in which 0 and 255 (transparent and opaque alpha, the ends of
// every channel) come often.
Bytes randomBytes(std::mt19937 *random, size_t count) {
    Bytes bytes(count);
    for (uint8_t &b : bytes) {
        uint32_t r = (*random)();
        b = (r & 7) == 0 ? 0 : (r & 7) == 1 ? 255 : uint8_t(r >> 8);
    }
    return bytes;
}

TgaRowConverter converterFor(const Kind &kind, int32_t format, int32_t alphaKind, int32_t mirror, int32_t width,
                             std::mt19937 *random) {
    TgaRowConverter converter;
    memset(&converter, 0, sizeof converter);
    converter.width = width;
    converter.pixelBytes = kind.pixelBytes;
    converter.storedKind = kind.storedKind;
    converter.format = format;
    converter.alphaKind = alphaKind;
    converter.mirror = mirror;
    converter.paletteColors = 256;
    Bytes palette = randomBytes(random, sizeof converter.palette);
    memcpy(converter.palette, palette.data(), palette.size());
    return converter;
}

class ConvertPathTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(ConvertPathTest, EqualsThePixelRulesForEveryConversion) {
    int32_t path = GetParam();
    if (!convertPathRuns(path)) GTEST_SKIP() << "this processor or build does not run the path";
    std::mt19937 random(20261226u + uint32_t(path));
    const size_t guard = 64;
    for (const Kind &kind : kKinds)
        for (int32_t format = TGAKIT_FORMAT_GRAY; format <= TGAKIT_FORMAT_INDEX; ++format)
            for (int32_t alphaKind = TGAKIT_ALPHA_NONE; alphaKind <= TGAKIT_ALPHA_PREMULTIPLIED; ++alphaKind)
                for (int32_t mirror = 0; mirror <= 1; ++mirror)
                    for (int32_t width : widths()) {
                        TgaRowConverter converter = converterFor(kind, format, alphaKind, mirror, width, &random);
                        Bytes stored = randomBytes(&random, size_t(width) * size_t(kind.pixelBytes));
                        size_t outBytes = size_t(width) * size_t(tgaKitFormatBytes(format));
                        Bytes expected(outBytes + guard, 0xA5), got(outBytes + guard, 0xA5);
                        convertRowGeneric(&converter, stored.data(), expected.data());
                        convertRowOnPath(&converter, stored.data(), got.data(), path);
                        if (got != expected) {
                            size_t at = 0;
                            while (got[at] == expected[at]) ++at;
                            FAIL() << kind.name << " to " << kFormatNames[format] << ", alpha "
                                   << kAlphaNames[alphaKind] << (mirror ? ", mirrored" : "") << ", width " << width
                                   << ": byte " << at << (at >= outBytes ? " (past the row)" : "") << " is "
                                   << int(got[at]) << ", not " << int(expected[at]);
                        }
                    }
}

// The converter the kit prepares for a file of each kind: the paths meet the
// members tgaKitPrepareConverter writes as well as the raw combinations above.
TEST_P(ConvertPathTest, EqualsThePixelRulesOnPreparedConverters) {
    int32_t path = GetParam();
    if (!convertPathRuns(path)) GTEST_SKIP() << "this processor or build does not run the path";
    struct Case {
        int32_t imageType, pixelDepth, attributeBits, rightToLeft;
    };
    const Case cases[] = {{2, 24, 0, 0}, {2, 24, 0, 1}, {2, 32, 8, 0}, {2, 32, 8, 1}, {2, 16, 1, 0},
                          {2, 15, 0, 1}, {3, 8, 0, 0},  {3, 16, 8, 1}, {10, 32, 8, 0}};
    std::mt19937 random(7u);
    for (const Case &c : cases)
        for (int32_t format = TGAKIT_FORMAT_NATURAL; format <= TGAKIT_FORMAT_RGBA; ++format)
            for (int32_t alphaKind = TGAKIT_ALPHA_NONE; alphaKind <= TGAKIT_ALPHA_PREMULTIPLIED; ++alphaKind) {
                TgaHeaderView view;
                memset(&view, 0, sizeof view);
                view.bytesRead = 18;
                view.loadable = 1;
                view.imageType = c.imageType;
                view.imageClass = c.imageType % 8 == 3 ? TGAKIT_CLASS_GRAY : TGAKIT_CLASS_TRUE_COLOR;
                view.pixelDepth = c.pixelDepth;
                view.pixelBytes = (c.pixelDepth + 7) / 8;
                view.attributeBits = c.attributeBits;
                view.rightToLeft = c.rightToLeft;
                view.width = 333;
                TgaRowConverter converter;
                ASSERT_EQ(tgaKitPrepareConverter(&converter, &view, format, alphaKind, nullptr, 0, -1), TGAKIT_OK);
                Bytes stored = randomBytes(&random, size_t(view.width) * size_t(view.pixelBytes));
                size_t outBytes = size_t(view.width) * size_t(tgaKitFormatBytes(converter.format));
                Bytes expected(outBytes), got(outBytes);
                convertRowGeneric(&converter, stored.data(), expected.data());
                convertRowOnPath(&converter, stored.data(), got.data(), path);
                EXPECT_EQ(got, expected) << "type " << c.imageType << ", " << c.pixelDepth << " bits, format "
                                         << kFormatNames[converter.format] << ", alpha " << alphaKind;
            }
}

std::string pathName(const ::testing::TestParamInfo<int32_t> &info) {
    static const char *const names[] = {"Portable", "Sse2", "Ssse3", "Avx2"};
    return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(EveryPath, ConvertPathTest,
                         ::testing::Values(CONVERT_PORTABLE, CONVERT_SSE2, CONVERT_SSSE3, CONVERT_AVX2), pathName);

// The SIMD loops divide in single precision (the luminance's / 1000, the
// premultiplied colour's / alpha): every colour and every colour and alpha
// pair, so that no rounding case is left to chance.
TEST(ConvertPath, EveryColourAndEveryPremultipliedPairOnEveryPath) {
    const int32_t width = 4096;
    TgaRowConverter gray, straight;
    memset(&gray, 0, sizeof gray);
    gray.width = width, gray.pixelBytes = 4, gray.storedKind = STORED_BGRA, gray.format = TGAKIT_FORMAT_GRAY;
    straight = gray;
    straight.format = TGAKIT_FORMAT_RGBA, straight.alphaKind = TGAKIT_ALPHA_PREMULTIPLIED;
    Bytes row(size_t(width) * 4), expected(size_t(width) * 4), got(size_t(width) * 4);
    // Rows 0 to 4095 hold every blue, green, red (alpha 255); rows 4096 to
    // 4111 every colour byte c under every alpha a, one channel c, the
    // others 255 - c and c ^ 0x55.
    for (int32_t r = 0; r < 4096 + 16; ++r) {
        bool pairs = r >= 4096;
        for (int32_t x = 0; x < width; ++x) {
            uint8_t *pixel = &row[size_t(x) * 4];
            if (!pairs) {
                uint32_t colour = uint32_t(r) * uint32_t(width) + uint32_t(x);
                pixel[0] = uint8_t(colour), pixel[1] = uint8_t(colour >> 8), pixel[2] = uint8_t(colour >> 16);
                pixel[3] = 255;
            } else {
                uint32_t pair = uint32_t(r - 4096) * uint32_t(width) + uint32_t(x);
                uint8_t c = uint8_t(pair), a = uint8_t(pair >> 8);
                pixel[0] = c, pixel[1] = uint8_t(255 - c), pixel[2] = uint8_t(c ^ 0x55), pixel[3] = a;
            }
        }
        const TgaRowConverter *converter = pairs ? &straight : &gray;
        size_t outBytes = size_t(width) * size_t(tgaKitFormatBytes(converter->format));
        convertRowGeneric(converter, row.data(), expected.data());
        for (int32_t path = CONVERT_PORTABLE; path <= CONVERT_AVX2; ++path) {
            if (!convertPathRuns(path)) continue;
            convertRowOnPath(converter, row.data(), got.data(), path);
            ASSERT_EQ(memcmp(got.data(), expected.data(), outBytes), 0)
                << (pairs ? "premultiplied pairs" : "luminance") << ", row " << r << ", path " << path;
        }
    }
}

TEST(ConvertPath, TheKitConvertsOnTheBestPathThisProcessorRuns) {
    EXPECT_TRUE(convertPathRuns(CONVERT_PORTABLE));
    EXPECT_TRUE(convertPathRuns(bestConvertPath()));
    EXPECT_FALSE(convertPathRuns(bestConvertPath() + 1));
#if defined(__x86_64__)
    EXPECT_GE(bestConvertPath(), CONVERT_SSE2) << "SSE2 is every x86-64's";
#endif
}

}  // namespace
