// SPDX-License-Identifier: MIT
// Palette objects of the kernel library: plain memory, the same on every
// platform, shared by the kernel libraries and the test kernel.
#ifndef TGA_KERNEL_PALETTE_H
#define TGA_KERNEL_PALETTE_H

#include <stdint.h>

#include "tgakernel.h"

namespace kernelio {

// One block holding the count and a copy of the entries; null when colors is
// out of range or no memory is left.
KernelPalette *makePalette(const uint8_t *entries, int32_t colors);
int32_t paletteColors(const KernelPalette *palette);
const uint8_t *paletteEntries(const KernelPalette *palette);
void destroyPalette(KernelPalette *palette);

}  // namespace kernelio

#endif
