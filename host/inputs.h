// SPDX-License-Identifier: MIT
// tgahost's inputs: standard input spooled once into a file the module opens
// by name, and why an input cannot be read or is not TGA, in words.
#ifndef TGAHOST_INPUTS_H
#define TGAHOST_INPUTS_H

#include <string>

#include "output_file.h"
#include "picture.h"

namespace tgahost {

// Why an input cannot be read at all, or empty when it can: tgahost says so
// before the module or a reader meets a directory (which opens, then reads 0
// bytes) or a missing file.
std::string inputProblem(const std::string &fileName);

// The refusal of a file the module does not take as TGA, named for what it is
// when its content (read from openName: the spool of standard input for "-")
// is another picture format.
std::string notTgaText(const std::string &fileName, const std::string &openName, const std::string &moduleReason);

// Standard input ("-"), spooled once into a file the module opens by name.
struct InputNames {
    StandardInput standardInput;
    bool spooled = false;
    std::string failure;  // why standard input could not be spooled, once tried

    ~InputNames() { releaseStandardInput(standardInput); }

    // The name to open for fileName: the spool for "-", else the name itself.
    // Empty when standard input could not be spooled.
    std::string open(const std::string &fileName) {
        if (!isStandardStream(fileName)) return fileName;
        if (!spooled && failure.empty() && !spoolStandardInput(standardInput, failure) && failure.empty())
            failure = "standard input could not be read";
        spooled = failure.empty();
        return spooled ? standardInput.path : std::string();
    }
};

}  // namespace tgahost

#endif
