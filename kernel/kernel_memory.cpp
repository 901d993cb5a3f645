// SPDX-License-Identifier: MIT
// The kernel library's memory and palette calls, the same on every platform.
#include <stdlib.h>

#include <atomic>

#include "palette.h"
#include "tgakernel.h"

namespace {
// Blocks handed out and not yet freed, for kernelLiveBlocks.
std::atomic<int32_t> liveBlocks{0};

void *counted(void *block) {
    if (block != nullptr) liveBlocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}
}  // namespace

extern "C" {

void *kernelAlloc(uint32_t size) {
    // A zero-byte request still gets a distinct block the caller may free.
    return counted(::malloc(size == 0 ? 1 : size));
}

void *kernelAllocFlags(uint32_t size, int32_t flags) {
    if (flags & KERNEL_ALLOC_ZEROED) return counted(::calloc(1, size == 0 ? 1 : size));
    return kernelAlloc(size);
}

void kernelFree(void *block) {
    if (block == nullptr) return;
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    ::free(block);
}

KernelPalette *kernelCreatePalette(const uint8_t *entries, int32_t colors) {
    return kernelio::makePalette(entries, colors);
}

int32_t kernelPaletteColors(const KernelPalette *palette) { return kernelio::paletteColors(palette); }

const uint8_t *kernelPaletteEntries(const KernelPalette *palette) { return kernelio::paletteEntries(palette); }

void kernelDestroyPalette(KernelPalette *palette) { kernelio::destroyPalette(palette); }

int32_t kernelLiveBlocks() { return liveBlocks.load(std::memory_order_relaxed); }

}  // extern "C"
