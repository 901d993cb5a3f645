// SPDX-License-Identifier: MIT
// Escaping for terminal output (see terminal_text.h).
#include "terminal_text.h"

#include <stdint.h>
#include <stdio.h>

namespace tgahost {

namespace {

// The length of the valid UTF-8 sequence at text[at] (1 to 4) and its code
// point, or 0 when the bytes there are no valid sequence (overlong forms,
// surrogates and values above U+10FFFF included).
size_t utf8Sequence(const std::string &text, size_t at, uint32_t &codePoint) {
    uint8_t lead = uint8_t(text[at]);
    size_t length = lead < 0x80             ? 1
                    : (lead & 0xE0) == 0xC0 ? 2
                    : (lead & 0xF0) == 0xE0 ? 3
                    : (lead & 0xF8) == 0xF0 ? 4
                                            : 0;
    if (length == 0 || at + length > text.size()) return 0;
    codePoint = length == 1 ? lead : length == 2 ? lead & 0x1Fu : length == 3 ? lead & 0x0Fu : lead & 0x07u;
    for (size_t i = 1; i < length; ++i) {
        uint8_t next = uint8_t(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        codePoint = codePoint << 6 | (next & 0x3Fu);
    }
    static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string terminalSafe(const std::string &text) {
    std::string safe;
    safe.reserve(text.size());
    char escape[16];
    for (size_t at = 0; at < text.size();) {
        uint32_t codePoint = 0;
        size_t length = utf8Sequence(text, at, codePoint);
        if (length == 0) {
            snprintf(escape, sizeof escape, "\\x%02x", unsigned(uint8_t(text[at])));
            safe += escape;
            ++at;
            continue;
        }
        if (codePoint < 0x20 || codePoint == 0x7F) {
            snprintf(escape, sizeof escape, "\\x%02x", unsigned(codePoint));
            safe += escape;
        } else if (codePoint >= 0x80 && codePoint <= 0x9F) {
            snprintf(escape, sizeof escape, "\\u%04x", unsigned(codePoint));
            safe += escape;
        } else {
            safe.append(text, at, length);
        }
        at += length;
    }
    return safe;
}

}  // namespace tgahost
