// SPDX-License-Identifier: MIT
// tgasamples OUTDIR: writes sample TGA files of every type the module
// accepts, one recognisable picture in each: colour gradients, a white
// square in the top left corner (so orientation mistakes show) and, in the
// lower part, flat bands whose runs cross row ends in run-length files.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "tga_files.h"

namespace {

using tgatest::Bytes;

const int kWidth = 67;  // odd, so rows are not a multiple of 4 bytes
const int kHeight = 45;

struct Rgba {
    uint8_t r, g, b, a;
};

// The picture, upright: (0, 0) is the top left pixel.
Rgba picturePixel(int x, int y) {
    if (x < 8 && y < 8) return {255, 255, 255, 255};  // the top left marker
    if (y >= kHeight * 2 / 3) {
        // Flat bands, three rows each, of colours from a short table.
        static const Rgba kBands[] = {{200, 40, 40, 255}, {40, 160, 60, 128}, {50, 70, 210, 40}, {230, 200, 30, 255}};
        return kBands[(y / 3) % 4];
    }
    uint8_t r = uint8_t(x * 255 / (kWidth - 1));
    uint8_t g = uint8_t(y * 255 / (kHeight - 1));
    uint8_t b = uint8_t(255 - (x + y) * 255 / (kWidth + kHeight - 2));
    uint8_t a = uint8_t(55 + x * 200 / (kWidth - 1));
    return {r, g, b, a};
}

uint8_t grayOf(Rgba c) { return uint8_t((c.r * 77 + c.g * 150 + c.b * 29) >> 8); }

// The colour table of colour-mapped samples: 6 levels per channel.
const int kLevels = 6;
const int kColorCount = kLevels * kLevels * kLevels;

int level(uint8_t v) { return (v * (kLevels - 1) + 127) / 255; }
uint8_t levelValue(int l) { return uint8_t(l * 255 / (kLevels - 1)); }
int colorIndex(Rgba c) { return (level(c.r) * kLevels + level(c.g)) * kLevels + level(c.b); }
Rgba tableColor(int index) {
    return {levelValue(index / (kLevels * kLevels)), levelValue((index / kLevels) % kLevels),
            levelValue(index % kLevels), uint8_t(255 - index)};
}

uint16_t pack555(Rgba c, bool opaqueBit) {
    unsigned v = unsigned(c.r >> 3) << 10 | unsigned(c.g >> 3) << 5 | unsigned(c.b >> 3);
    if (opaqueBit && c.a >= 128) v |= 0x8000;
    return uint16_t(v);
}

// Bytes of one entry or pixel at the given depth (15, 16, 24, 32).
void appendColor(Bytes &out, Rgba c, int depth, bool alphaBit) {
    switch (depth) {
    case 15:
    case 16: {
        uint16_t v = pack555(c, alphaBit);
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
        break;
    }
    case 24: out.insert(out.end(), {c.b, c.g, c.r}); break;
    default: out.insert(out.end(), {c.b, c.g, c.r, c.a}); break;
    }
}

enum class Kind { Mapped, TrueColor, Gray };

struct Sample {
    const char *name;
    Kind kind;
    bool runLength;
    int depth;         // pixel depth
    int descriptor;    // attribute bits and origin
    int mapEntrySize;  // colour-mapped: 15, 16, 24, 32
    int mapFirst;      // colour-mapped: palette index of the first stored entry
};

const Sample kSamples[] = {
    {"mapped_cmap24_bottomup", Kind::Mapped, false, 8, 0x00, 24, 0},
    {"mapped_cmap15_topdown", Kind::Mapped, false, 8, 0x20, 15, 0},
    {"mapped_cmap16_bottomup", Kind::Mapped, false, 8, 0x00, 16, 0},
    {"mapped_cmap32_topdown", Kind::Mapped, false, 8, 0x20, 32, 0},
    {"mapped_cmap24_first20", Kind::Mapped, false, 8, 0x00, 24, 20},
    {"truecolor_24_bottomup", Kind::TrueColor, false, 24, 0x00, 0, 0},
    {"truecolor_24_topdown", Kind::TrueColor, false, 24, 0x20, 0, 0},
    {"truecolor_24_topright", Kind::TrueColor, false, 24, 0x30, 0, 0},
    {"truecolor_24_bottomright", Kind::TrueColor, false, 24, 0x10, 0, 0},
    {"truecolor_32_alpha_bottomup", Kind::TrueColor, false, 32, 0x08, 0, 0},
    {"truecolor_32_alpha_topdown", Kind::TrueColor, false, 32, 0x28, 0, 0},
    {"truecolor_16_alpha_bottomup", Kind::TrueColor, false, 16, 0x01, 0, 0},
    {"truecolor_15_topdown", Kind::TrueColor, false, 15, 0x20, 0, 0},
    {"gray_8_bottomup", Kind::Gray, false, 8, 0x00, 0, 0},
    {"gray_8_topdown", Kind::Gray, false, 8, 0x20, 0, 0},
    {"gray_16_alpha_topdown", Kind::Gray, false, 16, 0x28, 0, 0},
    {"rle_mapped_cmap24_bottomup", Kind::Mapped, true, 8, 0x00, 24, 0},
    {"rle_mapped_cmap16_topdown", Kind::Mapped, true, 8, 0x20, 16, 0},
    {"rle_truecolor_24_bottomup", Kind::TrueColor, true, 24, 0x00, 0, 0},
    {"rle_truecolor_24_topright", Kind::TrueColor, true, 24, 0x30, 0, 0},
    {"rle_truecolor_32_alpha_topdown", Kind::TrueColor, true, 32, 0x28, 0, 0},
    {"rle_truecolor_16_alpha_topdown", Kind::TrueColor, true, 16, 0x21, 0, 0},
    {"rle_truecolor_15_bottomup", Kind::TrueColor, true, 15, 0x00, 0, 0},
    {"rle_gray_8_bottomup", Kind::Gray, true, 8, 0x00, 0, 0},
    {"rle_gray_8_topdown", Kind::Gray, true, 8, 0x20, 0, 0},
};

// The pixels as stored: rows in the file's order, pixels in its direction.
Bytes storedPixels(const Sample &sample) {
    bool topDown = (sample.descriptor & 0x20) != 0, rightToLeft = (sample.descriptor & 0x10) != 0;
    Bytes out;
    for (int stored = 0; stored < kHeight; ++stored) {
        int y = topDown ? stored : kHeight - 1 - stored;
        for (int i = 0; i < kWidth; ++i) {
            int x = rightToLeft ? kWidth - 1 - i : i;
            Rgba c = picturePixel(x, y);
            switch (sample.kind) {
            case Kind::Mapped: out.push_back(uint8_t(sample.mapFirst + colorIndex(c))); break;
            case Kind::Gray:
                out.push_back(grayOf(c));
                if (sample.depth == 16) out.push_back(c.a);
                break;
            case Kind::TrueColor: appendColor(out, c, sample.depth, (sample.descriptor & 0x0f) != 0); break;
            }
        }
    }
    return out;
}

Bytes sampleFile(const Sample &sample) {
    static const char kId[] = "tgasamples";
    bool mapped = sample.kind == Kind::Mapped;
    tgatest::HeaderFields header;
    header.colorMapType = mapped ? 1 : 0;
    header.imageType = uint8_t((mapped ? 1 : sample.kind == Kind::TrueColor ? 2 : 3) + (sample.runLength ? 8 : 0));
    if (mapped) {
        header.colorMapFirst = uint16_t(sample.mapFirst);
        header.colorMapLength = uint16_t(kColorCount);
        header.colorMapEntrySize = uint8_t(sample.mapEntrySize);
    }
    header.width = kWidth;
    header.height = kHeight;
    header.pixelDepth = uint8_t(sample.depth);
    header.descriptor = uint8_t(sample.descriptor);
    Bytes colorMap;
    if (mapped) {
        for (int i = 0; i < kColorCount; ++i) appendColor(colorMap, tableColor(i), sample.mapEntrySize, true);
    }
    // One packet stream over all pixels, so packets run on across row ends.
    Bytes pixels = storedPixels(sample);
    if (sample.runLength) pixels = tgatest::rleEncode(pixels, (sample.depth + 7) / 8);
    return tgatest::tgaFile(header, Bytes(kId, kId + sizeof kId - 1), colorMap, pixels);
}

}  // namespace

