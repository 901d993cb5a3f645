// SPDX-License-Identifier: MIT
// tgahost info: describes TGA files, one readable paragraph or JSON line each.
#ifndef TGAHOST_INFO_COMMAND_H
#define TGAHOST_INFO_COMMAND_H

#include <string>
#include <vector>

#include "tgahostkit.h"

namespace tgahost {

// Describes every file; kExitOk when each was described, else kExitFailed.
// quiet (-q) leaves the warnings out of the readable form (JSON keeps them:
// they are the file's data there).
int runInfo(const TgaModule &module, const std::vector<std::string> &files, bool asJson, bool quiet);

}  // namespace tgahost

#endif
