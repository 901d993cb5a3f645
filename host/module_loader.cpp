// Finding and opening the TGA module at run time.
#include "module_loader.h"

#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <filesystem>
#include <system_error>

namespace tgahost {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
const char kModuleFileName[] = "tgafilter.dll";

// The folder of the running executable, or empty when it cannot be told.
fs::path executableFolder() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return {};
    return fs::path(std::string(path, length)).parent_path();
}

// The module to open when none is named: beside the executable, where the
// build tree and the installation both put it.
std::string defaultModulePath() {
    fs::path folder = executableFolder();
    if (folder.empty()) return TGAHOST_INSTALLED_MODULE;
    return (folder / kModuleFileName).string();
}

// The system's text for the last failure, without its line end.
std::string lastErrorText() {
    DWORD code = GetLastError();
    char text[512] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                  text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
    std::string why(text, length);
    return (why.empty() ? std::string("error") : why) + " (" + std::to_string(code) + ")";
}

// LoadLibrary searches the system's folders for a bare name; a host names a file.
void *openLibrary(const std::string &path, std::string &why) {
    std::string openName = path.find_first_of("/\\") == std::string::npos ? ".\\" + path : path;
    HMODULE handle = LoadLibraryA(openName.c_str());
    if (handle == nullptr) why = lastErrorText();
    return reinterpret_cast<void *>(handle);
}

void *findExport(void *handle, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

void closeLibrary(void *handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#else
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

// dlopen searches the library path for a bare name; a host names a file.
void *openLibrary(const std::string &path, std::string &why) {
    std::string openName = path.find('/') == std::string::npos ? "./" + path : path;
    void *handle = dlopen(openName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *text = dlerror();
        why = text != nullptr ? text : "unknown error";
    }
    return handle;
}

void *findExport(void *handle, const char *name) {
    dlerror();
    return dlsym(handle, name);
}

void closeLibrary(void *handle) { dlclose(handle); }
#endif

}  // namespace

bool openModule(const std::string &explicitPath, Module &module, std::string &error) {
    const char *fromEnvironment = getenv("TGAFILTER_MODULE");
    std::string path = explicitPath;
    if (path.empty() && fromEnvironment != nullptr && *fromEnvironment != '\0') path = fromEnvironment;
    if (path.empty()) path = defaultModulePath();

    std::string why;
    void *handle = openLibrary(path, why);
    if (handle == nullptr) {
        error = "cannot open the TGA module " + path + ": " + why;
        return false;
    }

    struct Export {
        const char *name;
        void **slot;
    };
    void *info = nullptr, *load = nullptr, *save = nullptr;
    const Export exports[] = {{"fltInfo", &info}, {"fltLoad", &load}, {"fltSave", &save}};
    for (const Export &wanted : exports) {
        *wanted.slot = findExport(handle, wanted.name);
        if (*wanted.slot == nullptr) {
            error = path + " is not a TGA module: it does not export " + wanted.name;
            closeLibrary(handle);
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
