// Words for the module's result codes, built from the one list in tgafilter.h.
#include "result_text.h"

#include "tgafilter.h"

namespace tgahost {
namespace {

struct ResultEntry {
    int32_t code;
    const char *text;
};

const ResultEntry kResults[] = {
#define TGAHOST_RESULT_ENTRY(name, value, text) {value, text},
    TGA_RESULT_CODES(TGAHOST_RESULT_ENTRY)
#undef TGAHOST_RESULT_ENTRY
};

}  // namespace

const char *resultText(int32_t code) {
    for (const ResultEntry &entry : kResults) {
        if (entry.code == code) return entry.text;
    }
    return "stopped with an unknown result";
}

}  // namespace tgahost
