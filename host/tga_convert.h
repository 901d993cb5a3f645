// SPDX-License-Identifier: MIT
// Loading TGA files through the module into pictures, and saving pictures as
// TGA files through the module with the host's conversion callbacks.
#ifndef TGAHOST_TGA_CONVERT_H
#define TGAHOST_TGA_CONVERT_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "picture.h"
#include "tgahostkit.h"

namespace tgahost {

// What a load asks for; -1 picks the default from the file.
struct LoadOptions {
    int32_t bitsPerPixel = -1;  // default: smallest of 8, 16, 24, 32 that holds the file's depth
    int32_t width = -1;         // default: the file's width
    int32_t firstRow = 0;
    int32_t rowCount = -1;  // default: the file's height
    int32_t bufferSizeHint = 65536;
    // Set when width or rowCount were given: then they reach fltLoad as they
    // are, negative ones included.
    bool widthGiven = false;
    bool rowCountGiven = false;
};

struct DeliveredRow {
    int32_t rowIndex;
    int32_t flags;
};

// What a load delivered.
struct LoadedImage {
    TgaHeaderView header = {};
    int32_t result = 0;
    BitmapDesc bitmap = {};
    int32_t paletteColors = 0;            // colours of the palette object, 0 when none was made
    std::vector<uint8_t> paletteEntries;  // its 256 entries (blue, green, red, 0), when made
    size_t rowBytes = 0;                  // meaningful bytes of each row: width x pixel bytes
    std::vector<DeliveredRow> rows;       // every row callback, in order
    int rawErrno = 0;                     // why the rows' bytes could not be written, 0 when they were
};

// Runs fltLoad on fileName; loaded.result holds the module's result. Each
// row's meaningful bytes go to rawOut as they come (when it is not null);
// nothing of them is kept.
void loadTga(const TgaModule &module, const std::string &fileName, const LoadOptions &options, FILE *rawOut,
             LoadedImage &loaded);

// Converts a TGA file to a PNG, PAM or PPM file on out row by row: the kit's
// rows (top first, in the file's natural format under alphaRule, TgaAlphaRule)
// go straight to a streaming writer. Colour-mapped files stay indexed in
// PNG. False with the module's (or the kit's) code in code (for
// TGAKIT_TEMPORARY_FAILED with the system's reason in error), or RESULT_OK
// and a reason in error; outputFailed tells whether writing out was what failed,
// alphaAllZero whether the auto rule found every alpha 0 and wrote it opaque.
// view is the file's, as tgaKitReadHeaderOfFile read it: the load reads no
// header again.
bool streamTgaPicture(const TgaModule &module, const std::string &fileName, const TgaHeaderView &view, FILE *out,
                      FileFormat format, int pngLevel, int32_t alphaRule, int32_t &code, bool &outputFailed,
                      bool &alphaAllZero, std::string &error);

// Loads fileName through the kit into an upright 8-bit picture under the
// auto alpha rule. False with the module's (or the kit's) code in code and a
// reason in error.
bool loadPicture(const TgaModule &module, const std::string &fileName, Picture &picture, int32_t &code,
                 std::string &error);

// As loadPicture, with the file's view as tgaKitReadHeaderOfFile read it,
// under alphaRule (TgaAlphaRule); alphaAllZero says whether the auto rule
// found every alpha value 0 and made the picture opaque.
bool loadPicture(const TgaModule &module, const std::string &fileName, const TgaHeaderView &view, int32_t alphaRule,
                 Picture &picture, int32_t &code, std::string &error, bool &alphaAllZero);

// The depth tgahost writes when none is asked for: 8 for gray or palette
// pictures without alpha, 32 with alpha, else 24.
int defaultSaveDepth(const Picture &picture);

// Why picture cannot be saved at bitsPerPixel so that the module reads the
// file back (the kit's limits: the module's widest row at that depth, with
// the depths that would hold it named, or the header's 16-bit fields). Empty
// when it can be saved.
std::string saveSizeRefusal(const Picture &picture, int bitsPerPixel);

// Saves picture at bitsPerPixel through the kit into output (begun, by name),
// with extension appended when it is not null. On failure the kit's (or the
// module's) code goes to code and a reason to error; the caller abandons the
// output. On success note says what the save changed (an 8-bit save of more
// than 256 colours is quantized), or is empty.
bool saveTga(const TgaModule &module, const Picture &picture, TgaKitOutput &output, int bitsPerPixel,
             const TgaExtension *extension, int32_t &code, std::string &error, std::string &note);

}  // namespace tgahost

#endif
