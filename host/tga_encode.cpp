// SPDX-License-Identifier: MIT
// Saving pictures as TGA files: the kit converts and writes through fltSave
// into an output's temporary; tgahost says in its own words what a refusal
// or a quantization means on its command line.
#include "tga_convert.h"

#include "quantizer.h"

namespace tgahost {
namespace {

const int32_t kSaveDepths[] = {8, 16, 24, 32};

int32_t formatOf(const Picture &picture) {
    switch (picture.channels) {
    case 1: return TGAKIT_FORMAT_GRAY;
    case 2: return TGAKIT_FORMAT_GRAY_ALPHA;
    case 3: return TGAKIT_FORMAT_RGB;
    default: return TGAKIT_FORMAT_RGBA;
    }
}

// The kit's refusal, with the depths that would hold the picture named as
// tgahost's option gives them.
std::string refusalText(const TgaKitSaveResult &result) {
    std::string text = result.message;
    if (!result.tooWide || result.fittingDepths == 0 || text.rfind("width", 0) != 0) return text;
    std::string fitting;
    for (int i = 0; i < 4; ++i) {
        if ((result.fittingDepths & (1 << i)) != 0) {
            fitting += (fitting.empty() ? "" : ", ") + std::to_string(kSaveDepths[i]);
        }
    }
    return text + "; --bpp " + fitting + " would hold it";
}

}  // namespace

int defaultSaveDepth(const Picture &picture) {
    // A palette picture of more than 256 colours cannot be; a TGA source
    // marked palette holds at most 256.
    if (picture.palette && !picture.alpha()) return 8;
    return tgaKitDefaultSaveDepth(formatOf(picture));
}

std::string saveSizeRefusal(const Picture &picture, int bitsPerPixel) {
    TgaKitSaveResult result;
    if (tgaKitSaveFits(picture.width, picture.height, bitsPerPixel, &result) == TGAKIT_OK) return std::string();
    return refusalText(result);
}

bool saveTga(const TgaModule &module, const Picture &picture, TgaKitOutput &output, int bitsPerPixel,
             const TgaExtension *extension, int32_t &code, std::string &error, std::string &note) {
    note.clear();
    TgaKitPicture source = {};
    source.width = picture.width;
    source.height = picture.height;
    source.format = formatOf(picture);
    source.pixels = picture.samples.data();
    TgaKitSaveOptions options = {};
    options.bitsPerPixel = bitsPerPixel;
    options.extension = extension;
    options.quantizer = quantizerOrNull();
    TgaKitSaveResult result;
    code = tgaKitSave(&module, &source, &options, &output, &result);
    if (code != TGAKIT_OK) {
        error = refusalText(result);
        return false;
    }
    if (result.quantized) {
        note = "the picture has " + std::to_string(result.distinctColors) +
               " colours; 8 bits per pixel hold 256, so it was quantized to " + std::to_string(result.colors) +
               " (dithered); save at 16, 24 or 32 bits to keep them all";
    }
    return true;
}

}  // namespace tgahost
