// tgahost.exe for Windows, information only: loads tgafilter.dll as a host
// does and describes TGA files with fltInfo.
//
//   tgahost.exe info FILE...
//
// Prints one block of "key: value" lines per file; exits with 0 when every
// file was described, 1 when one was not, 2 on a usage or module error.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "tgafilter.h"
#include "tgakernel.h"

namespace {

typedef int32_t(TGA_CALL *InfoFunction)(InfoRequest *);

const char *resultText(int32_t result) {
    switch (result) {
#define TGA_RESULT_TEXT(name, value, text) \
    case value: return text;
        TGA_RESULT_CODES(TGA_RESULT_TEXT)
#undef TGA_RESULT_TEXT
    default: return "unknown result";
    }
}

// tgafilter.dll beside this program, or the one $TGAFILTER_MODULE names.
std::string modulePath() {
    char path[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("TGAFILTER_MODULE", path, MAX_PATH);
    if (length > 0 && length < MAX_PATH) return path;
    length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length);
    size_t slash = folder.find_last_of("\\/");
    return (slash == std::string::npos ? std::string(".") : folder.substr(0, slash)) + "\\tgafilter.dll";
}

// Describes one file; true when fltInfo accepted it.
bool describe(InfoFunction info, const char *fileName) {
    int32_t file = kernelOpen(fileName, OPEN_BINARY, PERMIT_READ);
    if (file < 0) {
        printf("file: %s\nerror: cannot open\n\n", fileName);
        return false;
    }
    ImageInfo image;
    memset(&image, 0, sizeof image);
    InfoRequest request;
    request.hostReserved = 0;
    request.file = file;
    request.info = &image;
    int32_t result = info(&request);
    kernelClose(file);
    printf("file: %s\n", fileName);
    if (result != RESULT_OK) {
        printf("error: %s (%d)\n\n", resultText(result), result);
        return false;
    }
    printf("width: %d\nheight: %d\nbitsPerPixel: %d\nimageSize: %u\ncompression: %s\n", image.width,
           image.height, image.bitsPerPixel, image.imageSize, image.compression[0] ? image.compression : "none");
    printf("orientation: %s\ncolorOrder: %s\n\n", image.orientation == ORIENT_TOP_DOWN ? "top-down" : "bottom-up",
           image.colorOrder == COLORORDER_INDEXED ? "indexed" : "stored");
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3 || strcmp(argv[1], "info") != 0) {
        fprintf(stderr, "usage: tgahost info FILE...\n");
        return 2;
    }
    std::string path = modulePath();
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        fprintf(stderr, "tgahost: cannot load %s (error %lu)\n", path.c_str(), GetLastError());
        return 2;
    }
    // Through void(*)(), the type that stands for "any function".
    InfoFunction info = reinterpret_cast<InfoFunction>(reinterpret_cast<void (*)()>(GetProcAddress(module, "fltInfo")));
    int status = info == nullptr ? 2 : 0;
    for (int i = 2; info != nullptr && i < argc; ++i)
        if (!describe(info, argv[i])) status = 1;
    FreeLibrary(module);
    return status;
}
