// Loading TGA files through the module, and turning the rows it delivers
// (stored bytes, file order) into upright 8-bit pictures.
#include <string.h>

#include "tga_convert.h"
#include "tgakernel.h"

namespace tgahost {
namespace {

// Appends each delivered row; the line buffer holds at least the file's row.
int32_t TGA_CALL collectRow(TgaHostWord callbackContext, BitmapDesc * /*bitmap*/, uint8_t *lineBuffer,
                            int32_t flags, int32_t rowIndex, int32_t /*rowsInBuffer*/,
                            TgaHostWord /*callbackParam*/) {
    LoadedImage *loaded = reinterpret_cast<LoadedImage *>(callbackContext);
    try {
        loaded->rows.push_back({rowIndex, flags});
        loaded->data.insert(loaded->data.end(), lineBuffer, lineBuffer + loaded->rowBytes);
    } catch (...) {
        return RESULT_NO_MEMORY;
    }
    return 1;
}

// v x 255 / (2^5 - 1), rounded down: 31 becomes 255.
uint8_t widenFive(unsigned value) { return uint8_t(value * 255 / 31); }

}  // namespace

int32_t hostDepthFor(int pixelDepth) {
    if (pixelDepth <= 8) return 8;
    if (pixelDepth <= 16) return 16;
    if (pixelDepth <= 24) return 24;
    return 32;
}

void loadTga(const Module &module, const std::string &fileName, const LoadOptions &options,
             LoadedImage &loaded) {
    loaded = LoadedImage();
    // A file that cannot be opened is still handed to the module, which says so.
    readHeaderOfFile(fileName, loaded.header);
    const TgaHeaderView &header = loaded.header;
    loaded.rowBytes = size_t(header.width) * size_t(header.pixelBytes());
    if (!header.complete()) loaded.rowBytes = 0;

    BitmapDesc &bitmap = loaded.bitmap;
    bitmap.width = options.width >= 0 ? options.width : header.width;
    bitmap.height = header.height;
    bitmap.bitsPerPixel = options.bitsPerPixel >= 0 ? options.bitsPerPixel : hostDepthFor(header.pixelDepth);
    bitmap.colors = 0;
    bitmap.palette = nullptr;
    bitmap.orientation = -1;
    bitmap.colorOrder = -1;

    LoadRequest request = {};
    request.fileName = fileName.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = collectRow;
    request.callbackParam = 0;
    request.bufferSizeHint = options.bufferSizeHint;
    request.firstRow = options.firstRow;
    request.rowCount = options.rowCount >= 0 ? options.rowCount : header.height;
    request.callbackContext = reinterpret_cast<TgaHostWord>(&loaded);
    loaded.result = module.load(&request);

    // The palette object is the host's, whatever the load's result.
    if (bitmap.palette != nullptr) {
        loaded.paletteColors = kernelPaletteColors(bitmap.palette);
        const uint8_t *entries = kernelPaletteEntries(bitmap.palette);
        if (entries != nullptr) loaded.paletteEntries.assign(entries, entries + KERNEL_PALETTE_BYTES);
        kernelDestroyPalette(bitmap.palette);
        bitmap.palette = nullptr;
    }
}

bool pictureFromLoad(const LoadedImage &loaded, Picture &picture, std::string &error) {
    const TgaHeaderView &header = loaded.header;
    const BitmapDesc &bitmap = loaded.bitmap;
    int width = header.width, height = header.height, depth = header.pixelDepth;
    if (loaded.rows.size() != size_t(height)) {
        error = "the module delivered " + std::to_string(loaded.rows.size()) + " of " +
                std::to_string(height) + " rows";
        return false;
    }

    enum class Kind { Indexed, Gray, GrayAlpha, Rgb555, Bgr, Bgra } kind;
    bool alpha = false;
    if (bitmap.colorOrder == COLORORDER_INDEXED || header.colorMapped()) {
        // Indices without a palette object (an empty colour map) meet the
        // palette's all-zero entries: black.
        kind = Kind::Indexed;
    } else if (depth == 8) {
        kind = Kind::Gray;
    } else if (header.gray() && depth == 16) {
        kind = Kind::GrayAlpha;
        alpha = true;
    } else if (!header.gray() && (depth == 15 || depth == 16)) {
        kind = Kind::Rgb555;
        alpha = depth == 16 && header.attributeBits() > 0;
    } else if (!header.gray() && depth == 24) {
        kind = Kind::Bgr;
    } else if (!header.gray() && depth == 32) {
        kind = Kind::Bgra;
        alpha = header.attributeBits() > 0;
    } else {
        error = std::string("cannot convert a ") + (header.gray() ? "gray" : "true-colour") +
                " TGA file of " + std::to_string(depth) + " bits per pixel";
        return false;
    }

    static const uint8_t kNoPalette[KERNEL_PALETTE_BYTES] = {};
    const uint8_t *palette = loaded.paletteEntries.size() == KERNEL_PALETTE_BYTES
                                 ? loaded.paletteEntries.data() : kNoPalette;
    picture = Picture();
    picture.width = width;
    picture.height = height;
    picture.palette = kind == Kind::Indexed;
    picture.channels = kind == Kind::Gray ? 1 : kind == Kind::GrayAlpha ? 2 : alpha ? 4 : 3;
    picture.samples.resize(picture.rowBytes() * size_t(height));

    int pixelBytes = header.pixelBytes();
    for (int stored = 0; stored < height; ++stored) {
        const uint8_t *row = loaded.data.data() + size_t(stored) * loaded.rowBytes;
        int y = bitmap.orientation == ORIENT_TOP_DOWN ? stored : height - 1 - stored;
        uint8_t *out = picture.samples.data() + size_t(y) * picture.rowBytes();
        for (int x = 0; x < width; ++x) {
            const uint8_t *in = row + size_t(x) * size_t(pixelBytes);
            int column = header.rightToLeft() ? width - 1 - x : x;
            uint8_t *to = out + size_t(column) * size_t(picture.channels);
            uint8_t rgba[4] = {0, 0, 0, 255};
            switch (kind) {
            case Kind::Indexed: {
                const uint8_t *entry = palette + size_t(in[0]) * 4;
                rgba[0] = entry[2], rgba[1] = entry[1], rgba[2] = entry[0];
                break;
            }
            case Kind::Gray: rgba[0] = in[0]; break;
            case Kind::GrayAlpha: rgba[0] = in[0], rgba[3] = in[1]; break;
            case Kind::Rgb555: {
                unsigned value = unsigned(in[0]) | (unsigned(in[1]) << 8);
                rgba[0] = widenFive((value >> 10) & 31);
                rgba[1] = widenFive((value >> 5) & 31);
                rgba[2] = widenFive(value & 31);
                rgba[3] = (value & 0x8000) ? 255 : 0;  // attribute bit set: opaque
                break;
            }
            case Kind::Bgr: rgba[0] = in[2], rgba[1] = in[1], rgba[2] = in[0]; break;
            case Kind::Bgra: rgba[0] = in[2], rgba[1] = in[1], rgba[2] = in[0], rgba[3] = in[3]; break;
            }
            switch (picture.channels) {
            case 1: to[0] = rgba[0]; break;
            case 2: to[0] = rgba[0], to[1] = rgba[3]; break;
            default: memcpy(to, rgba, size_t(picture.channels)); break;
            }
        }
    }
    return true;
}

}  // namespace tgahost
