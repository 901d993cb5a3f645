// SPDX-License-Identifier: MIT
// Picture files: PNG through libspng (where tgahost is built with it), PAM and
// PBM/PGM/PPM written and read here (their headers are a few text fields).
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>

#ifdef TGAHOST_HAVE_PNG
#  include <spng.h>
#endif

#include "output_file.h"
#include "picture.h"
#include "error_text.h"
#include "picture_writer.h"

namespace tgahost {
namespace {

using Bytes = std::vector<uint8_t>;

std::string lowerCase(std::string text) {
    for (char &c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A 16-bit (or any maxval) sample to 8 bits: round(value x 255 / maxval), the
// one rule for PNG and Netpbm samples.
uint8_t scaleSample(unsigned value, unsigned maxval) {
    if (maxval == 0) return 0;  // the readers refuse a maxval of 0; no division by it either way
    if (value > maxval) value = maxval;
    return uint8_t((uint64_t(value) * 255 + maxval / 2) / maxval);
}

bool readWholeFile(const std::string &fileName, Bytes &bytes, std::string &error) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        error = "cannot be opened: " + errorText(errno);
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "could not be read";
        return false;
    }
    return true;
}

#ifdef TGAHOST_HAVE_PNG
struct SpngContextDeleter {
    void operator()(spng_ctx *context) const { spng_ctx_free(context); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngContextDeleter>;

// Refuses, before anything is allocated, a PNG whose size tgahost cannot save
// as TGA (the header's 16-bit width and height) or that its file is too short
// to hold: deflate packs at most 1032 bytes into one, so the filtered rows
// cannot be more than 1032 times the file (a 74-byte file claiming
// 40000 x 40000 pixels would otherwise take 6 GB before failing).
bool pngSizeCanBeHeld(const struct spng_ihdr &ihdr, size_t fileBytes, std::string &error) {
    std::string size = std::to_string(ihdr.width) + " x " + std::to_string(ihdr.height);
    if (ihdr.width > 65535 || ihdr.height > 65535) {
        error = "a PNG of " + size + " pixels cannot be saved as TGA (at most 65535 x 65535)";
        return false;
    }
    static const unsigned kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    unsigned channels = ihdr.color_type < 7 ? kChannels[ihdr.color_type] : 4;
    if (channels == 0) channels = 4;
    uint64_t rowBytes = (uint64_t(ihdr.width) * channels * ihdr.bit_depth + 7) / 8 + 1;
    uint64_t filteredBytes = rowBytes * ihdr.height;
    const uint64_t kDeflateRatio = 1032;
    if (filteredBytes / kDeflateRatio > uint64_t(fileBytes) + 1024) {
        error = "not a PNG file that can be read: " + std::to_string(fileBytes) + " bytes cannot hold a picture of " +
                size + " pixels";
        return false;
    }
    return true;
}

// libspng caches ancillary chunks and refuses a file with more than 1000 of
// them (its count limit cannot be raised in 0.7); real files carry text
// chunks by the thousand. tgahost uses only the critical chunks and tRNS, so
// the others are left out of the copy libspng decodes: their number meets no
// limit, and each kept chunk is still bounded by the file's size. A chunk that
// runs past the end stops the walk, and libspng reports the rest.
Bytes withoutUnusedChunks(const Bytes &file) {
    const size_t kSignature = 8;
    Bytes kept(file.begin(), file.begin() + kSignature);
    size_t at = kSignature;
    while (file.size() - at >= 12) {
        uint64_t length =
            uint64_t(file[at]) << 24 | uint64_t(file[at + 1]) << 16 | uint64_t(file[at + 2]) << 8 | file[at + 3];
        uint64_t chunkBytes = 12 + length;
        if (chunkBytes > file.size() - at) break;
        const uint8_t *type = &file[at + 4];
        bool critical = (type[0] & 0x20) == 0;
        if (critical || memcmp(type, "tRNS", 4) == 0) {
            auto chunk = file.begin() + ptrdiff_t(at);
            kept.insert(kept.end(), chunk, chunk + ptrdiff_t(chunkBytes));
        }
        at += size_t(chunkBytes);
    }
    kept.insert(kept.end(), file.begin() + ptrdiff_t(at), file.end());
    return kept;
}

bool readPng(const Bytes &whole, Picture &picture, std::string &error) {
    Bytes file = withoutUnusedChunks(whole);
    SpngContext context(spng_ctx_new(0));
    if (!context) {
        error = "out of memory";
        return false;
    }
    int status = spng_set_png_buffer(context.get(), file.data(), file.size());
    struct spng_ihdr ihdr = {};
    if (status == 0) status = spng_get_ihdr(context.get(), &ihdr);
    if (status == 0 && !pngSizeCanBeHeld(ihdr, file.size(), error)) return false;
    // 16-bit samples are decoded whole and rounded here, by the rule the
    // Netpbm reader uses; libspng's 8-bit output would drop the low byte.
    bool wide = ihdr.bit_depth == 16;
    int format = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    size_t decodedSize = 0;
    if (status == 0) status = spng_decoded_image_size(context.get(), format, &decodedSize);
    Bytes rgba;
    if (status == 0) {
        try {
            rgba.resize(decodedSize);
        } catch (const std::bad_alloc &) {
            error = "out of memory";
            return false;
        }
        status = spng_decode_image(context.get(), rgba.data(), rgba.size(), format, SPNG_DECODE_TRNS);
    }
    if (status != 0) {
        error = std::string("not a PNG file that can be read: ") + spng_strerror(status);
        return false;
    }
    struct spng_trns trns = {};
    bool transparency = spng_get_trns(context.get(), &trns) == 0;

    picture.width = int(ihdr.width);
    picture.height = int(ihdr.height);
    picture.palette = ihdr.color_type == SPNG_COLOR_TYPE_INDEXED;
    switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE: picture.channels = transparency ? 2 : 1; break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA: picture.channels = 2; break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA: picture.channels = 4; break;
    default: picture.channels = transparency ? 4 : 3; break;
    }
    // decodedSize (checked by libspng) holds 4 samples per pixel, so the
    // picture's samples fit a size_t.
    size_t pixels = decodedSize / (wide ? 8 : 4);
    try {
        picture.samples.resize(pixels * size_t(picture.channels));
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        return false;
    }
    for (size_t i = 0; i < pixels; ++i) {
        uint8_t from[4];
        for (size_t c = 0; c < 4; ++c) {
            if (wide) {
                uint16_t sample;
                memcpy(&sample, &rgba[(i * 4 + c) * 2], 2);  // host byte order
                from[c] = scaleSample(sample, 65535);
            } else {
                from[c] = rgba[i * 4 + c];
            }
        }
        uint8_t *to = &picture.samples[i * size_t(picture.channels)];
        switch (picture.channels) {
        case 1: to[0] = from[0]; break;
        case 2:
            to[0] = from[0];
            to[1] = from[3];
            break;
        default: memcpy(to, from, size_t(picture.channels)); break;
        }
    }
    return true;
}

#else
const char kNoPng[] = "PNG support is not built into this tgahost; use .pam or .ppm";

bool readPng(const Bytes & /*file*/, Picture & /*picture*/, std::string &error) {
    error = kNoPng;
    return false;
}
#endif

// Netpbm headers: whitespace-separated fields, '#' comments to the line end.
struct TextCursor {
    const Bytes &bytes;
    size_t at = 0;

