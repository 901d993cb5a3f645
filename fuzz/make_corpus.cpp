// SPDX-License-Identifier: MIT
// Writes the seed corpus of the fuzz targets: TGA files of every image type
// and pixel depth, colour maps of every entry size, run-length packets that
// cross rows, each with option trailers for the load target, and save
// requests for every depth and orientation, and for the kit target the same
// files and files with valid, truncated and lying extension areas, with the
// kit's option trailers.
//
// Usage: tga_fuzz_corpus OUT-FOLDER [TGA-FILE...]
// makes OUT-FOLDER/info, OUT-FOLDER/load, OUT-FOLDER/save and OUT-FOLDER/kit;
// the TGA files given (real-world samples) join the info, load and kit seeds.
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tga_files.h"
#include "tgahostkit.h"

using tgatest::Bytes;
using tgatest::ExtensionFields;
using tgatest::HeaderFields;

namespace {

const size_t kLoadOptionBytes = 16;
const size_t kKitOptionBytes = 13;
const size_t kLargestSeed = 65536;  // the fuzz scripts' -max_len

struct Seed {
    std::string name;
    Bytes bytes;
};

// Pixels with runs in them, so that the encoder makes run and raw packets
// and packets that cross the ends of rows.
Bytes patternPixels(int width, int height, int pixelBytes, uint32_t seed) {
    Bytes noise = tgatest::noise(static_cast<size_t>(width) * height * pixelBytes, seed);
    Bytes pixels(noise.size());
    for (size_t p = 0; p < pixels.size() / pixelBytes; ++p) {
        size_t from = (p / 3) % 4 == 0 ? p : (p / 7) * 7;  // stretches of equal pixels
        for (int b = 0; b < pixelBytes; ++b) pixels[p * pixelBytes + b] = noise[from * pixelBytes + b];
    }
    return pixels;
}

Bytes colorMap(int entries, int entrySize, uint32_t seed) {
    return tgatest::noise(static_cast<size_t>(entries) * ((entrySize + 7) / 8), seed);
}

void addImage(std::vector<Seed> *seeds, const std::string &name, HeaderFields h, const Bytes &id, const Bytes &map,
              uint32_t seed) {
    int pixelBytes = (h.pixelDepth + 7) / 8;
    Bytes pixels = patternPixels(h.width, h.height, pixelBytes, seed);
    if (h.imageType == 1 || h.imageType == 9) {
        for (auto &p : pixels) p = static_cast<uint8_t>(p % (h.colorMapFirst + h.colorMapLength));
    }
    Bytes data = h.imageType > 8 ? tgatest::rleEncode(pixels, pixelBytes) : pixels;
    seeds->push_back({name, tgatest::tgaFile(h, id, map, data)});
}

std::vector<Seed> imageSeeds() {
    std::vector<Seed> seeds;
    uint32_t seed = 1;
    const uint8_t descriptors[4] = {0x00, 0x20, 0x10, 0x30};
    // True colour and gray, uncompressed and run-length, every depth.
    struct Kind {
        uint8_t type;
        uint8_t depth;
    };
    const Kind kinds[] = {{2, 8},  {2, 15},  {2, 16},  {2, 24},  {2, 32},  {3, 8},  {3, 16},
                          {10, 8}, {10, 15}, {10, 16}, {10, 24}, {10, 32}, {11, 8}, {11, 16}};
    for (const Kind &k : kinds) {
        for (int d = 0; d < 4; ++d) {
            HeaderFields h;
            h.imageType = k.type;
            h.pixelDepth = k.depth;
            h.width = static_cast<uint16_t>(5 + d * 2);
            h.height = static_cast<uint16_t>(4 + d);
            h.descriptor = static_cast<uint8_t>(descriptors[d] | (k.depth == 32 ? 8 : k.depth == 16 ? 1 : 0));
            Bytes id = d == 1 ? Bytes{'s', 'e', 'e', 'd'} : Bytes();
            addImage(&seeds,
                     "type" + std::to_string(k.type) + "-" + std::to_string(k.depth) + "bit-d" +
                         std::to_string(descriptors[d]),
                     h, id, Bytes(), seed++);
        }
    }
    // Colour-mapped, uncompressed and run-length, every entry size, maps
    // starting at 0 and further up, and a true-colour file carrying a map.
    const int entrySizes[] = {15, 16, 24, 32};
    for (uint8_t type : {1, 9}) {
        for (int entrySize : entrySizes) {
            for (uint16_t first : {0, 3}) {
                HeaderFields h = tgatest::mappedHeader(first, 12, static_cast<uint8_t>(entrySize), 6, 5);
                h.imageType = type;
                addImage(&seeds,
                         "type" + std::to_string(type) + "-map" + std::to_string(entrySize) + "-first" +
                             std::to_string(first),
                         h, Bytes(), colorMap(12, entrySize, seed), seed);
                ++seed;
            }
        }
    }
    for (int entrySize : entrySizes) {
        HeaderFields h;
        h.imageType = 2;
        h.colorMapType = 1;
        h.colorMapLength = 4;
        h.colorMapEntrySize = static_cast<uint8_t>(entrySize);
        h.pixelDepth = 24;
        h.width = 3;
        h.height = 3;
        addImage(&seeds, "type2-24bit-with-map" + std::to_string(entrySize), h, Bytes(), colorMap(4, entrySize, seed),
                 seed);
        ++seed;
    }
    // Wider rows, so that packets and read-buffer fills split rows at many places.
    for (uint8_t type : {2, 10}) {
        HeaderFields h = tgatest::imageHeader(type, 24, 97, 9);
        h.descriptor = 0x20;
        addImage(&seeds, "type" + std::to_string(type) + "-24bit-wide", h, Bytes(), Bytes(), seed++);
    }
    // A run-length stream of long runs and long raw packets across rows.
    {
        HeaderFields h;
        h.imageType = 11;
        h.pixelDepth = 8;
        h.width = 50;
        h.height = 6;
        Bytes data = {0xFF, 0x11, 0x7F};
        Bytes raw = tgatest::noise(128, 99);
        data.insert(data.end(), raw.begin(), raw.end());
        data.push_back(0xAB);
        data.push_back(0x22);
        seeds.push_back({"type11-8bit-long-packets", tgatest::tgaFile(h, Bytes(), Bytes(), data)});
    }
    return seeds;
}

// Option trailers of the load target (see fuzz_load.cpp): whole image with
// the host's depth; a band through a small read buffer; an attached module
// with a large hint and a callback that stops; a failing call under a
// memory limit; a second load from inside the first row's callback.
std::vector<Bytes> loadTrailers() {
    std::vector<Bytes> trailers;
    trailers.push_back(Bytes(kLoadOptionBytes, 0));
    Bytes band(kLoadOptionBytes, 0);
    band[0] = 0x04;
    band[4] = 64;  // hint 64
    band[7] = 1;   // firstRow 1
    band[9] = 2;   // rowCount 2
    trailers.push_back(band);
    Bytes attached(kLoadOptionBytes, 0);
    attached[0] = 0x02;
    attached[5] = 0x20;  // hint 8192
    attached[13] = 3;    // stop at the third row
    attached[14] = 0;    // with 0
    trailers.push_back(attached);
    Bytes failing(kLoadOptionBytes, 0);
    failing[0] = 0x08;
    failing[11] = 5;   // the fifth failable call
    failing[15] = 11;  // allocations above 2048 bytes fail
    trailers.push_back(failing);
    Bytes nested(kLoadOptionBytes, 0);
    nested[0] = 0x10;  // the first row's callback loads the file again
    trailers.push_back(nested);
    return trailers;
}

// Option trailers of the kit target (see fuzz_kit.cpp): the defaults; RGBA
// under keep in bands of one row through a 64-byte hint; gray and alpha,
// opaque, bands of 3, a sink that stops at the third row with 0, a header
// read with a failing call before the clean one; RGB with the
// third allocation failing under a 4096-byte limit; indices, the module
// attached first, no result record, the fourth failable call failing.
std::vector<Bytes> kitTrailers() {
    std::vector<Bytes> trailers;
    trailers.push_back(Bytes(kKitOptionBytes, 0));
    Bytes keep(kKitOptionBytes, 0);
    keep[0] = TGAKIT_FORMAT_RGBA;
    keep[1] = TGAKIT_ALPHA_KEEP;
    keep[2] = 1;   // bands of 1 row
    keep[4] = 64;  // hint 64
    trailers.push_back(keep);
    Bytes stopping(kKitOptionBytes, 0);
    stopping[0] = TGAKIT_FORMAT_GRAY_ALPHA;
    stopping[1] = TGAKIT_ALPHA_OPAQUE;
    stopping[2] = 3;
    stopping[10] = 3;      // the third row
    stopping[11] = 0;      // stops with 0
    stopping[9] = 5 << 3;  // a first header read's fifth failable call fails
    trailers.push_back(stopping);
    Bytes failing(kKitOptionBytes, 0);
    failing[0] = TGAKIT_FORMAT_RGB;
    failing[7] = 3;   // the third allocation fails
    failing[12] = 9;  // allocations above 4096 bytes fail
    trailers.push_back(failing);
    Bytes indexed(kKitOptionBytes, 0);
    indexed[0] = TGAKIT_FORMAT_INDEX;
    indexed[1] = 0x10 | 0x20;  // attached first, no result record
    indexed[7] = 4;
    indexed[9] = 0x01;  // the fourth failable call of any kind
    trailers.push_back(indexed);
    return trailers;
}

// Files with extension areas, valid and not: every attributes type, full
// text fields, a postage stamp inside and outside the file, an area cut
// short (by 100 bytes and by one), a wrong size field, offsets into the header, the pixels and past
// the end, a footer without an area.
std::vector<Seed> extensionSeeds() {
    std::vector<Seed> seeds;
    struct Base {
        std::string name;
        Bytes file;
    };
    std::vector<Base> bases;
    {
        HeaderFields h;
        h.imageType = 2, h.pixelDepth = 32, h.width = 4, h.height = 3, h.descriptor = 0x08;
        bases.push_back({"type2-32bit", tgatest::tgaFile(h, {}, {}, patternPixels(4, 3, 4, 501))});
        h.imageType = 10, h.descriptor = 0x28;
        bases.push_back(
            {"type10-32bit-top", tgatest::tgaFile(h, {'x'}, {}, tgatest::rleEncode(patternPixels(4, 3, 4, 502), 4))});
        HeaderFields m;
        m.imageType = 1, m.colorMapType = 1, m.colorMapLength = 5, m.colorMapEntrySize = 32, m.pixelDepth = 8;
        m.width = 4, m.height = 3, m.descriptor = 0x08;
        Bytes indices = patternPixels(4, 3, 1, 503);
        for (uint8_t &index : indices) index %= 5;
        bases.push_back({"type1-map32", tgatest::tgaFile(m, {}, colorMap(5, 32, 504), indices)});
        HeaderFields g;
        g.imageType = 11, g.pixelDepth = 16, g.width = 5, g.height = 2, g.descriptor = 0x18;
        bases.push_back(
            {"type11-16bit", tgatest::tgaFile(g, {}, {}, tgatest::rleEncode(patternPixels(5, 2, 2, 505), 2))});
        HeaderFields rgb16;
        rgb16.imageType = 2, rgb16.pixelDepth = 16, rgb16.width = 3, rgb16.height = 3, rgb16.descriptor = 0x01;
        bases.push_back({"type2-16bit", tgatest::tgaFile(rgb16, {}, {}, patternPixels(3, 3, 2, 506))});
    }
    for (const Base &base : bases) {
        for (uint8_t type = 0; type <= 5; ++type) {
            ExtensionFields e;
            e.authorName = std::string(40, 'A');
            e.comments = {"first line", std::string(80, 'c')};
            e.year = 2026, e.month = 12, e.day = 24;
            e.jobName = "kit";
            e.softwareId = std::string(40, 'S');
            e.softwareVersion = 210, e.softwareLetter = 'b';
            e.keyColor = 0xFF102030u;
            e.attributesType = type;
            Bytes file = base.file;
            if (type == 3) {
                // A 2 x 1 postage stamp between the pixels and the area.
                e.postageStampOffset = uint32_t(file.size());
                file.insert(file.end(), {2, 1, 9, 9, 9, 9, 9, 9});
            }
            if (type == 5) e.postageStampOffset = 1000000;
            seeds.push_back({base.name + "-ext-type" + std::to_string(type),
                             tgatest::withExtension(file, tgatest::extensionArea(e))});
        }
        ExtensionFields plain;
        plain.attributesType = 3;
        Bytes area = tgatest::extensionArea(plain);
        Bytes truncated = tgatest::withExtension(base.file, area);
        truncated.erase(truncated.end() - 26 - 100, truncated.end() - 26);
        seeds.push_back({base.name + "-ext-truncated", truncated});
        // One byte short: the area's last byte would be the footer's first.
        Bytes shortByOne = tgatest::withExtension(base.file, area);
        shortByOne.erase(shortByOne.end() - 26 - 1);
        seeds.push_back({base.name + "-ext-short-by-one", shortByOne});
        ExtensionFields wrongSize = plain;
        wrongSize.size = 494;
        seeds.push_back(
            {base.name + "-ext-size494", tgatest::withExtension(base.file, tgatest::extensionArea(wrongSize))});
        seeds.push_back({base.name + "-ext-in-header", tgatest::withExtension(base.file, area, 4)});
        seeds.push_back({base.name + "-ext-in-pixels", tgatest::withExtension(base.file, area, 20)});
        seeds.push_back({base.name + "-ext-past-end", tgatest::withExtension(base.file, area, 100000)});
        seeds.push_back({base.name + "-ext-at-footer",
                         tgatest::withExtension(base.file, area, int64_t(base.file.size() + area.size() - 1))});
        seeds.push_back({base.name + "-footer-only", tgatest::withExtension(base.file, {})});
    }
    return seeds;
}

std::vector<Seed> saveSeeds() {
    std::vector<Seed> seeds;
    const uint8_t depthChoices[4] = {0, 1, 2, 3};     // 8, 16, 24, 32
    const uint8_t orientationChoices[3] = {0, 1, 3};  // bottom-up, top-down, other
    for (uint8_t depth : depthChoices) {
        for (uint8_t orientation : orientationChoices) {
            Bytes options(16, 0);
            options[0] = depth;
            options[3] = 5;  // width 5
            options[6] = 3;  // height 3
            options[8] = orientation;
            options[15] = static_cast<uint8_t>(depth * 16 + orientation);
            Bytes table = tgatest::noise(TGA_COLOR_TABLE_BYTES, depth * 3 + orientation);
            options.insert(options.end(), table.begin(), table.end());
            seeds.push_back({"save-" + std::to_string(depth) + "-" + std::to_string(orientation), options});
        }
    }
    Bytes stopping(16, 0);
    stopping[0] = 2;
    stopping[3] = 7;
    stopping[6] = 4;
    stopping[10] = 2;  // the second row stops the save
    seeds.push_back({"save-stop", stopping});
    Bytes failing(16, 0);
    failing[0] = 0;
    failing[2] = 0x10;
    failing[3] = 2;
    failing[6] = 2;
    failing[11] = 3;  // the colour map's write fails
    seeds.push_back({"save-write-fails", failing});
    return seeds;
}

bool writeFile(const std::filesystem::path &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s OUT-FOLDER [TGA-FILE...]\n", argv[0]);
        return 2;
    }
    std::filesystem::path out(argv[1]);
    for (const char *target : {"info", "load", "save", "kit"}) std::filesystem::create_directories(out / target);

