// SPDX-License-Identifier: MIT
// The system's text for an error number, safe on any thread (strerror is not).
#ifndef TGAHOST_ERROR_TEXT_H
#define TGAHOST_ERROR_TEXT_H

#include <string>

namespace tgahost {

std::string errorText(int code);

}  // namespace tgahost

#endif
