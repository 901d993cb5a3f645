// SPDX-License-Identifier: MIT
// What tgahost's commands share: the platform's few differences, names as
// messages show them, JSON lines, the exit statuses (the failures' words and
// codes are error_text.h's).
#ifndef TGAHOST_HOST_COMMON_H
#define TGAHOST_HOST_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "error_text.h"

namespace tgahost {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;

extern const char kModuleName[];  // the module's file name on this platform
extern const char kClearLine[];   // back to the start of a blank line on standard error

bool readable(const std::string &fileName);
// A UTF-8 name as a path.
fs::path pathOf(const std::string &fileName);
bool stderrIsTerminal();

// The last bytes of a UTF-8 name, cut at a character's start (never inside one).
std::string tailOfName(const std::string &name, size_t maxBytes);

// One JSON line; bytes that are not UTF-8 (a file's name) become U+FFFD.
std::string jsonLine(const json &line);

std::string orientationText(int32_t orientation);
std::string colorOrderText(int32_t colorOrder);

struct Reporter;

// Before anything is opened: standard input, output and error that the
// caller closed are held by the null device, so that no file tgahost opens
// (a spool, an output) lands on descriptor 0, 1 or 2; a closed standard
// output is remembered, and standardOutputWritten then fails.
void holdStandardStreams();

// Flushes standard output and tells whether everything written to it got
// there; a failure (a closed or full standard output) is reported once.
bool standardOutputWritten(Reporter &reporter);

}  // namespace tgahost

#endif
