// SPDX-License-Identifier: MIT
// The parts of tgahost's command line that CLI11 does not answer the way
// people expect: the command word, the nearest command to a mistyped one.
#ifndef TGAHOST_COMMAND_LINE_H
#define TGAHOST_COMMAND_LINE_H

#include <string>
#include <vector>

namespace tgahost {

// The first word of the command line that is no option and no option's
// value (--module's): the command; empty when there is none.
std::string commandWord(int argc, char **argv);

// The command of commands nearest to word (a prefix of it, or at most two
// edits away), or empty when none is near.
std::string nearestCommand(const std::string &word, const std::vector<std::string> &commands);

}  // namespace tgahost

#endif
