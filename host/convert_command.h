// SPDX-License-Identifier: MIT
// tgahost convert: IN OUT, IN - --to FORMAT, or a batch with --out-dir.
#ifndef TGAHOST_CONVERT_COMMAND_H
#define TGAHOST_CONVERT_COMMAND_H

#include <stdint.h>

#include <string>
#include <vector>

#include "picture_writer.h"
#include "tgahostkit.h"

namespace tgahost {

struct ConvertCommand {
    std::vector<std::string> files;
    std::string outDir;
    bool outDirGiven = false;  // --out-dir on the command line (an empty one is refused)
    std::string to;
    int bitsPerPixel = 0;  // 0: the default for each picture
    std::string alpha = "auto";
    bool noExtension = false;
    bool noClobber = false;
    int pngLevel = kDefaultPngLevel;
    int jobs = 0;              // 0: one per processor this process may use
    int64_t memoryBudget = 0;  // --memory in bytes; 0: the kit's default
    bool recursive = false;    // -r: folders given with --out-dir are walked
    bool follow = false;       // -L: links to folders met in a walk are followed
    bool quiet = false;        // -q: failures only
    bool verbose = false;      // -v: a line for each file written
};

// Converts as the command says; the worst exit status of its files.
int runConvert(const TgaModule &module, const ConvertCommand &command);

}  // namespace tgahost

#endif