    void skipSpaceAndComments() {
        while (at < bytes.size()) {
            if (bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n') ++at;
            } else if (std::isspace(bytes[at])) {
                ++at;
            } else {
                break;
            }
        }
    }
    std::string word() {
        skipSpaceAndComments();
        std::string text;
        while (at < bytes.size() && !std::isspace(bytes[at])) text += char(bytes[at++]);
        return text;
    }
    bool number(long &value) {
        std::string text = word();
        if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
        value = std::stol(text);
        return true;
    }
    // The rest of the line, without its surrounding blanks.
    std::string restOfLine() {
        std::string text;
        while (at < bytes.size() && bytes[at] != '\n') text += char(bytes[at++]);
        size_t first = text.find_first_not_of(" \t\r\f\v");
        if (first == std::string::npos) return std::string();
        return text.substr(first, text.find_last_not_of(" \t\r\f\v") - first + 1);
    }
};

// The sample count of a picture, in 64 bits: width and height are at most a
// million each, so the product cannot wrap; the caller compares it with the
// bytes the file holds before anything is allocated.
uint64_t sampleCount(const Picture &picture) {
    return uint64_t(picture.width) * uint64_t(picture.height) * uint64_t(picture.channels);
}

// Reads the binary samples (1 or 2 bytes each, big endian) at offset, scaled
// to 0..255.
bool readBinarySamples(const Bytes &file, size_t offset, long maxval, Picture &picture, std::string &error) {
    uint64_t count = sampleCount(picture);
    uint64_t sampleBytes = maxval > 255 ? 2 : 1;
    if (offset > file.size() || uint64_t(file.size() - offset) / sampleBytes < count) {
        error = "the file is truncated: its header promises " + std::to_string(count * sampleBytes) +
                " bytes of samples, and it holds " + std::to_string(offset > file.size() ? 0 : file.size() - offset);
        return false;
    }
    // count <= the file's size, which is in memory: it fits a size_t.
    picture.samples.resize(size_t(count));
    const uint8_t *from = file.data() + offset;
    for (size_t i = 0; i < size_t(count); ++i) {
        unsigned value = sampleBytes == 2 ? unsigned(from[2 * i] << 8 | from[2 * i + 1]) : from[i];
        picture.samples[i] = scaleSample(value, unsigned(maxval));
    }
    return true;
}

// Reads plain (ASCII) samples: decimal numbers between blanks and comments;
// for plain PBM every '0' or '1' is one sample, blanks or not.
bool readPlainSamples(const Bytes &file, TextCursor &cursor, long maxval, bool bitmap, Picture &picture,
                      std::string &error) {
    uint64_t count = sampleCount(picture);
    // Each sample takes at least one byte of the file.
    if (cursor.at > file.size() || uint64_t(file.size() - cursor.at) < count) {
        error = "the file is truncated: its header promises " + std::to_string(count) + " samples";
        return false;
    }
    picture.samples.resize(size_t(count));
    for (size_t i = 0; i < size_t(count); ++i) {
        cursor.skipSpaceAndComments();
        unsigned value = 0;
        if (bitmap) {
            if (cursor.at >= file.size() || (file[cursor.at] != '0' && file[cursor.at] != '1')) {
                error = "the file is truncated or holds a sample other than 0 and 1 (sample " + std::to_string(i) + ")";
                return false;
            }
            // PBM: 1 is black.
            value = file[cursor.at++] == '1' ? 0 : 1;
        } else {
            long number = 0;
            if (!cursor.number(number) || number > maxval) {
                error = "the file is truncated or holds a sample that is not a number from 0 to " +
                        std::to_string(maxval) + " (sample " + std::to_string(i) + ")";
                return false;
            }
            value = unsigned(number);
        }
        picture.samples[i] = scaleSample(value, unsigned(maxval));
    }
    return true;
}

// Reads raw PBM (P4): rows of bits, the first in a byte's top bit, each row
// padded to a byte; 1 is black.
bool readRawBitmap(const Bytes &file, size_t offset, Picture &picture, std::string &error) {
    uint64_t rowBytes = (uint64_t(picture.width) + 7) / 8;
    uint64_t needed = rowBytes * uint64_t(picture.height);
    if (offset > file.size() || uint64_t(file.size() - offset) < needed) {
        error = "the file is truncated: its header promises " + std::to_string(needed) + " bytes of bits";
        return false;
    }
    // One sample a bit: up to 8 times the file's bytes, which a 32-bit size_t
    // may not hold.
    if (sampleCount(picture) > uint64_t(SIZE_MAX)) {
        error = "out of memory: " + std::to_string(sampleCount(picture)) + " samples";
        return false;
    }
    picture.samples.resize(size_t(sampleCount(picture)));
    for (size_t y = 0; y < size_t(picture.height); ++y) {
        const uint8_t *row = file.data() + offset + y * size_t(rowBytes);
        for (size_t x = 0; x < size_t(picture.width); ++x) {
            bool black = (row[x / 8] >> (7 - x % 8)) & 1;
            picture.samples[y * size_t(picture.width) + x] = black ? 0 : 255;
        }
    }
    return true;
}

bool validSize(long width, long height, long maxval) {
    return width > 0 && height > 0 && width <= 1000000 && height <= 1000000 && maxval >= 1 && maxval <= 65535;
}

std::string sizeRefusal(const char *format, long width, long height, long maxval) {
    return std::string("not a ") + format + " file that can be read: " + std::to_string(width) + " x " +
           std::to_string(height) + " pixels of maxval " + std::to_string(maxval) +
           " (tgahost reads 1 to 1000000 pixels each way, maxval 1 to 65535)";
}

// The PAM tuple types tgahost reads, with the depth each has.
struct TupleType {
    const char *name;
    long depth;
};
const TupleType kTupleTypes[] = {
    {"BLACKANDWHITE", 1},       {"GRAYSCALE", 1}, {"GRAYSCALE_ALPHA", 2},
    {"BLACKANDWHITE_ALPHA", 2}, {"RGB", 3},       {"RGB_ALPHA", 4},
};

bool readPam(const Bytes &file, Picture &picture, std::string &error) {
    TextCursor cursor{file, 2};
    long width = 0, height = 0, depth = 0, maxval = 0;
    // Netpbm joins the words of several TUPLTYPE lines with a blank.
    std::string tupleType;
    for (;;) {
        std::string key = cursor.word();
        if (key == "ENDHDR") break;
        long *field = key == "WIDTH"    ? &width
                      : key == "HEIGHT" ? &height
                      : key == "DEPTH"  ? &depth
                      : key == "MAXVAL" ? &maxval
                                        : nullptr;
        if (key == "TUPLTYPE") {
            std::string words = cursor.restOfLine();
            if (!words.empty()) tupleType += (tupleType.empty() ? "" : " ") + words;
        } else if (key.empty()) {
            error = "not a PAM file that can be read: the header has no ENDHDR";
            return false;
        } else if (field == nullptr || !cursor.number(*field)) {
            error = "not a PAM file that can be read: bad header field '" + key + "'";
            return false;
        }
    }
    if (!validSize(width, height, maxval)) {
        error = sizeRefusal("PAM", width, height, maxval);
        return false;
    }
    if (!tupleType.empty()) {
        // The first word names the type; words after it (a second TUPLTYPE
        // line, a qualifier) do not change how the samples are read.
        std::string typeName = tupleType.substr(0, tupleType.find(' '));
        const TupleType *known = nullptr;
        for (const TupleType &type : kTupleTypes) {
            if (typeName == type.name) known = &type;
        }
        if (known == nullptr) {
            error = "unsupported PAM file: tuple type '" + tupleType +
                    "'; tgahost reads GRAYSCALE, GRAYSCALE_ALPHA, RGB, RGB_ALPHA, BLACKANDWHITE and "
                    "BLACKANDWHITE_ALPHA";
            return false;
        }
        if (depth != known->depth) {
            error = "not a PAM file that can be read: tuple type " + tupleType + " has depth " +
                    std::to_string(known->depth) + ", the header says " + std::to_string(depth);
            return false;
        }
        if (strncmp(known->name, "BLACKANDWHITE", 13) == 0 && maxval != 1) {
            error = "not a PAM file that can be read: tuple type " + tupleType + " needs maxval 1, the header says " +
                    std::to_string(maxval);
            return false;
        }
    } else if (depth < 1 || depth > 4) {
        error = "unsupported PAM file: depth " + std::to_string(depth) +
                " without a tuple type; tgahost reads depths 1 to 4 (gray, gray and alpha, RGB, RGBA)";
        return false;
    }
    // ENDHDR ends with one newline.
    size_t offset = cursor.at + 1;
    picture.width = int(width);
    picture.height = int(height);
    picture.channels = int(depth);
    return readBinarySamples(file, offset, maxval, picture, error);
}

// P1 to P6: plain and raw PBM, PGM and PPM.
bool readPnm(const Bytes &file, Picture &picture, std::string &error) {
    char kind = char(file[1]);
    bool bitmap = kind == '1' || kind == '4';
    bool plain = kind >= '1' && kind <= '3';
    const char *format = bitmap ? "PBM" : (kind == '3' || kind == '6') ? "PPM" : "PGM";
    TextCursor cursor{file, 2};
    long width = 0, height = 0, maxval = 1;
    if (!cursor.number(width) || !cursor.number(height) || (!bitmap && !cursor.number(maxval))) {
        error = std::string("not a ") + format + " file that can be read: bad header";
        return false;
    }
    if (!validSize(width, height, maxval)) {
        error = sizeRefusal(format, width, height, maxval);
        return false;
    }
    picture.width = int(width);
    picture.height = int(height);
    picture.channels = (kind == '3' || kind == '6') ? 3 : 1;
    if (plain) return readPlainSamples(file, cursor, maxval, bitmap, picture, error);
    // One whitespace byte separates the header from the samples.
    size_t offset = cursor.at + 1;
    if (bitmap) return readRawBitmap(file, offset, picture, error);
    return readBinarySamples(file, offset, maxval, picture, error);
}

bool isNetpbmSignature(const uint8_t *start, size_t count) {
    return count >= 3 && start[0] == 'P' && start[1] >= '1' && start[1] <= '7' && std::isspace(start[2]);
}

}  // namespace

FileFormat formatOfName(const std::string &fileName) {
    std::string name = lowerCase(fileName);
    auto endsWith = [&](const char *ending) {
        size_t length = strlen(ending);
        return name.size() >= length && name.compare(name.size() - length, length, ending) == 0;
    };
    if (endsWith(".png")) return FileFormat::Png;
    if (endsWith(".pam")) return FileFormat::Pam;
    if (endsWith(".pgm")) return FileFormat::Pgm;
    if (endsWith(".ppm") || endsWith(".pnm")) return FileFormat::Ppm;
    if (endsWith(".tga") || endsWith(".icb") || endsWith(".vda") || endsWith(".vst")) return FileFormat::Tga;
    return FileFormat::Unknown;
}

FileFormat formatOfContent(const std::string &fileName) {
    uint8_t start[8] = {};
    FILE *in = fopen(fileName.c_str(), "rb");
    if (in == nullptr) return FileFormat::Unknown;
    size_t count = fread(start, 1, sizeof start, in);
    fclose(in);
    return formatOfStart(start, count);
}

FileFormat formatOfStart(const uint8_t *start, size_t count) {
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (count >= 8 && memcmp(start, kPngSignature, 8) == 0) return FileFormat::Png;
    if (isNetpbmSignature(start, count)) {
        if (start[1] == '7') return FileFormat::Pam;
        if (start[1] == '2' || start[1] == '5') return FileFormat::Pgm;
        return FileFormat::Ppm;
    }
    return FileFormat::Tga;
}

const char *extensionOf(FileFormat format) {
    switch (format) {
    case FileFormat::Png: return "png";
    case FileFormat::Pam: return "pam";
    case FileFormat::Ppm: return "ppm";
    case FileFormat::Pgm: return "pgm";
    case FileFormat::Tga: return "tga";
    default: return "";
    }
}

const char *formatName(FileFormat format) {
    switch (format) {
    case FileFormat::Png: return "PNG";
    case FileFormat::Pam: return "PAM";
    case FileFormat::Ppm: return "Netpbm (PBM/PPM)";
    case FileFormat::Pgm: return "Netpbm (PGM)";
    case FileFormat::Tga: return "TGA";
    default: return "unknown";
    }
}

bool readPicture(const std::string &fileName, Picture &picture, std::string &error) {
    Bytes file;
    if (!readWholeFile(fileName, file, error)) return false;
    picture = Picture();
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (file.size() >= 8 && memcmp(file.data(), kPngSignature, 8) == 0) return readPng(file, picture, error);
    if (isNetpbmSignature(file.data(), file.size())) {
        return file[1] == '7' ? readPam(file, picture, error) : readPnm(file, picture, error);
    }
    error = "not a PNG, PAM, PBM, PGM or PPM file";
    return false;
}

bool writePicture(const std::string &fileName, FileFormat format, const Picture &picture, std::string &error) {
    OutputFile output;
    if (!beginOutput(fileName, OutputOptions(), output, error)) return false;
    if (!writePictureTo(output.stream, format, picture, error)) {
        abortOutput(output);
        return false;
    }
    return commitOutput(output, error);
}

bool writePictureTo(FILE *stream, FileFormat format, const Picture &picture, std::string &error) {
    RowLayout layout;
    layout.width = picture.width;
    layout.height = picture.height;
    layout.channels = picture.channels;
    PictureWriter *writer = nullptr;
    bool written = openPictureWriter(stream, format, layout, kDefaultPngLevel, &writer, error);
    for (int y = 0; written && y < picture.height; ++y)
        written = writePictureRow(writer, picture.samples.data() + size_t(y) * picture.rowBytes(), error);
    if (written) written = finishPicture(writer, error);
    freePictureWriter(writer);
    return written;
}

}  // namespace tgahost