    std::vector<Seed> images = imageSeeds();
    for (int i = 2; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.eof() && !in) continue;
        if (bytes.size() + kLoadOptionBytes > kLargestSeed) continue;
        std::string name = std::filesystem::path(argv[i]).parent_path().filename().string() + "-" +
                           std::filesystem::path(argv[i]).filename().string();
        images.push_back({"sample-" + name, bytes});
    }

    bool ok = true;
    size_t written = 0;
    std::vector<Bytes> trailers = loadTrailers();
    for (const Seed &image : images) {
        Bytes info = image.bytes;
        info.push_back(0);
        info.push_back(0);  // the info target's options: position 0, no failure
        ok = writeFile(out / "info" / image.name, info) && ok;
        for (size_t t = 0; t < trailers.size(); ++t) {
            Bytes load = image.bytes;
            load.insert(load.end(), trailers[t].begin(), trailers[t].end());
            ok = writeFile(out / "load" / (image.name + "-o" + std::to_string(t)), load) && ok;
        }
        written += 1 + trailers.size();
    }
    // The kit: every image and the extension files, each with every trailer.
    std::vector<Seed> kitFiles = images;
    for (const Seed &seed : extensionSeeds()) kitFiles.push_back(seed);
    std::vector<Bytes> kitOptions = kitTrailers();
    for (const Seed &file : kitFiles) {
        for (size_t t = 0; t < kitOptions.size(); ++t) {
            Bytes kit = file.bytes;
            kit.insert(kit.end(), kitOptions[t].begin(), kitOptions[t].end());
            ok = writeFile(out / "kit" / (file.name + "-k" + std::to_string(t)), kit) && ok;
            ++written;
        }
    }
    for (const Seed &save : saveSeeds()) {
        ok = writeFile(out / "save" / save.name, save.bytes) && ok;
        ++written;
    }
    printf("%zu seeds written to %s\n", written, out.string().c_str());
    return ok ? 0 : 1;
}
