// The shipped module, loaded with dlopen as a host loads it.
#ifndef TGA_BENCH_TGA_MODULE_H
#define TGA_BENCH_TGA_MODULE_H

#include <stddef.h>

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
// The same for the library at path (another build, e.g. of an older commit;
// loaded RTLD_LOCAL, so that two builds stand side by side in one process).
bool openModuleAt(TgaModule *module, const char *path, std::string *error);
void closeModule(TgaModule *module);

// The row callback of the measurements: touches the row and nothing more, so
// that the host's own work stays out of them. callbackContext is a RowTouch.
struct RowTouch {
    size_t rowBytes;
    uint64_t sum;
    int32_t rows;
};
int32_t TGA_CALL touchRow(TgaHostWord callbackContext, BitmapDesc *bitmap, uint8_t *lineBuffer, int32_t flags,
                          int32_t rowIndex, int32_t rowsInBuffer, TgaHostWord callbackParam);

}  // namespace tgabench

#endif
