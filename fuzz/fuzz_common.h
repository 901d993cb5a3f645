// SPDX-License-Identifier: MIT
// What the fuzz targets share: a check that turns an impossible state into a
// crash, the options trailer at the end of an input, an independent reading of
// the TGA header, and the set-up and clean-up checks around every run.
#ifndef TGA_FUZZ_FUZZ_COMMON_H
#define TGA_FUZZ_FUZZ_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "test_kernel.h"

// A broken promise of the module is a crash, so that libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                            \
  do {                                                                   \
    if (!(condition)) fuzzsupport::fail(#condition, __FILE__, __LINE__); \
  } while (0)

namespace fuzzsupport {

[[noreturn]] void fail(const char *what, const char *file, int line);

// An input split into the bytes under test and a fixed-size options trailer
// taken from its end (all zero when the input is shorter than the trailer).
struct Input {
    std::vector<uint8_t> body;
    std::vector<uint8_t> options;

    uint8_t u8(size_t at) const { return options[at]; }
    uint16_t u16(size_t at) const { return static_cast<uint16_t>(options[at] | (options[at + 1] << 8)); }
    int16_t s16(size_t at) const { return static_cast<int16_t>(u16(at)); }
    uint32_t u32(size_t at) const { return u16(at) | (static_cast<uint32_t>(u16(at + 2)) << 16); }
};

Input splitInput(const uint8_t *data, size_t size, size_t optionBytes);

// The header fields as the file stores them, read here without the module's code.
struct Header {
    uint8_t idLength, colorMapType, imageType;
    uint16_t colorMapFirst, colorMapLength;
    uint8_t colorMapEntrySize;
    uint16_t width, height;
    uint8_t pixelDepth, descriptor;
};

Header readHeader(const uint8_t *bytes);  // 18 bytes
bool acceptedHeader(const Header &header);
// The run-length image types: 9, 10 and 11 (colour-mapped, true colour, gray).
inline bool runLength(const Header &header) { return header.imageType >= 9 && header.imageType <= 11; }
inline uint32_t pixelBytes(const Header &header) { return (header.pixelDepth + 7u) / 8u; }

// A clean kernel and platform before a run; after it, the process detach (so
// that thread records go), then no block may be live and no handle open.
void beginRun();
void endRun();

// The number-th failable kernel call (open, read, write, allocation) of the
// log, counted from 1 since the last reset; null when there were fewer.
const testkernel::Call *failableCall(const std::vector<testkernel::Call> &log, int number);
bool isFailable(testkernel::Op op);

}  // namespace fuzzsupport

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#endif
