// fltLoad: the load driver.
#include "tgafilter.h"

extern "C" int32_t fltLoad(LoadRequest *request) {
    (void)request;
    return RESULT_FAIL;
}
