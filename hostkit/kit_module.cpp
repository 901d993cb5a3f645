// SPDX-License-Identifier: MIT
// Finding and opening the TGA module at run time, and the words for result codes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <dlfcn.h>
#  include <unistd.h>
#endif

#include <string>

#include "tgahostkit.h"

namespace {

// Copies text into error (errorSize bytes, terminator included), cut if need be.
void putError(char *error, size_t errorSize, const std::string &text) {
    if (error == nullptr || errorSize == 0) return;
    // One byte is kept for the terminator: with errorSize 4 and the text "abcdef", length is 3 and
    // the caller gets "abc". An empty text just clears the buffer.
    size_t length = text.size() < errorSize - 1 ? text.size() : errorSize - 1;
    memcpy(error, text.data(), length);
    error[length] = '\0';
}

// The folder part of a path, without its last separator; empty when there is none.
std::string folderOf(const std::string &path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

#ifdef _WIN32
const char kModuleFileName[] = "tgafilter.dll";

// An empty result stands for failure; folderOf passes it on as an empty folder, which
// defaultModulePath skips.
std::string modulePathOf(HMODULE handle) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(handle, path, MAX_PATH);
    // A path that does not fit is cut and reported with the full buffer size, so a length of
    // MAX_PATH means an incomplete path.
    if (length == 0 || length >= MAX_PATH) return {};
    return std::string(path, length);
}

std::string programFolder() { return folderOf(modulePathOf(nullptr)); }

std::string kitFolder() {
    HMODULE self = nullptr;
    // The address of a function in the kit identifies the binary that holds it, without knowing
    // its file name. The reference count is left alone, so the handle must not be freed here.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&tgaKitOpenModule), &self))
        return {};
    return folderOf(modulePathOf(self));
}

bool fileExists(const std::string &path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string lastErrorText() {
    // Read before any other system call, since a later one may replace the thread's last error.
    DWORD code = GetLastError();
    char text[512] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                  sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ')) --length;
    std::string why(text, length);
    // The number stays even when the system has no words for it: code 126 without a text gives
    // "error (126)".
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

std::string programFolder() {
    char path[4096];
    // readlink writes no terminator, so the string is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    return folderOf(std::string(path, size_t(length)));
}

// The kit's own folder: the installation's library folder, where the module sits.
std::string kitFolder() {
    Dl_info where = {};
    // dladdr returns 0 on failure, unlike most calls here.
    if (dladdr(reinterpret_cast<void *>(&tgaKitOpenModule), &where) == 0 || where.dli_fname == nullptr) return {};
    char resolved[4096];
    // Symbolic links are resolved so that the folder is the one where the library really lies; if
    // that fails, the name it was loaded under has to do.
    if (realpath(where.dli_fname, resolved) == nullptr) return folderOf(where.dli_fname);
    return folderOf(resolved);
}

bool fileExists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// dlopen searches the library path for a bare name; a host names a file.
void *openLibrary(const std::string &path, std::string &why) {
    std::string openName = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW binds the module's undefined functions here, so that a missing one fails the open
    // and not a later call. RTLD_LOCAL keeps its symbols from serving libraries loaded afterwards.
    void *handle = dlopen(openName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *text = dlerror();
        // dlerror may return null, which a std::string must not be given. The text is copied
        // because the next dl call may overwrite it.
        why = text != nullptr ? text : "unknown error";
    }
    return handle;
}

void *findExport(void *handle, const char *name) {
    // Drops an error left from an earlier call; the caller judges the lookup by the null pointer
    // alone.
    dlerror();
    return dlsym(handle, name);
}

void closeLibrary(void *handle) { dlclose(handle); }
#endif

// The module to open when none is named: beside the program (the build tree,
// or a program installed with its module), else beside the kit library.
// Empty when neither holds one; tried lists where it looked.
std::string defaultModulePath(std::string &tried) {
    for (const std::string &folder : {programFolder(), kitFolder()}) {
        if (folder.empty()) continue;
        std::string candidate = folder + "/" + kModuleFileName;
        if (fileExists(candidate)) return candidate;
        // With two misses tried reads "/a/libtgafilter.so, /b/libtgafilter.so", ready for the
        // message in tgaKitOpenModule.
        tried += (tried.empty() ? "" : ", ") + candidate;
    }
    return {};
}

struct ResultEntry {
    int32_t code;
    const char *name;
    const char *text;
};

// The macro turns each entry of TGA_RESULT_CODES into a row, its name spelled from the identifier,
// so a code added to that list appears here by itself. The kit's own codes follow by hand. Lookups
// take the first row that matches.
const ResultEntry kResults[] = {
#define TGAKIT_RESULT_ENTRY(name, value, text) {value, #name, text},
    TGA_RESULT_CODES(TGAKIT_RESULT_ENTRY)
#undef TGAKIT_RESULT_ENTRY
        {TGAKIT_FILE_CHANGED, "TGAKIT_FILE_CHANGED", "the file changed while it was read"},
    {TGAKIT_TEMPORARY_FAILED, "TGAKIT_TEMPORARY_FAILED", "the stored rows could not be kept in a temporary file"},
};

}  // namespace

// Settles on a path, opens it and looks up the three functions. The caller's record is filled in
// last, so a failed call leaves it as it was and puts the reason in error.
extern "C" TGAKIT_API int32_t tgaKitOpenModule(const char *explicitPath, TgaModule *module, char *error,
                                               size_t errorSize) {
    if (module == nullptr) return RESULT_OPEN_FAILED;
    putError(error, errorSize, "");
    const char *fromEnvironment = getenv("TGAFILTER_MODULE");
    std::string path = explicitPath != nullptr ? explicitPath : "";
    // The order is the explicit path, then the environment variable, then the default search. An
    // empty string counts as not given in either of the first two.
    if (path.empty() && fromEnvironment != nullptr && *fromEnvironment != '\0') path = fromEnvironment;
    std::string tried;
    if (path.empty()) path = defaultModulePath(tried);
    if (path.empty()) {
        putError(error, errorSize, std::string("cannot find the TGA module: no ") + kModuleFileName + " in " + tried);
        return RESULT_OPEN_FAILED;
    }
    // Equality is refused too, since the terminator needs a byte. Checking before the open means
    // there is no handle to release.
    if (path.size() >= sizeof module->path) {
        putError(error, errorSize, "cannot open the TGA module " + path + ": the path is too long");
        return RESULT_OPEN_FAILED;
    }

    std::string why;
    void *handle = openLibrary(path, why);
    if (handle == nullptr) {
        putError(error, errorSize, "cannot open the TGA module " + path + ": " + why);
        return RESULT_OPEN_FAILED;
    }
    void *operations[3] = {};
    // The order must match the indexes used below, where each pointer is cast to its function
    // type; a swap would compile and call the wrong function.
    const char *names[3] = {"fltInfo", "fltLoad", "fltSave"};
    for (int i = 0; i < 3; ++i) {
        operations[i] = findExport(handle, names[i]);
        if (operations[i] == nullptr) {
            putError(error, errorSize, path + " is not a TGA module: it does not export " + names[i]);
            // The message is written first, then the library is released, as the handle has not
            // reached the caller yet.
            closeLibrary(handle);
            return RESULT_OPEN_FAILED;
        }
    }
    module->handle = handle;
    module->info = reinterpret_cast<TgaInfoFunction>(operations[0]);
    module->load = reinterpret_cast<TgaLoadFunction>(operations[1]);
    module->save = reinterpret_cast<TgaSaveFunction>(operations[2]);
    memcpy(module->path, path.c_str(), path.size() + 1);
    return TGAKIT_OK;
}

// The function pointers lead into the library's code and must not be called once it is released,
// so they are cleared with the handle. The null handle also makes a second close do nothing.
extern "C" TGAKIT_API void tgaKitCloseModule(TgaModule *module) {
    if (module == nullptr || module->handle == nullptr) return;
    closeLibrary(module->handle);
    module->handle = nullptr;
    module->info = nullptr;
    module->load = nullptr;
    module->save = nullptr;
}

// The pointer returned is not allocated for the caller and must not be freed. An unlisted code
// still gets a printable text, never null.
extern "C" TGAKIT_API const char *tgaKitResultText(int32_t code) {
    for (const ResultEntry &entry : kResults) {
        if (entry.code == code) return entry.text;
    }
    return "stopped with an unknown result";
}

extern "C" TGAKIT_API const char *tgaKitResultName(int32_t code) {
    for (const ResultEntry &entry : kResults) {
        if (entry.code == code) return entry.name;
    }
    return "unknown";
}
