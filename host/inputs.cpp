// SPDX-License-Identifier: MIT
// tgahost's inputs (see inputs.h).
#include "inputs.h"

#include <errno.h>

#include "error_text.h"
#include "host_common.h"
#include "tgafilter.h"
#include "tgahostkit.h"

namespace tgahost {

std::string inputProblem(const std::string &fileName) {
    std::error_code failure;
    if (fs::is_directory(pathOf(fileName), failure)) return "is a directory, not a file";
    if (!readable(fileName)) return std::string(tgaKitResultText(RESULT_OPEN_FAILED)) + ": " + errorText(errno);
    return std::string();
}

std::string notTgaText(const std::string &fileName, const std::string &openName, const std::string &moduleReason) {
    FileFormat content = formatOfContent(openName);
    if (content == FileFormat::Unknown || content == FileFormat::Tga) return moduleReason;
    return std::string("a ") + formatName(content) + " file, not a TGA file (tgahost convert " + fileName +
           " OUT.tga turns it into one)";
}

}  // namespace tgahost
