// Loading the shipped module.
#include "tga_module.h"

#include <dlfcn.h>
#include <stdlib.h>

namespace tgabench {

bool openModule(TgaModule *module, std::string *error) {
    const char *path = getenv("TGAFILTER_MODULE");
    // A variable set to an empty string counts as unset, so the built-in path is used then too.
    if (path == nullptr || *path == '\0') path = TGAFILTER_MODULE_PATH;
    return openModuleAt(module, path, error);
}

bool openModuleAt(TgaModule *module, const char *path, std::string *error) {
    // RTLD_NOW resolves undefined symbols here, so a missing one fails the open rather than a
    // later call.
    module->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module->handle == nullptr) {
        *error = std::string("cannot load ") + path + ": " + dlerror();
        return false;
    }
    module->load = reinterpret_cast<decltype(module->load)>(dlsym(module->handle, "fltLoad"));
    module->save = reinterpret_cast<decltype(module->save)>(dlsym(module->handle, "fltSave"));
    if (module->load == nullptr || module->save == nullptr) {
        *error = std::string(path) + " does not export fltLoad and fltSave";
        dlclose(module->handle);
        // With the handle null, a later closeModule does nothing instead of closing twice.
        module->handle = nullptr;
        return false;
    }
    return true;
}

// Safe to repeat, but load and save keep their old addresses and must not be called afterwards.
void closeModule(TgaModule *module) {
    if (module->handle != nullptr) dlclose(module->handle);
    module->handle = nullptr;
}

int32_t TGA_CALL touchRow(TgaHostWord callbackContext, BitmapDesc *, uint8_t *lineBuffer, int32_t, int32_t,
                          int32_t, TgaHostWord) {
    RowTouch *touch = reinterpret_cast<RowTouch *>(callbackContext);
    // The caller sets rowBytes, which must not exceed the line buffer; a one-byte row adds its
    // byte twice.
    if (touch->rowBytes > 0) touch->sum += lineBuffer[0] + lineBuffer[touch->rowBytes - 1];
    ++touch->rows;
    return 1;
}

}  // namespace tgabench
