// SPDX-License-Identifier: MIT
// fltInfo: describes a file the host has opened, from its header alone.
#include "platform.h"
#include "file_header.h"
#include "tgafilter.h"
#include "tgakernel.h"

extern "C" int32_t fltInfo(InfoRequest *request) {
    uint8_t bytes[TGA_HEADER_BYTES];
    kernelSeek(request->file, 0, SEEK_FROM_START);  // the read that follows decides
    if (kernelRead(request->file, bytes, TGA_HEADER_BYTES) != TGA_HEADER_BYTES) return RESULT_FAIL;

    TgaHeader header;
    fltParseHeader(bytes, &header);
    if (fltCheckHeader(&header) != RESULT_OK) return RESULT_BAD_FORMAT;
    // The widest row per depth (0 for depths not described) is the contract's.
    uint32_t limit = TGA_MAX_WIDTH(header.pixelDepth);
    if (limit == 0 || header.width > limit) return RESULT_FAIL;

    ImageInfo *info = request->info;
    info->formatId = TGA_FORMAT_ID;
    info->width = header.width;
    info->height = header.height;
    info->bitsPerPixel = header.pixelDepth;
    info->colorOrder = fltHeaderColorOrder(&header);
    info->orientation = fltHeaderOrientation(&header);
    // Unsigned 32-bit: the largest accepted image, 64000 x 65535, needs all 32 bits.
    uint32_t rowBytes =
        ((static_cast<uint32_t>(info->width) * static_cast<uint32_t>(info->bitsPerPixel) + 31) / 8) & ~3u;
    info->imageSize = rowBytes * static_cast<uint32_t>(info->height);
    if (fltIsRunLength(&header)) lstrcpyA(info->compression, "Run Length");
    return RESULT_OK;
}
