// SPDX-License-Identifier: MIT
// The row callback of the measurements.
#include "row_touch.h"

namespace tgabench {

int32_t TGA_CALL touchRow(TgaHostWord callbackContext, BitmapDesc *, uint8_t *lineBuffer, int32_t, int32_t, int32_t,
                          TgaHostWord) {
    RowTouch *touch = reinterpret_cast<RowTouch *>(callbackContext);
    if (touch->rowBytes > 0) touch->sum += lineBuffer[0] + lineBuffer[touch->rowBytes - 1];
    ++touch->rows;
    return 1;
}

}  // namespace tgabench
