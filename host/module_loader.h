// Finding and opening the TGA module at run time, as any host does.
#ifndef TGAHOST_MODULE_LOADER_H
#define TGAHOST_MODULE_LOADER_H

#include <string>

#include "tgafilter.h"

namespace tgahost {

using InfoFunction = int32_t(TGA_CALL *)(InfoRequest *);
using LoadFunction = int32_t(TGA_CALL *)(LoadRequest *);
using SaveFunction = int32_t(TGA_CALL *)(SaveRequest *);

// The opened module and its operations, found by name.
struct Module {
    void *handle = nullptr;
    std::string path;
    InfoFunction info = nullptr;
    LoadFunction load = nullptr;
    SaveFunction save = nullptr;
};

// Opens the module: explicitPath when not empty, else $TGAFILTER_MODULE when
// set, else libtgafilter.so next to the executable, else the one in the
// installation's library folder (on Windows: tgafilter.dll next to the
// executable). Returns false with a message in error when
// no module can be opened or one of the operations is missing.
bool openModule(const std::string &explicitPath, Module &module, std::string &error);

}  // namespace tgahost

#endif
