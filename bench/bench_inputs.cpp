// SPDX-License-Identifier: MIT
// Generation of the benchmark's pictures and TGA files.
#include "bench_inputs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>

#include "tga_files.h"

namespace tgabench {

namespace {

// Synthesises test images pixel by pixel and turns them into TGA byte streams on disk. makePicture
// picks a colour and a palette index for each pixel, and putPixel stores whichever of the two the
// format needs. encodeTga wraps the finished pixels in a header that must agree with that byte
// layout, and writeFile puts the result in a folder from makeTempFolder. The one changing state is
// the noise generator, local to each makePicture call, so equal arguments give equal bytes as long
// as the pixels are visited in the same order.
struct Rgb {
    int r, g, b;
};

// A small fixed random source, so that every run measures the same files.
struct Noise {
    // Must start nonzero: the shifts and xors below would turn zero into zero for good.
    uint32_t state;
    int next(int amplitude) {  // -amplitude .. amplitude
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // The remainder is taken unsigned and shifted down afterwards: amplitude 3 gives state %
        // 7, so 0 to 6, then -3 to 3.
        return static_cast<int>(state % (2u * amplitude + 1)) - amplitude;
    }
};

int clampByte(int value) { return value < 0 ? 0 : value > 255 ? 255 : value; }

// Smooth gradients across the picture; below the top quarter every channel
// carries a little noise, as a photograph's sensor would, so that the top
// quarter encodes as short runs and the rest mostly as raw packets.
Rgb photoColour(int x, int y, int width, int height, Noise *noise) {
    // Dividing by the last coordinate makes the gradient end at exactly 255; an edge of one pixel
    // uses 1 to avoid dividing by zero.
    int w = width > 1 ? width - 1 : 1;
    int h = height > 1 ? height - 1 : 1;
    Rgb c = {x * 255 / w, y * 255 / h, (x + y) * 255 / (w + h)};
    // Rows above this limit draw no numbers, so moving it changes the noise of all later rows too.
    if (y >= height / 4) {
        c.r = clampByte(c.r + noise->next(3));
        c.g = clampByte(c.g + noise->next(3));
        c.b = clampByte(c.b + noise->next(3));
    }
    return c;
}

const Rgb kFlatColours[16] = {{250, 250, 250}, {20, 20, 20},   {200, 30, 40},  {30, 160, 60},
                              {40, 70, 200},   {240, 200, 20}, {120, 40, 160}, {0, 180, 190},
                              {130, 130, 130}, {90, 60, 30},   {255, 128, 0},  {60, 120, 120},
                              {200, 160, 220}, {10, 40, 90},   {170, 210, 90}, {220, 100, 120}};

// Large uniform areas: an 8 x 8 grid of tiles, each one colour, and a disk
// across them whose edge falls at every position within a row.
int flatColourIndex(int x, int y, int width, int height) {
    int tileW = width / 8 > 0 ? width / 8 : 1;
    int tileH = height / 8 > 0 ? height / 8 : 1;
    // When the width is no multiple of 8, the leftover columns count on into the next row's
    // numbers; the remainder at the end still keeps the index in range.
    int tile = (y / tileH) * 8 + x / tileW;
    int64_t dx = x - width / 2, dy = y - height / 2;
    int64_t radius = height / 3;
    if (dx * dx + dy * dy < radius * radius) return 15;
    // The multiplication wraps at 32 bits and the top four bits scatter neighbouring tiles: tile 1
    // gives 9, tile 2 gives 3. The remainder by 15 leaves index 15 to the disk alone, so its edge
    // always shows against the tiles.
    return static_cast<int>((static_cast<uint32_t>(tile) * 2654435761u >> 28) % 15);
}

// Writes exactly formatPixelBytes(format) bytes at the given place. Mapped8 uses only the index,
// the other formats only the colour.
void putPixel(uint8_t *at, Format format, Rgb c, int index) {
    switch (format) {
    case Format::Mapped8: at[0] = static_cast<uint8_t>(index); break;
    // The weights add up to 10, so white stays 255 and the result needs no clamping.
    case Format::Gray8: at[0] = static_cast<uint8_t>((c.r * 3 + c.g * 6 + c.b) / 10); break;
    case Format::True16: {
        // Five bits per channel, top bit zero, low byte stored first: 200, 30, 40 becomes 25, 3,
        // 5, which is 0x6465, stored as 65 64.
        unsigned v = ((c.r >> 3) << 10) | ((c.g >> 3) << 5) | (c.b >> 3);
        at[0] = static_cast<uint8_t>(v);
        at[1] = static_cast<uint8_t>(v >> 8);
        break;
    }
    case Format::True24:
        at[0] = static_cast<uint8_t>(c.b);
        at[1] = static_cast<uint8_t>(c.g);
        at[2] = static_cast<uint8_t>(c.r);
        break;
    case Format::True32:
        at[0] = static_cast<uint8_t>(c.b);
        at[1] = static_cast<uint8_t>(c.g);
        at[2] = static_cast<uint8_t>(c.r);
        at[3] = 255;
        break;
    }
}

}  // namespace

const char *contentName(Content content) {
    switch (content) {
    case Content::Photo: return "photo";
    case Content::Flat: return "flat";
    case Content::Scatter: return "scatter";
    }
    return "?";
}

// These words also serve as command-line arguments, file names and measurement keys, so a changed
// name changes all of them.
const char *formatName(Format format) {
    switch (format) {
    case Format::Mapped8: return "map8";
    case Format::Gray8: return "gray8";
    case Format::True16: return "rgb16";
    case Format::True24: return "rgb24";
    case Format::True32: return "rgb32";
    }
    return "?";
}

const char *encodingName(Encoding encoding) { return encoding == Encoding::RunLength ? "rle" : "raw"; }

// Storage bits rather than colour bits: True16 gives 16 although putPixel fills only 15.
int formatDepth(Format format) { return formatPixelBytes(format) * 8; }

int formatPixelBytes(Format format) {
    switch (format) {
    case Format::Mapped8:
    case Format::Gray8: return 1;
    case Format::True16: return 2;
    case Format::True24: return 3;
    case Format::True32: return 4;
    }
    return 0;
}

Picture makePicture(Content content, Format format, int width, int height) {
    Picture picture;
    picture.content = content;
    picture.format = format;
    picture.width = width;
    picture.height = height;
    int pixelBytes = formatPixelBytes(format);
    // Widened before multiplying, because 65535 x 65535 does not fit an int.
    picture.pixels.resize(static_cast<size_t>(width) * height * pixelBytes);
    // The seed depends on the format alone, and the small multiple of 7919 cannot cancel the
    // constant to zero.
    Noise noise = {0x9E3779B9u ^ static_cast<uint32_t>(format) * 7919u};

    if (format == Format::Mapped8) {
        picture.colorMap.resize(256 * 3);
        for (int i = 0; i < 256; ++i) {
            // Photo: a ramp from dark blue to warm white; flat: the tile colours.
            Rgb c = content == Content::Photo ? Rgb{i, clampByte(i * 9 / 10), clampByte(64 + i * 3 / 4)}
                                              : kFlatColours[i % 16];
            picture.colorMap[i * 3 + 0] = static_cast<uint8_t>(c.b);
            picture.colorMap[i * 3 + 1] = static_cast<uint8_t>(c.g);
            picture.colorMap[i * 3 + 2] = static_cast<uint8_t>(c.r);
        }
    }

    uint8_t *at = picture.pixels.data();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x, at += pixelBytes) {
            if (content == Content::Photo) {
                Rgb c = photoColour(x, y, width, height, &noise);
                // The palette index is the pixel's weighted brightness, 0 to 255, which suits the
                // dark-to-light ramp above.
                putPixel(at, format, c, (c.r * 3 + c.g * 6 + c.b) / 10);
            } else if (content == Content::Scatter) {
                // Half the pixels repeat their left neighbour, the others
                // take a level at random: runs and raw packets of one to a
                // few pixels, their kinds in no order.
                if (x > 0 && noise.next(50) >= 0) {
                    memcpy(at, at - pixelBytes, static_cast<size_t>(pixelBytes));
                } else {
                    // Gives 1 to 255, a valid palette index. The factors below spread the
                    // channels: level 100 becomes 100, 188, 20.
                    int level = noise.next(127) + 128;
                    putPixel(at, format, Rgb{level, level * 7 % 256, level * 13 % 256}, level);
                }
            } else {
                int index = flatColourIndex(x, y, width, height);
                putPixel(at, format, kFlatColours[index], index);
            }
        }
    }
    return picture;
}

