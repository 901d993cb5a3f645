// SPDX-License-Identifier: MIT
// One conversion of tgahost convert: any input it reads (TGA through the
// kit, PNG and Netpbm directly) into one output (TGA through the kit's save;
// PNG, PAM, PPM and PGM streamed row by row), through the safe output.
#ifndef TGAHOST_CONVERSION_H
#define TGAHOST_CONVERSION_H

#include <stdint.h>

#include <string>

#include "picture.h"
#include "reporter.h"
#include "tgahostkit.h"

namespace tgahost {

// What every conversion of a run shares; read-only while files convert.
struct ConvertSettings {
    const TgaModule *module;
    int bitsPerPixel;
    int pngLevel;
    int32_t alphaRule;  // TgaAlphaRule
    bool noExtension;
    bool noClobber;
    Verbosity verbosity;  // each file's reporter's
};

// The alpha rule of --alpha's word (auto, keep, opaque).
int32_t alphaRuleOf(const std::string &name);

// Converts in (opened as openName: the spool of standard input for "-", empty
// when that could not be made) into out, its messages through reporter. An
// output that is the input (by any name) is safe: the input is read before
// the output's temporary replaces it. kExitOk, kExitFailed, or kExitUsage for
// a conversion tgahost does not make (a picture to a picture format). Running
// out of memory, or any other exception, is this file's failure alone.
int convertGuarded(const ConvertSettings &settings, const std::string &in, const std::string &openName,
                   const std::string &out, FileFormat outFormat, Reporter &reporter);

}  // namespace tgahost

#endif
