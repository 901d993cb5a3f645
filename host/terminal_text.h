// SPDX-License-Identifier: MIT
// Text from a file (or a file's name) made safe to print on a terminal.
#ifndef TGAHOST_TERMINAL_TEXT_H
#define TGAHOST_TERMINAL_TEXT_H

#include <string>

namespace tgahost {

// text with every control character (C0, DEL, C1) and every byte that is not
// part of valid UTF-8 written as an escape: \x1b for a byte, \u0085 for a C1
// character. Printable UTF-8 passes unchanged (backslashes too: Windows
// names hold them), so that
// an author's name in any script reads as written but an ESC sequence, BEL,
// CR or newline from a file can never move the cursor or forge a line.
std::string terminalSafe(const std::string &text);

}  // namespace tgahost

#endif
