// The shipped module, loaded with dlopen as a host loads it.
#ifndef TGA_BENCH_TGA_MODULE_H
#define TGA_BENCH_TGA_MODULE_H

#include <string>

#include "tgafilter.h"

namespace tgabench {

struct TgaModule {
    void *handle;
    int32_t(TGA_CALL *load)(LoadRequest *request);
    int32_t(TGA_CALL *save)(SaveRequest *request);
};

// Loads the module named by TGAFILTER_MODULE, or the one this build made.
// False, with a message in *error, when it or one of its operations is missing.
bool openModule(TgaModule *module, std::string *error);
void closeModule(TgaModule *module);

}  // namespace tgabench

#endif
