// Generation of the benchmark's pictures and TGA files.
#include "bench_inputs.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace tgabench {

namespace {

struct Rgb {
    int r, g, b;
};

// A small fixed random source, so that every run measures the same files.
struct Noise {
    uint32_t state;
    int next(int amplitude) {  // -amplitude .. amplitude
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return static_cast<int>(state % (2u * amplitude + 1)) - amplitude;
    }
};

int clampByte(int value) { return value < 0 ? 0 : value > 255 ? 255 : value; }

// Smooth gradients across the picture; below the top quarter every channel
// carries a little noise, as a photograph's sensor would, so that the top
// quarter encodes as short runs and the rest mostly as raw packets.
Rgb photoColour(int x, int y, int width, int height, Noise *noise) {
    int w = width > 1 ? width - 1 : 1;
    int h = height > 1 ? height - 1 : 1;
    Rgb c = {x * 255 / w, y * 255 / h, (x + y) * 255 / (w + h)};
    if (y >= height / 4) {
        c.r = clampByte(c.r + noise->next(3));
        c.g = clampByte(c.g + noise->next(3));
        c.b = clampByte(c.b + noise->next(3));
    }
    return c;
}

const Rgb kFlatColours[16] = {
    {250, 250, 250}, {20, 20, 20},   {200, 30, 40},  {30, 160, 60},  {40, 70, 200},  {240, 200, 20},
    {120, 40, 160},  {0, 180, 190},  {130, 130, 130}, {90, 60, 30},  {255, 128, 0},  {60, 120, 120},
    {200, 160, 220}, {10, 40, 90},   {170, 210, 90}, {220, 100, 120}};

// Large uniform areas: an 8 x 8 grid of tiles, each one colour, and a disk
// across them whose edge falls at every position within a row.
int flatColourIndex(int x, int y, int width, int height) {
    int tileW = width / 8 > 0 ? width / 8 : 1;
    int tileH = height / 8 > 0 ? height / 8 : 1;
    int tile = (y / tileH) * 8 + x / tileW;
    int64_t dx = x - width / 2, dy = y - height / 2;
    int64_t radius = height / 3;
    if (dx * dx + dy * dy < radius * radius) return 15;
    return static_cast<int>((static_cast<uint32_t>(tile) * 2654435761u >> 28) % 15);
}

void putPixel(uint8_t *at, Format format, Rgb c, int index) {
    switch (format) {
    case Format::Mapped8: at[0] = static_cast<uint8_t>(index); break;
    case Format::Gray8: at[0] = static_cast<uint8_t>((c.r * 3 + c.g * 6 + c.b) / 10); break;
    case Format::True16: {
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

void put16(uint8_t *at, int value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

const char *contentName(Content content) { return content == Content::Photo ? "photo" : "flat"; }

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
    picture.pixels.resize(static_cast<size_t>(width) * height * pixelBytes);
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
                putPixel(at, format, c, (c.r * 3 + c.g * 6 + c.b) / 10);
            } else {
                int index = flatColourIndex(x, y, width, height);
                putPixel(at, format, kFlatColours[index], index);
            }
        }
    }
    return picture;
}

Bytes rleEncode(const uint8_t *pixels, size_t pixelCount, int pixelBytes) {
    Bytes out;
    out.reserve(pixelCount * pixelBytes + pixelCount / 128 + 16);
    auto same = [&](size_t a, size_t b) {
        return memcmp(pixels + a * pixelBytes, pixels + b * pixelBytes, pixelBytes) == 0;
    };
    size_t at = 0;
    while (at < pixelCount) {
        size_t run = 1;
        while (at + run < pixelCount && run < 128 && same(at, at + run)) ++run;
        if (run >= 2) {
            out.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
            out.insert(out.end(), pixels + at * pixelBytes, pixels + (at + 1) * pixelBytes);
            at += run;
            continue;
        }
        size_t raw = 1;
        while (at + raw < pixelCount && raw < 128 && !(at + raw + 1 < pixelCount && same(at + raw, at + raw + 1)))
            ++raw;
        out.push_back(static_cast<uint8_t>(raw - 1));
        out.insert(out.end(), pixels + at * pixelBytes, pixels + (at + raw) * pixelBytes);
        at += raw;
    }
    return out;
}

Bytes encodeTga(const Picture &picture, Encoding encoding) {
    bool mapped = picture.format == Format::Mapped8;
    int type = mapped ? 1 : picture.format == Format::Gray8 ? 3 : 2;
    if (encoding == Encoding::RunLength) type += 8;
    int depth = formatDepth(picture.format);

    Bytes file(18, 0);
    file[1] = mapped ? 1 : 0;
    file[2] = static_cast<uint8_t>(type);
    if (mapped) {
        put16(&file[5], 256);
        file[7] = 24;
    }
    put16(&file[12], picture.width);
    put16(&file[14], picture.height);
    file[16] = static_cast<uint8_t>(depth);
    file[17] = static_cast<uint8_t>(0x20 | (depth == 32 ? 8 : 0));
    file.insert(file.end(), picture.colorMap.begin(), picture.colorMap.end());
    if (encoding == Encoding::RunLength) {
        size_t pixelCount = static_cast<size_t>(picture.width) * picture.height;
        Bytes packets = rleEncode(picture.pixels.data(), pixelCount, formatPixelBytes(picture.format));
        file.insert(file.end(), packets.begin(), packets.end());
    } else {
        file.insert(file.end(), picture.pixels.begin(), picture.pixels.end());
    }
    return file;
}

Bytes savedHeader(int width, int height, int bitsPerPixel) {
    Bytes header(18, 0);
    bool mapped = bitsPerPixel == 8;
    header[1] = mapped ? 1 : 0;
    header[2] = mapped ? 1 : 2;
    if (mapped) {
        put16(&header[5], 256);
        header[7] = 24;
    }
    put16(&header[12], width);
    put16(&header[14], height);
    header[16] = static_cast<uint8_t>(bitsPerPixel);
    return header;
}

bool writeFile(const std::string &path, const Bytes &bytes) {
    FILE *file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && written;
}

std::string makeTempFolder() {
    const char *base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base ? base : "/tmp") + "/tgabench-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) return std::string();
    return std::string(name.data());
}

void removeFolder(const std::string &folder) {
    if (folder.empty()) return;
    DIR *dir = opendir(folder.c_str());
    if (dir != nullptr) {
        while (dirent *entry = readdir(dir)) {
            if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
            unlink((folder + "/" + entry->d_name).c_str());
        }
        closedir(dir);
    }
    rmdir(folder.c_str());
}

}  // namespace tgabench
