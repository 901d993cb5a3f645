// Finding and opening the TGA module at run time.
#include "module_loader.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace tgahost {
namespace {

namespace fs = std::filesystem;

const char kModuleFileName[] = "libtgafilter.so";

// The folder of the running executable, or empty when it cannot be told.
fs::path executableFolder() {
    std::error_code failure;
    fs::path self = fs::read_symlink("/proc/self/exe", failure);
    if (failure) return {};
    return self.parent_path();
}

// The module to open when none is named: beside the executable (the build
// tree), else the library folder of the installation the executable sits in
// (also when the installation was moved), else the configured one.
std::string defaultModulePath() {
    fs::path folder = executableFolder();
    if (!folder.empty()) {
        for (const fs::path &candidate : {folder / kModuleFileName, folder / TGAHOST_BIN_TO_LIB / kModuleFileName}) {
            std::error_code failure;
            if (fs::exists(candidate, failure)) return candidate.lexically_normal().string();
        }
    }
    return TGAHOST_INSTALLED_MODULE;
}

}  // namespace

bool openModule(const std::string &explicitPath, Module &module, std::string &error) {
    const char *fromEnvironment = getenv("TGAFILTER_MODULE");
    std::string path = explicitPath;
    if (path.empty() && fromEnvironment != nullptr && *fromEnvironment != '\0') path = fromEnvironment;
    if (path.empty()) path = defaultModulePath();

    // dlopen searches the library path for a bare name; a host names a file.
    std::string openName = path.find('/') == std::string::npos ? "./" + path : path;
    void *handle = dlopen(openName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        error = "cannot open the TGA module " + path + ": " + (why != nullptr ? why : "unknown error");
        return false;
    }

    struct Export {
        const char *name;
        void **slot;
    };
    void *info = nullptr, *load = nullptr, *save = nullptr;
    const Export exports[] = {{"fltInfo", &info}, {"fltLoad", &load}, {"fltSave", &save}};
    for (const Export &wanted : exports) {
        dlerror();
        *wanted.slot = dlsym(handle, wanted.name);
        if (*wanted.slot == nullptr) {
            error = path + " is not a TGA module: it does not export " + wanted.name;
            dlclose(handle);
            return false;
        }
    }
    module.handle = handle;
    module.path = path;
    module.info = reinterpret_cast<InfoFunction>(info);
    module.load = reinterpret_cast<LoadFunction>(load);
    module.save = reinterpret_cast<SaveFunction>(save);
    return true;
}

}  // namespace tgahost
