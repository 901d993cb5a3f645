// SPDX-License-Identifier: MIT
// errorText on strerror_r (strerror_s on Windows).
#include "error_text.h"

#include <string.h>

namespace tgahost {
namespace {

// The two strerror_r flavours: GNU's returns the text, POSIX's fills buffer.
[[maybe_unused]] std::string pickErrorText(const char *text, const char * /*buffer*/, int /*code*/) { return text; }
[[maybe_unused]] std::string pickErrorText(int result, const char *buffer, int code) {
    return result == 0 ? std::string(buffer) : "error " + std::to_string(code);
}

}  // namespace

std::string errorText(int code) {
    char buffer[256] = "";
#ifdef _WIN32
    if (strerror_s(buffer, sizeof buffer, code) != 0) return "error " + std::to_string(code);
    return buffer;
#else
    return pickErrorText(strerror_r(code, buffer, sizeof buffer), buffer, code);
#endif
}

}  // namespace tgahost
