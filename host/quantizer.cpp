// SPDX-License-Identifier: MIT
// libimagequant as the kit's quantizer.
#include "quantizer.h"

#ifdef TGAHOST_HAVE_IMAGEQUANT
#  include <string.h>

#  include <libimagequant.h>
#endif

namespace tgahost {
namespace {

#ifdef TGAHOST_HAVE_IMAGEQUANT
// Reduces an RGBA picture to a palette and one index byte per pixel by chaining libimagequant's
// attributes, image and result, each made only if the one before it succeeded. The outputs count
// only when TGAKIT_OK returns.
int32_t quantize(void * /*context*/, int32_t width, int32_t height, const uint8_t *rgba, uint8_t *indices,
                 uint8_t *palette, int32_t *colors) {
    // Every failure below returns this code, whatever libimagequant's own reason was.
    int32_t result = RESULT_NO_MEMORY;
    liq_attr *attributes = liq_attr_create();
    liq_image *image = attributes != nullptr ? liq_image_create_rgba(attributes, rgba, width, height, 0) : nullptr;
    liq_result *quantized = nullptr;
    if (image != nullptr && liq_image_quantize(image, attributes, &quantized) == LIQ_OK) {
        liq_set_dithering_level(quantized, 1.0f);
        // Remapping comes before the palette is read, because it can still adjust the palette's
        // colours.
        if (liq_write_remapped_image(quantized, image, indices, size_t(width) * size_t(height)) == LIQ_OK) {
            const liq_palette *chosen = liq_get_palette(quantized);
            for (unsigned i = 0; i < chosen->count; ++i) {
                // Alpha is written as 255 whatever the entry held; entry 2 lands at palette bytes
                // 8 to 11.
                uint8_t entry[4] = {chosen->entries[i].r, chosen->entries[i].g, chosen->entries[i].b, 255};
                memcpy(palette + 4 * size_t(i), entry, sizeof entry);
            }
            *colors = int32_t(chosen->count);
            result = TGAKIT_OK;
        }
    }
    if (quantized != nullptr) liq_result_destroy(quantized);
    if (image != nullptr) liq_image_destroy(image);
    if (attributes != nullptr) liq_attr_destroy(attributes);
    return result;
}
#endif

}  // namespace

TgaKitQuantizer quantizerOrNull() {
#ifdef TGAHOST_HAVE_IMAGEQUANT
    return quantize;
#else
    return nullptr;
#endif
}

}  // namespace tgahost
