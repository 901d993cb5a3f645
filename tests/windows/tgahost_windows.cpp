// tgahost.exe for Windows, reduced to what needs no picture library: loads
// tgafilter.dll as a host does, describes TGA files with fltInfo and loads
// them with fltLoad, printing the JSON lines of the reference host's info and
// load commands (with its defaults: the file's width and height, the
// smallest host depth of 8, 16, 24 or 32 that holds the file's, a read buffer
// hint of 65536).
//
//   tgahost.exe info [--json] FILE...
//   tgahost.exe load --json [--raw-dir DIR] FILE...
//
// load writes the delivered rows' bytes of the n-th FILE (from 0) to
// DIR/n.raw. Exits with 0 when every file was described or loaded, 1 when
// one was not, 2 on a usage or module error.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "tgafilter.h"
#include "tgakernel.h"

namespace {

typedef int32_t(TGA_CALL *InfoFunction)(InfoRequest *);
typedef int32_t(TGA_CALL *LoadFunction)(LoadRequest *);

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

// The first bytes of a file (up to 18), zero behind those read; -1 when the
// file cannot be opened.
int32_t readHeaderBytes(const std::string &fileName, uint8_t bytes[18]) {
    memset(bytes, 0, 18);
    int32_t file = kernelOpen(fileName.c_str(), OPEN_BINARY | OPEN_READ_ONLY, PERMIT_READ);
    if (file < 0) return -1;
    int32_t count = kernelRead(file, bytes, 18);
    kernelClose(file);
    return count;
}

int32_t hostDepthFor(int pixelDepth) {
    if (pixelDepth <= 8) return 8;
    if (pixelDepth <= 16) return 16;
    if (pixelDepth <= 24) return 24;
    return 32;
}

struct Loaded {
    size_t rowBytes = 0;
    std::string rows;  // JSON objects of the row callbacks, comma-separated
    std::vector<uint8_t> data;
};

int32_t TGA_CALL collectRow(TgaHostWord callbackContext, BitmapDesc *bitmap, uint8_t *lineBuffer, int32_t flags,
                            int32_t rowIndex, int32_t rowsInBuffer, TgaHostWord callbackParam) {
    (void)bitmap;
    (void)rowsInBuffer;
    (void)callbackParam;
    Loaded *loaded = reinterpret_cast<Loaded *>(callbackContext);
    char row[64];
    snprintf(row, sizeof row, "%s{\"rowIndex\":%d,\"flags\":%d}", loaded->rows.empty() ? "" : ",", rowIndex, flags);
    loaded->rows += row;
    loaded->data.insert(loaded->data.end(), lineBuffer, lineBuffer + loaded->rowBytes);
    return 1;
}

// Loads one file and prints its JSON line; true when the load succeeded and
// its rows could be written.
bool load(LoadFunction loadFile, const std::string &fileName, const std::string &rawPath) {
    uint8_t header[18];
    int32_t headerBytes = readHeaderBytes(fileName, header);
    uint16_t width = static_cast<uint16_t>(header[12] | header[13] << 8);
    uint16_t height = static_cast<uint16_t>(header[14] | header[15] << 8);
    int pixelDepth = header[16];
    Loaded loaded;
    loaded.rowBytes = headerBytes == 18 ? static_cast<size_t>(width) * ((pixelDepth + 7) / 8) : 0;

    BitmapDesc bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = width;
    bitmap.height = height;
    bitmap.bitsPerPixel = hostDepthFor(pixelDepth);
    bitmap.orientation = -1;
    bitmap.colorOrder = -1;
    LoadRequest request;
    memset(&request, 0, sizeof request);
    request.fileName = fileName.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = collectRow;
    request.bufferSizeHint = 65536;
    request.firstRow = 0;
    request.rowCount = height;
    request.callbackContext = reinterpret_cast<TgaHostWord>(&loaded);
    int32_t result = loadFile(&request);

    std::string palette = "null";
    if (bitmap.palette != nullptr) {
        const uint8_t *entries = kernelPaletteEntries(bitmap.palette);
        int32_t colors = kernelPaletteColors(bitmap.palette);
        if (entries != nullptr) {
            palette = "[";
            for (int32_t i = 0; i < colors; ++i) {
                char entry[32];
                snprintf(entry, sizeof entry, "%s[%u,%u,%u]", i ? "," : "", entries[i * 4], entries[i * 4 + 1],
                         entries[i * 4 + 2]);
                palette += entry;
            }
            palette += "]";
        }
        kernelDestroyPalette(bitmap.palette);
    }
    printf("{\"file\":%s,\"result\":%d,\"colors\":%d,\"orientation\":%d,\"colorOrder\":%d,\"palette\":%s,"
           "\"rows\":[%s]}\n",
           jsonText(fileName).c_str(), result, bitmap.colors, bitmap.orientation, bitmap.colorOrder, palette.c_str(),
           loaded.rows.c_str());

    bool good = result == RESULT_OK;
    if (result != RESULT_OK) fprintf(stderr, "tgahost: %s: %s (%d)\n", fileName.c_str(), resultText(result), result);
    if (!rawPath.empty()) {
        FILE *out = fopen(rawPath.c_str(), "wb");
        bool written = out != nullptr && (loaded.data.empty() ||
                                          fwrite(loaded.data.data(), 1, loaded.data.size(), out) == loaded.data.size());
        if (out != nullptr && fclose(out) != 0) written = false;
        if (!written) {
            fprintf(stderr, "tgahost: %s: the raw rows could not be written\n", rawPath.c_str());
            good = false;
        }
    }
    return good;
}

}  // namespace

int main(int argc, char **argv) {
    std::string command = argc > 1 ? argv[1] : "";
    bool asJson = false;
    std::string rawDir;
    std::vector<std::string> files;
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--json") == 0)
            asJson = true;
        else if (strcmp(argv[i], "--raw-dir") == 0 && i + 1 < argc)
            rawDir = argv[++i];
        else
            files.push_back(argv[i]);
    }
    if ((command != "info" && !(command == "load" && asJson)) || files.empty()) {
        fprintf(stderr, "usage: tgahost info [--json] FILE...\n       tgahost load --json [--raw-dir DIR] FILE...\n");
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
    LoadFunction loadFile =
        reinterpret_cast<LoadFunction>(reinterpret_cast<void (*)()>(GetProcAddress(module, "fltLoad")));
    int status = 0;
    if (info == nullptr || loadFile == nullptr) {
        fprintf(stderr, "tgahost: %s lacks fltInfo or fltLoad\n", path.c_str());
        status = 2;
    }
    for (size_t i = 0; status != 2 && i < files.size(); ++i) {
        bool good;
        if (command == "info") {
            good = describe(info, files[i], asJson);
        } else {
            std::string rawPath = rawDir.empty() ? std::string() : rawDir + "\\" + std::to_string(i) + ".raw";
            good = load(loadFile, files[i], rawPath);
        }
        if (!good) status = 1;
    }
    fflush(stdout);
    FreeLibrary(module);
    return status;
}
