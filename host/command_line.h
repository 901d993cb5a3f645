// SPDX-License-Identifier: MIT
// The parts of tgahost's command line that CLI11 does not answer the way
// people expect: the command word, the nearest command to a mistyped one.
#ifndef TGAHOST_COMMAND_LINE_H
#define TGAHOST_COMMAND_LINE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace tgahost {

// The first word of the command line that is no option and no option's
// value (--module's): the command; empty when there is none.
std::string commandWord(int argc, char **argv);

// The command of commands nearest to word (a prefix of it, or at most two
// edits away), or empty when none is near.
std::string nearestCommand(const std::string &word, const std::vector<std::string> &commands);

// --memory's SIZE: a number of bytes, or of KiB, MiB or GiB with a K, M or G
// after it (either case). False for anything else, 0 or more than 2^62 bytes.
bool parseMemorySize(const std::string &text, int64_t &bytes);

}  // namespace tgahost

#endif
