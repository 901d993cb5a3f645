// SPDX-License-Identifier: MIT
// PNG row filters (None, Sub, Up, Average, Paeth) for the encoder, and the
// per-row adaptive choice among them: the filter whose bytes, read as signed,
// have the smallest sum of absolute values.
#ifndef TGAHOST_PNG_FILTER_H
#define TGAHOST_PNG_FILTER_H

#include <stddef.h>
#include <stdint.h>

namespace tgahost {

enum PngFilter { kPngFilterNone = 0, kPngFilterSub, kPngFilterUp, kPngFilterAverage, kPngFilterPaeth };
const int kPngFilterAdaptive = -1;  // each row its own filter, by the smallest sum

// Filters row (bytes long, pixelBytes 1 to 4) against prior, the row above
// (all zero for the first row), into out: out[0] the filter's type, then the
// bytes filtered. filter is a PngFilter or kPngFilterAdaptive. SSE2 where
// the build has it, portable code otherwise; both give the same bytes.
void filterPngRow(int filter, const uint8_t *row, const uint8_t *prior, size_t bytes, int pixelBytes, uint8_t *out);

// The portable code alone, which the vector code must match.
void filterPngRowPortable(int filter, const uint8_t *row, const uint8_t *prior, size_t bytes, int pixelBytes,
                          uint8_t *out);

}  // namespace tgahost

#endif
