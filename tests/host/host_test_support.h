// SPDX-License-Identifier: MIT
// What the tgahost tests share: running a shell command and capturing its
// streams and exit status, a work folder per test, whole-file reads and
// writes, probes for Pillow and ImageMagick, and TGA header fields.
#ifndef TGA_TESTS_HOST_TEST_SUPPORT_H
#define TGA_TESTS_HOST_TEST_SUPPORT_H

#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tga_files.h"

namespace hosttest {

namespace fs = std::filesystem;
using tgatest::Bytes;
using tgatest::HeaderFields;

struct Outcome {
    int status;  // -1 when the command did not exit (a signal)
    std::string out;
    std::string err;
};

std::string readText(const fs::path &path);
Bytes readBytes(const fs::path &path);
void writeBytes(const fs::path &path, const Bytes &bytes);

// Whether a shell command runs and exits 0 (its output thrown away).
bool haveCommand(const std::string &probe);
bool havePillow();
bool haveImageMagick();

// Header fields of an image without a colour map.
HeaderFields header(uint8_t imageType, uint16_t width, uint16_t height, uint8_t depth, uint8_t descriptor = 0);

// A run-length file whose packets really hold 65535 x 10000 gray pixels
// (10 MB of packets for 655 MB of picture): memory a whole-picture load
// cannot get under a 400 MB address-space limit.
Bytes grayRunLengthBomb();

// One JSON value a non-empty line of text.
std::vector<nlohmann::json> jsonLines(const std::string &text);

// A fresh, empty folder for the running test under HOST_TEST_WORK_DIR (ctest
// runs the tests side by side).
fs::path makeWorkFolder();

// Runs a shell command in folder, its standard output and error captured in
// out.txt and err.txt there.
Outcome runIn(const fs::path &folder, const std::string &command);

// RGBA pixels of a file as ImageMagick reads them, upright (empty when it
// cannot); the dump is written beside it in folder.
Bytes magickPixelsIn(const fs::path &folder, const fs::path &picture);

// What the Pillow helper script at tool dumps of a picture: its width and
// height (8 bytes), then RGBA pixels; empty when it cannot read it. The dump
// is written beside it in folder.
Bytes pillowDumpIn(const std::string &tool, const fs::path &folder, const fs::path &picture);

// Drops Pillow's 8-byte size prefix.
Bytes withoutSize(const Bytes &dumped);

// Has the Pillow helper script at tool make a PNG of that kind and size.
void makePngWith(const std::string &tool, const std::string &kind, int width, int height, const fs::path &target);

}  // namespace hosttest

#endif
