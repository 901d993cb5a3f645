// The kernel library for POSIX systems: the exported kernel* calls.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "posix_io.h"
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

int32_t kernelOpen(const char *fileName, int32_t openFlags, int32_t permission) {
    return kernelio::openFile(fileName, openFlags, permission);
}

int32_t kernelRead(int32_t file, void *buffer, uint32_t count) {
    if (file < 0 || (buffer == nullptr && count != 0)) return 0;
    return kernelio::readFile(file, buffer, count);
}

int32_t kernelWrite(int32_t file, const void *buffer, uint32_t count) {
    if (file < 0 || (buffer == nullptr && count != 0)) return -1;
    return kernelio::writeFile(file, buffer, count);
}

int64_t kernelSeek(int32_t file, int64_t offset, int32_t origin) {
    if (file < 0) return -1;
    return kernelio::seekFile(file, offset, origin);
}

int32_t kernelClose(int32_t file) {
    if (file < 0) return -1;
    return kernelio::closeFile(file);
}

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

const uint8_t *kernelPaletteEntries(const KernelPalette *palette) {
    return kernelio::paletteEntries(palette);
}

void kernelDestroyPalette(KernelPalette *palette) { kernelio::destroyPalette(palette); }

int32_t kernelLiveBlocks() { return liveBlocks.load(std::memory_order_relaxed); }

}  // extern "C"
