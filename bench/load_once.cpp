// SPDX-License-Identifier: MIT
// tgafilter_load_once: generates one benchmark file and loads it once through
// the shipped module, for instruction counts under callgrind:
//
//   valgrind --tool=callgrind --toggle-collect=fltLoad
//       tgafilter_load_once rgb24 rle photo 1024 65536
//
// counts the instructions of that one fltLoad call (the row callback
// included, which only touches each row). Prints the file's and the decoded
// byte counts, so that instructions per decoded byte follow.
// `tgafilter_load_once file PATH [bufferSizeHint]` loads the file at PATH
// instead (its size and depth taken from its header).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bench_inputs.h"
#include "row_touch.h"
#include "tgafilter.h"
#include "tgahostkit.h"
#include "tgakernel.h"

using namespace tgabench;

namespace {

// Runs a single decode in a fresh process and reports how it went. main either hands an existing
// file to loadFile or builds a picture, encodes it and writes it to a temporary folder. Both paths
// then fill a zeroed bitmap and request, pass touchRow with a RowTouch as its context, and call
// the module's load once. The exit code is 0 only if the load succeeds and the callback saw every
// row, 1 on a failure and 2 on wrong arguments.
bool parseFormat(const char *name, Format *format) {
    const Format all[] = {Format::Mapped8, Format::Gray8, Format::True16, Format::True24, Format::True32};
    for (Format f : all)
        if (strcmp(name, formatName(f)) == 0) {
            *format = f;
            return true;
        }
    // The output is left untouched for an unknown name, so callers must test the result before
    // using it.
    return false;
}

// Loads the TGA file at path once; its width and depth come from its header.
int loadFile(const char *path, int32_t hint) {
    FILE *stream = fopen(path, "rb");
    uint8_t header[18];
    if (stream == nullptr || fread(header, 1, 18, stream) != 18) {
        fprintf(stderr, "cannot read %s\n", path);
        if (stream != nullptr) fclose(stream);
        return 1;
    }
    fclose(stream);
    // TGA stores its sizes low byte first: bytes 00 04 give 0 | 4 << 8 = 1024.
    int width = header[12] | header[13] << 8, height = header[14] | header[15] << 8, depth = header[16];
    char error[512];
    TgaModule module;
    if (tgaKitOpenModule(nullptr, &module, error, sizeof error) != TGAKIT_OK) {
        fprintf(stderr, "%s\n", error);
        return 1;
    }
    BitmapDesc bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = width;
    bitmap.bitsPerPixel = depth;
    // Depths round up to whole bytes, so 15 bits count as 2. touchRow reads the byte at rowBytes -
    // 1, so this must not exceed the row the module delivers.
    RowTouch touch = {static_cast<size_t>(width) * ((depth + 7) / 8), 0, 0};
    LoadRequest request;
    memset(&request, 0, sizeof request);
    request.fileName = path;
    request.bitmap = &bitmap;
    request.rowCallback = touchRow;
    // The address travels as an integer and touchRow casts it back, so touch has to live until
    // load returns.
    request.callbackContext = reinterpret_cast<TgaHostWord>(&touch);
    request.bufferSizeHint = hint;
    request.rowCount = height;
    int32_t result = module.load(&request);
    // The palette hangs on the bitmap, which is local, so it is released here before the pointer
    // is lost.
    kernelDestroyPalette(bitmap.palette);
    tgaKitCloseModule(&module);
    printf("result %d rows %d decoded_bytes %zu checksum %llu\n", result, touch.rows,
           static_cast<size_t>(width) * height * ((depth + 7) / 8), static_cast<unsigned long long>(touch.sum));
    // The row count is checked as well as the result, so a load that stopped early does not pass
    // as a valid measurement.
    return result == RESULT_OK && touch.rows == height ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    // Tested before the count of arguments, since this form needs only a path and "file" is no
    // format name.
    if (argc >= 3 && strcmp(argv[1], "file") == 0) return loadFile(argv[2], argc > 3 ? atoi(argv[3]) : 65536);
    if (argc < 4) {
        fprintf(stderr,
                "usage: %s map8|gray8|rgb16|rgb24|rgb32 raw|rle photo|flat [size [bufferSizeHint]]\n"
                "       %s file PATH [bufferSizeHint]\n",
                argv[0], argv[0]);
        return 2;
    }
    Format format;
    if (!parseFormat(argv[1], &format)) {
        fprintf(stderr, "unknown format %s\n", argv[1]);
        return 2;
    }
    // Any word but "rle" selects uncompressed, and below any word but "flt" or "scatter" style
    // names falls to photo.
    Encoding encoding = strcmp(argv[2], "rle") == 0 ? Encoding::RunLength : Encoding::Uncompressed;
    Content content = strcmp(argv[3], "flat") == 0      ? Content::Flat
                      : strcmp(argv[3], "scatter") == 0 ? Content::Scatter
                                                        : Content::Photo;
    int size = argc > 4 ? atoi(argv[4]) : 1024;
    int32_t hint = argc > 5 ? atoi(argv[5]) : 65536;
    // The upper limit is what the header's 16-bit sizes can hold. atoi returns 0 for text that is
    // no number, so that is turned away here too.
    if (size <= 0 || size > 65535) {
        fprintf(stderr, "size must be 1 to 65535\n");
        return 2;
    }

    char error[512];
    TgaModule module;
    // Opened before the folder is made, so a failure here leaves nothing on disk to remove.
    if (tgaKitOpenModule(nullptr, &module, error, sizeof error) != TGAKIT_OK) {
        fprintf(stderr, "%s\n", error);
        return 1;
    }
    std::string folder = makeTempFolder();
    Picture picture = makePicture(content, format, size, size);
    Bytes bytes = encodeTga(picture, encoding);
    std::string path = folder + "/load-once.tga";
    // The empty name is tested first; otherwise the path would be "/load-once.tga" in the root
    // folder.
    if (folder.empty() || !writeFile(path, bytes)) {
        fprintf(stderr, "cannot write the input file\n");
        removeFolder(folder);
        return 1;
    }

    BitmapDesc bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = picture.width;
    bitmap.bitsPerPixel = formatDepth(format);
    // For rgb24 at 1024 pixels this is 3072, so touchRow reads bytes 0 and 3071 of each row.
    RowTouch touch = {picture.rowBytes(), 0, 0};
    LoadRequest request;
    memset(&request, 0, sizeof request);
    // Points into path's own buffer, so path must stay unchanged until the load is over.
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = touchRow;
    request.callbackContext = reinterpret_cast<TgaHostWord>(&touch);
    request.bufferSizeHint = hint;
    request.rowCount = picture.height;
    // The only load in this path, so a count collected inside fltLoad covers just this file.
    int32_t result = module.load(&request);
    kernelDestroyPalette(bitmap.palette);
    // Removed only after the load, which reads the file from this folder.
    removeFolder(folder);
    tgaKitCloseModule(&module);

    // The checksum adds the first and last byte of each row, so two builds given the same
    // arguments can be compared roughly by their output.
    printf("result %d rows %d file_bytes %zu decoded_bytes %zu checksum %llu\n", result, touch.rows, bytes.size(),
           picture.pixels.size(), static_cast<unsigned long long>(touch.sum));
    return result == RESULT_OK && touch.rows == picture.height ? 0 : 1;
}
