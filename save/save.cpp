// fltSave: the save driver.
#include "tgafilter.h"

extern "C" int32_t fltSave(SaveRequest *request) {
    (void)request;
    return RESULT_FAIL;
}
