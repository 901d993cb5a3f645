// SPDX-License-Identifier: MIT
// PNG files written by tgahost itself: rows filtered and deflated in bands
// of a fixed number of rows on a pool of threads, the bands joined into one
// zlib stream, cut into IDAT chunks of a fixed size and written in order.
// The file's bytes never depend on the number of threads.
#ifndef TGAHOST_PNG_WRITER_H
#define TGAHOST_PNG_WRITER_H

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "picture_writer.h"

namespace tgahost {

// Sets the threads that every PNG writer of the process shares (1: each
// writer works on its caller's thread alone). Call it before the first
// writer opens; the threads end when the process exits.
void setPngThreads(int threads);

struct PngWriter;

// Starts a PNG of layout (8 bits a sample; gray, gray and alpha, RGB, RGBA
// or indexed) at --png-level level on out, which stays the caller's. The
// signature and IHDR, PLTE and tRNS are written at once. False with a
// reason in error.
bool openPngWriter(FILE *out, const RowLayout &layout, int level, PngWriter **writer, std::string &error);

// Takes the next row (width x channels bytes); the row is copied.
bool writePngRow(PngWriter *writer, const uint8_t *row, std::string &error);

// Takes every row of the picture at once (height rows, one after another),
// instead of writePngRow and before any row: the bands read the rows where
// they are, so they must stay as they are until freePngWriter.
bool writePngPicture(PngWriter *writer, const uint8_t *rows, std::string &error);

// For a picture that a load places into rows bottom row first: call this
// before any row, then pngRowsPlacedFrom as rows come, and writePngPicture
// with the same rows once all are placed. Each band is filtered and
// deflated as soon as its rows and the few above it are in place, so the
// bands work while the load goes on; they are written in the file's order at
// the end, and the file's bytes are those writePngPicture alone would write.
bool startPngPictureFromBottom(PngWriter *writer, const uint8_t *rows, std::string &error);

// Whether bands run on threads beside the caller's (setPngThreads above 1):
// only then does a picture placed from the bottom gain by starting early;
// alone, the caller would hold every band's deflated bytes to the end.
bool pngBandsRunAlongside();

// Rows [firstPlaced, height) of the started picture are in place.
bool pngRowsPlacedFrom(PngWriter *writer, int firstPlaced, std::string &error);

// Writes what is left of the picture and IEND after the last row; the file
// is complete only when this succeeds (out is not flushed here).
bool finishPng(PngWriter *writer, std::string &error);

// Waits for the writer's bands still on the pool and releases it (null is
// fine).
void freePngWriter(PngWriter *writer);

}  // namespace tgahost

#endif
