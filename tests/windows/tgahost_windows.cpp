// tgahost.exe for Windows, information only: loads tgafilter.dll as a host
// does and describes TGA files with fltInfo, in the same words and JSON lines
// as the reference host's info command.
//
//   tgahost.exe info [--json] FILE...
//
// Exits with 0 when every file was described, 1 when one was not, 2 on a
// usage or module error.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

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

// A JSON string: quotes, backslashes and control bytes escaped.
std::string jsonText(const std::string &text) {
    std::string out = "\"";
    for (unsigned char byte : text) {
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += static_cast<char>(byte);
        } else if (byte < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out + "\"";
}

// Describes one file; true when fltInfo accepted it.
bool describe(InfoFunction info, const std::string &fileName, bool asJson) {
    int32_t file = kernelOpen(fileName.c_str(), OPEN_BINARY | OPEN_READ_ONLY, PERMIT_READ);
    if (file < 0) {
        fprintf(stderr, "tgahost: %s: %s (%d)\n", fileName.c_str(), resultText(RESULT_OPEN_FAILED), RESULT_OPEN_FAILED);
        if (asJson) printf("{\"file\":%s,\"result\":%d}\n", jsonText(fileName).c_str(), RESULT_OPEN_FAILED);
        return false;
    }
    ImageInfo image;
    memset(&image, 0, sizeof image);
    // A marker fills the text area, so that "left untouched" can be told.
    memset(image.compression, 0xA5, sizeof image.compression);
    InfoRequest request;
    request.hostReserved = 0;
    request.file = file;
    request.info = &image;
    int32_t result = info(&request);
    kernelClose(file);

    bool touched = false;
    for (char byte : image.compression) touched = touched || static_cast<uint8_t>(byte) != 0xA5;
    std::string compression;
    if (touched) compression.assign(image.compression, strnlen(image.compression, sizeof image.compression));

    if (asJson) {
        printf("{\"file\":%s,\"result\":%d", jsonText(fileName).c_str(), result);
        if (result == RESULT_OK)
            printf(",\"formatId\":%d,\"width\":%d,\"height\":%d,\"bitsPerPixel\":%d,\"imageSize\":%u,"
                   "\"compression\":%s,\"orientation\":%d,\"colorOrder\":%d",
                   image.formatId, image.width, image.height, image.bitsPerPixel, image.imageSize,
                   touched ? jsonText(compression).c_str() : "null", image.orientation, image.colorOrder);
        printf("}\n");
    } else if (result == RESULT_OK) {
        printf("%s: %d x %d, %d bits per pixel, %s, %s, %s, image size %u bytes, format %d\n", fileName.c_str(),
               image.width, image.height, image.bitsPerPixel,
               touched ? ("compression \"" + compression + "\"").c_str() : "uncompressed",
               image.orientation == ORIENT_TOP_DOWN ? "top-down"
                                                   : image.orientation == ORIENT_BOTTOM_UP ? "bottom-up" : "unknown",
               image.colorOrder == COLORORDER_INDEXED ? "palette indices" : "stored colours", image.imageSize,
               image.formatId);
    }
    if (result != RESULT_OK) fprintf(stderr, "tgahost: %s: %s (%d)\n", fileName.c_str(), resultText(result), result);
    return result == RESULT_OK;
}

}  // namespace

int main(int argc, char **argv) {
    bool asJson = false;
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--json") == 0)
            asJson = true;
        else
            files.push_back(argv[i]);
    }
    if (argc < 2 || strcmp(argv[1], "info") != 0 || files.empty()) {
        fprintf(stderr, "usage: tgahost info [--json] FILE...\n");
        return 2;
    }
    std::string path = modulePath();
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        fprintf(stderr, "tgahost: cannot load %s (error %lu)\n", path.c_str(), GetLastError());
        return 2;
    }
    // Through void(*)(), the type that stands for "any function".
    InfoFunction info =
        reinterpret_cast<InfoFunction>(reinterpret_cast<void (*)()>(GetProcAddress(module, "fltInfo")));
    int status = 0;
    if (info == nullptr) {
        fprintf(stderr, "tgahost: %s has no fltInfo\n", path.c_str());
        status = 2;
    }
    for (size_t i = 0; info != nullptr && i < files.size(); ++i)
        if (!describe(info, files[i], asJson)) status = 1;
    fflush(stdout);
    FreeLibrary(module);
    return status;
}
