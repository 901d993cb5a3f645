// SPDX-License-Identifier: MIT
// The header acceptance table: headers and the result fltInfo must give for
// each, shared by the unit tests (on the test kernel) and the Windows tests
// (on tgafilter.dll), so that both hold the module to the same rules.
#ifndef TGA_TESTS_INFO_CASES_H
#define TGA_TESTS_INFO_CASES_H

#include <stdint.h>

#include <ostream>
#include <vector>

#include "tga_files.h"

namespace tgatest {

// Header fields of a width x height image; a colour map of 2 entries of 24
// bits when cmapType is 1.
HeaderFields infoFields(uint8_t cmapType, uint8_t type, uint8_t depth, uint16_t width = 4, uint16_t height = 2);

struct AcceptanceCase {
    const char *what;
    HeaderFields header;
    int32_t expected;  // RESULT_OK: ImageInfo holds the header's size and depth; otherwise untouched
};

void PrintTo(const AcceptanceCase &c, std::ostream *os);

// Image types, colour-map types and the width limit of every depth, either
// side of each rule.
const std::vector<AcceptanceCase> &acceptanceCases();

}  // namespace tgatest

#endif
