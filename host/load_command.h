// SPDX-License-Identifier: MIT
// tgahost load: what fltLoad delivers for one file, as text or one JSON line.
#ifndef TGAHOST_LOAD_COMMAND_H
#define TGAHOST_LOAD_COMMAND_H

#include <string>

#include "tga_convert.h"
#include "tgahostkit.h"

namespace tgahost {

struct LoadCommand {
    std::string file;
    bool asJson = false;
    LoadOptions options;
    bool bandGiven = false;  // --first or --count on the command line
    std::string rawOut;
    bool quiet = false;  // -q: failures only (the report itself is the command's output)
};

// Loads the file and reports it; kExitOk or kExitFailed. With --raw - the
// rows alone go to standard output and the report to standard error.
int runLoad(const TgaModule &module, const LoadCommand &command);

}  // namespace tgahost

#endif
