// Words for the module's result codes.
#ifndef TGAHOST_RESULT_TEXT_H
#define TGAHOST_RESULT_TEXT_H

#include <stdint.h>

namespace tgahost {

// The meaning of a result code, from the module's own list; codes outside the
// list (a callback's value passed on) get a generic text.
const char *resultText(int32_t code);

}  // namespace tgahost

#endif
