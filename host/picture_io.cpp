// Picture files: PNG through libspng (where tgahost is built with it), PAM and
// PPM/PGM written and read here (their headers are a few text fields).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>

#ifdef TGAHOST_HAVE_PNG
#include <spng.h>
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
        error = "not a PNG file that can be read: " + std::to_string(fileBytes) +
                " bytes cannot hold a picture of " + size + " pixels";
        return false;
    }
    return true;
}

bool readPng(const Bytes &file, Picture &picture, std::string &error) {
    SpngContext context(spng_ctx_new(0));
    if (!context) {
        error = "out of memory";
        return false;
    }
    int status = spng_set_png_buffer(context.get(), file.data(), file.size());
    struct spng_ihdr ihdr = {};
    if (status == 0) status = spng_get_ihdr(context.get(), &ihdr);
    if (status == 0 && !pngSizeCanBeHeld(ihdr, file.size(), error)) return false;
    size_t decodedSize = 0;
    if (status == 0) status = spng_decoded_image_size(context.get(), SPNG_FMT_RGBA8, &decodedSize);
    Bytes rgba;
    if (status == 0) {
        try {
            rgba.resize(decodedSize);
        } catch (const std::bad_alloc &) {
            error = "out of memory";
            return false;
        }
        status = spng_decode_image(context.get(), rgba.data(), rgba.size(), SPNG_FMT_RGBA8,
                                   SPNG_DECODE_TRNS);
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
    size_t pixels = size_t(picture.width) * size_t(picture.height);
    try {
        picture.samples.resize(pixels * size_t(picture.channels));
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        return false;
    }
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t *from = &rgba[i * 4];
        uint8_t *to = &picture.samples[i * size_t(picture.channels)];
        switch (picture.channels) {
        case 1: to[0] = from[0]; break;
        case 2: to[0] = from[0]; to[1] = from[3]; break;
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
};

// Reads width x height x channels samples of maxval (1 or 2 bytes each, big
// endian) at offset, scaled to 0..255.
bool readNetpbmSamples(const Bytes &file, size_t offset, long maxval, Picture &picture,
                       std::string &error) {
    size_t count = size_t(picture.width) * size_t(picture.height) * size_t(picture.channels);
    size_t sampleBytes = maxval > 255 ? 2 : 1;
    if (offset > file.size() || (file.size() - offset) / sampleBytes < count) {
        error = "the file is truncated";
        return false;
    }
    picture.samples.resize(count);
    for (size_t i = 0; i < count; ++i) {
        long value = sampleBytes == 2 ? (file[offset + 2 * i] << 8) | file[offset + 2 * i + 1]
                                      : file[offset + i];
        if (value > maxval) value = maxval;
        picture.samples[i] = uint8_t((value * 255 + maxval / 2) / maxval);
    }
    return true;
}

bool validSize(long width, long height, long maxval) {
    return width > 0 && height > 0 && width <= 1000000 && height <= 1000000 && maxval >= 1 &&
           maxval <= 65535;
}

bool readPam(const Bytes &file, Picture &picture, std::string &error) {
    TextCursor cursor{file, 2};
    long width = 0, height = 0, depth = 0, maxval = 0;
    for (;;) {
        std::string key = cursor.word();
        if (key == "ENDHDR") break;
        long *field = key == "WIDTH" ? &width : key == "HEIGHT" ? &height : key == "DEPTH" ? &depth
                    : key == "MAXVAL" ? &maxval : nullptr;
        if (key == "TUPLTYPE") {
            cursor.word();
        } else if (field == nullptr || !cursor.number(*field)) {
            error = "not a PAM file that can be read: bad header field '" + key + "'";
            return false;
        }
    }
    if (!validSize(width, height, maxval) || depth < 1 || depth > 4) {
        error = "not a PAM file that can be read: unsupported size, depth or maxval";
        return false;
    }
    // ENDHDR ends with one newline.
    size_t offset = cursor.at + 1;
    picture.width = int(width);
    picture.height = int(height);
    picture.channels = int(depth);
    return readNetpbmSamples(file, offset, maxval, picture, error);
}

bool readPnm(const Bytes &file, Picture &picture, std::string &error) {
    TextCursor cursor{file, 2};
    long width = 0, height = 0, maxval = 0;
    if (!cursor.number(width) || !cursor.number(height) || !cursor.number(maxval) ||
        !validSize(width, height, maxval)) {
        error = "not a PPM/PGM file that can be read: bad header";
        return false;
    }
    // One whitespace byte separates the header from the samples.
    size_t offset = cursor.at + 1;
    picture.width = int(width);
    picture.height = int(height);
    picture.channels = file[1] == '6' ? 3 : 1;
    return readNetpbmSamples(file, offset, maxval, picture, error);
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
    if (endsWith(".ppm") || endsWith(".pgm") || endsWith(".pnm")) return FileFormat::Ppm;
    if (endsWith(".tga") || endsWith(".icb") || endsWith(".vda") || endsWith(".vst")) return FileFormat::Tga;
    return FileFormat::Unknown;
}

FileFormat formatOfContent(const std::string &fileName) {
    uint8_t start[8] = {};
    FILE *in = fopen(fileName.c_str(), "rb");
    if (in == nullptr) return FileFormat::Unknown;
    size_t count = fread(start, 1, sizeof start, in);
    fclose(in);
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (count == 8 && memcmp(start, kPngSignature, 8) == 0) return FileFormat::Png;
    if (count >= 3 && start[0] == 'P' && start[1] == '7' && std::isspace(start[2])) return FileFormat::Pam;
    if (count >= 3 && start[0] == 'P' && (start[1] == '5' || start[1] == '6') && std::isspace(start[2]))
        return FileFormat::Ppm;
    return FileFormat::Tga;
}

const char *extensionOf(FileFormat format) {
    switch (format) {
    case FileFormat::Png: return "png";
    case FileFormat::Pam: return "pam";
    case FileFormat::Ppm: return "ppm";
    case FileFormat::Tga: return "tga";
    default: return "";
    }
}

bool readPicture(const std::string &fileName, Picture &picture, std::string &error) {
    Bytes file;
    if (!readWholeFile(fileName, file, error)) return false;
    picture = Picture();
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (file.size() >= 8 && memcmp(file.data(), kPngSignature, 8) == 0) return readPng(file, picture, error);
    if (file.size() >= 3 && file[0] == 'P' && file[1] == '7') return readPam(file, picture, error);
    if (file.size() >= 3 && file[0] == 'P' && (file[1] == '5' || file[1] == '6')) return readPnm(file, picture, error);
    error = "not a PNG, PAM or PPM file";
    return false;
}

bool writePicture(const std::string &fileName, FileFormat format, const Picture &picture,
                  std::string &error) {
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