Bytes encodeTga(const Picture &picture, Encoding encoding) {
    bool mapped = picture.format == Format::Mapped8;
    // TGA numbers colour-mapped, true-colour and gray images 1, 2 and 3; run-length encoding adds
    // 8, so a gray run-length file is type 11.
    int type = mapped ? 1 : picture.format == Format::Gray8 ? 3 : 2;
    if (encoding == Encoding::RunLength) type += 8;
    int depth = formatDepth(picture.format);

    tgatest::HeaderFields header;
    header.colorMapType = mapped ? 1 : 0;
    header.imageType = static_cast<uint8_t>(type);
    if (mapped) {
        header.colorMapLength = 256;
        header.colorMapEntrySize = 24;
    }
    // The header holds 16-bit sizes, so an edge above 65535 would be cut off here; callers keep to
    // that limit.
    header.width = static_cast<uint16_t>(picture.width);
    header.height = static_cast<uint16_t>(picture.height);
    header.pixelDepth = static_cast<uint8_t>(depth);
    header.descriptor = static_cast<uint8_t>(0x20 | (depth == 32 ? 8 : 0));
    const Bytes &pixelData = encoding == Encoding::RunLength
                                 ? tgatest::rleEncode(picture.pixels, formatPixelBytes(picture.format))
                                 : picture.pixels;
    return tgatest::tgaFile(header, Bytes(), picture.colorMap, pixelData);
}

Bytes savedHeader(int width, int height, int bitsPerPixel) {
    tgatest::HeaderFields header;
    // Eight bits always means colour-mapped here, so this header does not fit a gray picture. The
    // map it announces is 256 x 3 = 768 bytes, which the caller must write after it.
    bool mapped = bitsPerPixel == 8;
    header.colorMapType = mapped ? 1 : 0;
    header.imageType = mapped ? 1 : 2;
    if (mapped) {
        header.colorMapLength = 256;
        header.colorMapEntrySize = 24;
    }
    header.width = static_cast<uint16_t>(width);
    header.height = static_cast<uint16_t>(height);
    header.pixelDepth = static_cast<uint8_t>(bitsPerPixel);
    return tgatest::headerBytes(header);
}

bool writeFile(const std::string &path, const Bytes &bytes) {
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose runs first, so the file is closed even after a short write. Its result counts because
    // buffered bytes may reach the disk only then. A failure can leave a partial file behind.
    return fclose(file) == 0 && written;
}

std::string makeTempFolder() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/tgabench-XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable, zero-terminated
    // copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // An empty string reports failure; callers test for it before building paths.
    if (mkdtemp(name.data()) == nullptr) return std::string();
    return std::string(name.data());
}

void removeFolder(const std::string &folder) {
    std::error_code ignored;
    // An empty name is skipped, so the result of a failed makeTempFolder may be passed in. Errors
    // during removal are dropped and do not change the caller's result.
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

}  // namespace tgabench
