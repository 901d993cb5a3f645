// SPDX-License-Identifier: MIT
// The row callback of the measurements. The module itself is opened through
// the host kit (tgaKitOpenModule), as any host opens it.
#ifndef TGA_BENCH_ROW_TOUCH_H
#define TGA_BENCH_ROW_TOUCH_H

#include <stddef.h>

#include "tgafilter.h"

namespace tgabench {

// Touches the row and nothing more, so that the host's own work stays out of
// the measurements. callbackContext is a RowTouch.
struct RowTouch {
    size_t rowBytes;
    uint64_t sum;
    int32_t rows;
};
int32_t TGA_CALL touchRow(TgaHostWord callbackContext, BitmapDesc *bitmap, uint8_t *lineBuffer, int32_t flags,
                          int32_t rowIndex, int32_t rowsInBuffer, TgaHostWord callbackParam);

}  // namespace tgabench

#endif
