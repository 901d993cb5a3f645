// SPDX-License-Identifier: MIT
// tgahost info: describes TGA files, one readable paragraph or JSON line each.
#ifndef TGAHOST_INFO_COMMAND_H
#define TGAHOST_INFO_COMMAND_H

#include <string>
#include <vector>

#include "tgahostkit.h"

namespace tgahost {

// Describes every file; kExitOk when each was described, else kExitFailed.
int runInfo(const TgaModule &module, const std::vector<std::string> &files, bool asJson);

}  // namespace tgahost

#endif
