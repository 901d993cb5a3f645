// SPDX-License-Identifier: MIT
// The colour quantizer 8-bit saves of more than 256 colours use.
#ifndef TGAHOST_QUANTIZER_H
#define TGAHOST_QUANTIZER_H

#include "tgahostkit.h"

namespace tgahost {

// libimagequant, dithered, as the kit's quantizer; null when tgahost is built
// without it (such saves are refused then).
TgaKitQuantizer quantizerOrNull();

}  // namespace tgahost

#endif
