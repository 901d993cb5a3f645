// SPDX-License-Identifier: MIT
// The host's in-memory picture and the picture files it reads and writes.
#ifndef TGAHOST_PICTURE_H
#define TGAHOST_PICTURE_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace tgahost {

// 8-bit samples, top row first, rows without padding. channels: 1 gray,
// 2 gray and alpha, 3 RGB, 4 RGBA.
struct Picture {
    int width = 0;
    int height = 0;
    int channels = 3;
    bool palette = false;  // the source stored colour indices (PNG palette, colour-mapped TGA)
    std::vector<uint8_t> samples;

    bool gray() const { return channels <= 2; }
    bool alpha() const { return channels == 2 || channels == 4; }
    size_t rowBytes() const { return size_t(width) * size_t(channels); }
};

enum class FileFormat { Unknown, Png, Pam, Ppm, Pgm, Tga };

// The format a file name's extension names (case-insensitive).
FileFormat formatOfName(const std::string &fileName);

// The format of a file's content: PNG and Netpbm by their signatures, TGA
// (which has none) for everything else that can be read.
FileFormat formatOfContent(const std::string &fileName);

// The same from the file's first count bytes (a header view's startBytes).
FileFormat formatOfStart(const uint8_t *start, size_t count);

// "png", "pam", "ppm", "pgm", "tga".
const char *extensionOf(FileFormat format);

// The format's name for messages: "PNG", "PAM", "Netpbm (PGM)", "TGA".
const char *formatName(FileFormat format);

// Reads a PNG, PAM (tuple types GRAYSCALE, GRAYSCALE_ALPHA, RGB, RGB_ALPHA,
// BLACKANDWHITE, BLACKANDWHITE_ALPHA) or PBM/PGM/PPM file, plain or raw.
// Samples of more than 8 bits become round(v x 255 / maxval). False with a
// message on failure.
bool readPicture(const std::string &fileName, Picture &picture, std::string &error);

// Writes a PNG, PAM, PPM or PGM file. PNG and PAM keep gray and alpha as they
// are; PPM holds RGB only, so gray is widened and alpha dropped; PGM holds
// gray only, so colour becomes its luma. Netpbm files of width or height 0 are
// refused (no Netpbm reader takes them back). The file is made through an
// OutputFile: an existing one is replaced only by a complete one.
bool writePicture(const std::string &fileName, FileFormat format, const Picture &picture, std::string &error);

// Writes the bytes of a PNG, PAM, PPM or PGM file to stream (an OutputFile's);
// the output's commit flushes and checks them.
bool writePictureTo(FILE *stream, FileFormat format, const Picture &picture, std::string &error);

}  // namespace tgahost

#endif
