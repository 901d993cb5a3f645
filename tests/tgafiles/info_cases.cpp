// SPDX-License-Identifier: MIT
// The header acceptance table (see info_cases.h).
#include "info_cases.h"

namespace tgatest {

// Sets up a colour map just for cmapType 1. Type 2 goes into the header without map fields, so
// such a case tests the type byte itself.
HeaderFields infoFields(uint8_t cmapType, uint8_t type, uint8_t depth, uint16_t width, uint16_t height) {
    HeaderFields f = imageHeader(type, depth, width, height);
    f.colorMapType = cmapType;
    if (cmapType == 1) {
        f.colorMapLength = 2;
        f.colorMapEntrySize = 24;
    }
    return f;
}

// GoogleTest finds this by argument-dependent lookup and prints the case's name in failures in
// place of its raw bytes.
void PrintTo(const AcceptanceCase &c, std::ostream *os) { *os << c.what; }

const std::vector<AcceptanceCase> &acceptanceCases() {
    // Built on the first call and kept, so the returned reference stays valid for the whole run.
    // Cases without a width use 4 x 2. The second case breaks two rules and expects
    // RESULT_BAD_FORMAT, although depth 15 alone gives RESULT_FAIL, which fixes the order of the
    // checks. At their limits the rows take 64000, 64000, 60000 and 64000 bytes for depths 8, 16,
    // 24 and 32, so the limits cannot be replaced by one byte count.
    static const std::vector<AcceptanceCase> cases = {
        {"cmap type 2", infoFields(2, 2, 24), RESULT_BAD_FORMAT},
        {"cmap type 2 with a bad depth too", infoFields(2, 2, 15), RESULT_BAD_FORMAT},
        {"type 0", infoFields(0, 0, 24), RESULT_BAD_FORMAT},
        {"type 4", infoFields(0, 4, 24), RESULT_BAD_FORMAT},
        {"type 8", infoFields(0, 8, 24), RESULT_BAD_FORMAT},
        {"type 12", infoFields(0, 12, 24), RESULT_BAD_FORMAT},
        {"type 32", infoFields(0, 32, 24), RESULT_BAD_FORMAT},
        {"mapped without a map", infoFields(0, 1, 8), RESULT_BAD_FORMAT},
        {"mapped with depth 16", infoFields(1, 1, 16), RESULT_BAD_FORMAT},
        {"mapped rle without a map", infoFields(0, 9, 8), RESULT_BAD_FORMAT},
        {"mapped rle", infoFields(1, 9, 8), RESULT_OK},
        {"mapped", infoFields(1, 1, 8), RESULT_OK},
        {"truecolour with a map", infoFields(1, 2, 24), RESULT_OK},
        {"gray rle 16", infoFields(0, 11, 16), RESULT_OK},
        {"depth 15 passes acceptance, fails the limits", infoFields(0, 2, 15), RESULT_FAIL},
        {"depth 0", infoFields(0, 3, 0), RESULT_FAIL},
        {"depth 33", infoFields(0, 2, 33), RESULT_FAIL},
        {"depth 8 at its limit", infoFields(0, 3, 8, 64000), RESULT_OK},
        {"depth 8 past its limit", infoFields(0, 3, 8, 64001), RESULT_FAIL},
        {"depth 16 at its limit", infoFields(0, 2, 16, 32000), RESULT_OK},
        {"depth 16 past its limit", infoFields(0, 2, 16, 32001), RESULT_FAIL},
        {"depth 24 at its limit", infoFields(0, 2, 24, 20000), RESULT_OK},
        {"depth 24 past its limit", infoFields(0, 2, 24, 20001), RESULT_FAIL},
        {"depth 32 at its limit", infoFields(0, 10, 32, 16000), RESULT_OK},
        {"depth 32 past its limit", infoFields(0, 10, 32, 16001), RESULT_FAIL},
        {"width 65535", infoFields(0, 2, 32, 65535), RESULT_FAIL},
        {"width and height 0", infoFields(0, 2, 24, 0, 0), RESULT_OK},
    };
    return cases;
}

}  // namespace tgatest