namespace {

int writeSamples(int argc, char **argv) {
    if (argc != 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        fprintf(argc == 2 ? stdout : stderr,
                "usage: tgasamples OUTDIR\n"
                "Writes sample TGA files of image types 1, 2, 3, 9, 10 and 11 into OUTDIR.\n");
        return argc == 2 ? 0 : 2;
    }
    std::filesystem::path folder = argv[1];
    std::error_code failure;
    std::filesystem::create_directories(folder, failure);
    int status = 0;
    for (const Sample &sample : kSamples) {
        std::string name = (folder / (std::string(sample.name) + ".tga")).string();
        Bytes bytes = sampleFile(sample);
        FILE *out = fopen(name.c_str(), "wb");
        bool written = out != nullptr && fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        if (out != nullptr && fclose(out) != 0) written = false;
        if (!written) {
            fprintf(stderr, "tgasamples: %s: %s\n", name.c_str(), strerror(errno));
            status = 1;
        }
    }
    if (status == 0) printf("wrote %zu sample TGA files into %s\n", sizeof kSamples / sizeof kSamples[0], argv[1]);
    return status;
}

}  // namespace

int main(int argc, char **argv) {
    // Out of memory (or any other exception) is a message, never an abort.
    try {
        return writeSamples(argc, argv);
    } catch (const std::exception &failure) {
        fprintf(stderr, "tgasamples: %s\n", failure.what());
    } catch (...) {
        fprintf(stderr, "tgasamples: unexpected failure\n");
    }
    return 1;
}
