// SPDX-License-Identifier: MIT
// Picture files written row by row, top row first, into an open FILE*: PNG
// (png_writer.h: bands of rows deflated on the process's PNG threads), PAM,
// PPM and PGM. Nothing of the picture is kept but the row being written, for
// PNG the bands in flight, and for Netpbm the rows of its next write (1 MiB).
#ifndef TGAHOST_PICTURE_WRITER_H
#define TGAHOST_PICTURE_WRITER_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "picture.h"

namespace tgahost {

// What each row handed to the writer holds.
struct RowLayout {
    int width = 0;
    int height = 0;
    int channels = 3;              // 1 gray (or a palette index), 2 gray and alpha, 3 RGB, 4 RGBA
    bool indexed = false;          // rows hold palette indices, one byte a pixel
    int paletteColors = 0;         // entries of palette the file's colour map set (0 to 256)
    bool paletteAlpha = false;     // some entry's alpha is below 255 and counts
    uint8_t palette[256][4] = {};  // R, G, B, A of every index; indices past the map are black
};

// PNG compression: --png-level 0 (stored, fastest) to 9 (smallest on drawn
// pictures). Each level picks zlib's level, its strategy and the row filters
// for continuous-tone and for indexed pictures (png_writer.cpp).
const int kDefaultPngLevel = 3;
const int kMaxPngLevel = 9;

// The threads PNG writers share (setPngThreads); without PNG it does nothing.
void setPictureWriterThreads(int threads);

struct PictureWriter;

// Starts a picture of layout in format (Png, Pam, Ppm or Pgm) on out, which
// stays the caller's. PAM, PPM and PGM hold no palette: indices are written as
// their colours (PAM with alpha when paletteAlpha, PGM as their luma). Netpbm
// pictures of width or height 0 are refused. False with a reason in error.
bool openPictureWriter(FILE *out, FileFormat format, const RowLayout &layout, int pngLevel, PictureWriter **writer,
                       std::string &error);

// Writes the next row (width x channels bytes).
bool writePictureRow(PictureWriter *writer, const uint8_t *row, std::string &error);

// Whether a writer of format on out takes rows at their places
// (writePictureRowAt): a PAM, PPM or PGM file in a regular file (not a pipe
// or terminal), on a system with positioned writes.
bool placesRowsIn(FILE *out, FileFormat format);

// Instead of writePictureRow, for rows that come bottom row first (height - 1
// down to 0): each is written at its place in the file, in writes of about
// 1 MiB, so that no picture is held.
bool writePictureRowAt(PictureWriter *writer, int pictureRow, const uint8_t *row, std::string &error);

// Ends the picture after its last row and flushes out; the file is complete
// only when this succeeds.
bool finishPicture(PictureWriter *writer, std::string &error);

// Takes every row of the picture at once (height rows, one after another),
// instead of writePictureRow and before any row. A PNG's bands read them
// where they are, so they must stay as they are until freePictureWriter.
bool writePictureInPlace(PictureWriter *writer, const uint8_t *rows, std::string &error);

// Before writePictureInPlace, for rows that a load is placing bottom row
// first: rows [firstPlaced, height) are in place. A PNG starts the bands of
// those rows at once; other formats wait for writePictureInPlace.
bool picturePlacedFrom(PictureWriter *writer, const uint8_t *rows, int firstPlaced, std::string &error);

// Releases the writer (null is fine); out is not closed.
void freePictureWriter(PictureWriter *writer);

}  // namespace tgahost

#endif
