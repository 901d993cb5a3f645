// SPDX-License-Identifier: MIT
// Palette objects of the kernel library.
#include "palette.h"

#include <stdlib.h>
#include <string.h>

// Holds a palette as one malloc block, count and entries together, so a single free releases it.
// The accessors point into that block, so an entries pointer dies with the palette.
struct KernelPalette {
    int32_t colors;
    uint8_t entries[KERNEL_PALETTE_BYTES];
};

namespace kernelio {

KernelPalette *makePalette(const uint8_t *entries, int32_t colors) {
    if (entries == nullptr || colors < 1 || colors > KERNEL_PALETTE_ENTRIES) return nullptr;
    KernelPalette *palette = static_cast<KernelPalette *>(::malloc(sizeof(KernelPalette)));
    if (palette == nullptr) return nullptr;
    // The count does not shorten the copy: with 16 colours all 1024 bytes are still read from
    // entries.
    palette->colors = colors;
    ::memcpy(palette->entries, entries, KERNEL_PALETTE_BYTES);
    return palette;
}

int32_t paletteColors(const KernelPalette *palette) { return palette ? palette->colors : 0; }

const uint8_t *paletteEntries(const KernelPalette *palette) { return palette ? palette->entries : nullptr; }

void destroyPalette(KernelPalette *palette) { ::free(palette); }

}  // namespace kernelio
