// SPDX-License-Identifier: MIT
// The benchmark's inputs, generated in the run: pictures of photo-like and
// flat content at every depth the module loads, and their TGA files,
// uncompressed and run-length encoded; and scattered pictures, whose packets'
// kinds follow each other at random (8 and 16 bits, run-length only).
#ifndef TGA_BENCH_INPUTS_H
#define TGA_BENCH_INPUTS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace tgabench {

using Bytes = std::vector<uint8_t>;

enum class Content { Photo, Flat, Scatter };
enum class Format { Mapped8, Gray8, True16, True24, True32 };
enum class Encoding { Uncompressed, RunLength };

const char *contentName(Content content);
const char *formatName(Format format);
const char *encodingName(Encoding encoding);
int formatDepth(Format format);       // bits per pixel: 8, 8, 16, 24, 32
int formatPixelBytes(Format format);  // 1, 1, 2, 3, 4

// Rows in file order (top row first), pixel bytes as a TGA file stores them.
struct Picture {
    Content content;
    Format format;
    int width;
    int height;
    Bytes pixels;    // width x height x pixel bytes
    Bytes colorMap;  // Mapped8: 256 entries of blue, green, red; otherwise empty
    size_t rowBytes() const { return static_cast<size_t>(width) * formatPixelBytes(format); }
};

Picture makePicture(Content content, Format format, int width, int height);

// The whole file: header, colour map (Mapped8), pixel data. Top-down rows
// (descriptor bit 5), so that no reader has to turn the picture over; 32-bit
// files declare 8 attribute bits. Run-length packets run across row ends
// (tgatest::rleEncode, the builders the tests share).
Bytes encodeTga(const Picture &picture, Encoding encoding);

// The 18 header bytes of an uncompressed file as fltSave writes it.
Bytes savedHeader(int width, int height, int bitsPerPixel);

bool writeFile(const std::string &path, const Bytes &bytes);

// A fresh folder for the run's files, under TMPDIR (or /tmp); removed, with
// everything in it, by removeFolder.
std::string makeTempFolder();
void removeFolder(const std::string &folder);

}  // namespace tgabench

#endif
