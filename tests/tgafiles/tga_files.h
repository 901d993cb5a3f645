// SPDX-License-Identifier: MIT
// Builders of TGA files for tests, and a row collector for fltLoad.
#ifndef TGA_TESTS_TGA_FILES_H
#define TGA_TESTS_TGA_FILES_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tgafilter.h"

namespace tgatest {

using Bytes = std::vector<uint8_t>;

// Header fields, as stored.
struct HeaderFields {
    uint8_t idLength = 0;
    uint8_t colorMapType = 0;
    uint8_t imageType = 2;
    uint16_t colorMapFirst = 0;
    uint16_t colorMapLength = 0;
    uint8_t colorMapEntrySize = 0;
    uint16_t xOrigin = 0;
    uint16_t yOrigin = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t pixelDepth = 24;
    uint8_t descriptor = 0;
};

// The 18 header bytes.
Bytes headerBytes(const HeaderFields &fields);

// Header, then the ID (its length is taken from id unless keepIdLength),
// colour map and pixel data, as given.
Bytes tgaFile(HeaderFields fields, const Bytes &id, const Bytes &colorMap, const Bytes &pixelData,
              bool keepIdLength = false);

// Run-length encodes pixels as one stream (packets may cross rows): runs of
// two or more equal pixels become run packets, the rest raw packets, at most
// 128 pixels a packet.
Bytes rleEncode(const Bytes &pixels, int pixelBytes);

// Deterministic pseudo-random bytes.
Bytes noise(size_t count, uint32_t seed);

// Header fields of an image of that type, depth and size, without a colour map.
HeaderFields imageHeader(uint8_t imageType, uint8_t pixelDepth, uint16_t width, uint16_t height);

// Header fields of an 8-bit colour-mapped image (type 1) with that colour map.
HeaderFields mappedHeader(uint16_t first, uint16_t length, uint8_t entrySize, uint16_t width, uint16_t height);

// Header, colourMap and exactly the pixel bytes the image needs, uncompressed
// noise seeded from the image's size.
Bytes wholeFile(const HeaderFields &h, const Bytes &colorMap = {});

// A run-length stream of `pixels` pixels as runs of 128 (the last one shorter).
Bytes runPackets(uint64_t pixels, size_t pixelBytes);

// Rows an independent, straightforward decoder completes from the first
// `available` bytes of a run-length packet stream (all `height` rows when
// width is 0).
int completeRleRows(const Bytes &stream, size_t available, int pixelBytes, int width, int height);

// What a load delivered.
struct DeliveredRow {
    Bytes bytes;  // the first rowBytes bytes of the line buffer
    int32_t flags;
    int32_t rowIndex;
    int32_t rowsInBuffer;
    const uint8_t *lineBuffer;
    TgaHostWord context;
    TgaHostWord param;
};

struct Collector {
    size_t rowBytes = 0;   // bytes to copy of each row
    int stopAtRow = -1;    // callback number (0-based) that stops the load
    int32_t stopWith = 0;  // the result that stops it
    std::vector<DeliveredRow> rows;
    // Run-length rows only: the bytes of the line buffer's slack behind the
    // row, which the module never writes. Each such callback fills them with
    // kSlackCanary and, from the second on, counts in slackTouched the rows
    // after which they had changed, so that a store past the row end that
    // stays inside the slack (short of the test kernel's guard) is caught too.
    size_t slackBytes = 0;
    int slackTouched = 0;
};
const uint8_t kSlackCanary = 0x5C;

// A row callback that appends to the Collector passed as callbackContext.
int32_t TGA_CALL collectRow(TgaHostWord callbackContext, BitmapDesc *bitmap, uint8_t *lineBuffer, int32_t flags,
                            int32_t rowIndex, int32_t rowsInBuffer, TgaHostWord callbackParam);

// A LoadRequest for fileName into bitmap, delivering to rowCallback with
// callbackContext; every other member zero.
LoadRequest rowRequest(const char *fileName, BitmapDesc *bitmap, TgaRowCallback rowCallback, void *callbackContext,
                       int32_t bufferSizeHint, int32_t firstRow, int32_t rowCount);

// A LoadRequest for fileName into bitmap, delivering to collector.
LoadRequest loadRequest(const char *fileName, BitmapDesc *bitmap, Collector *collector, int32_t bufferSizeHint = 65536,
                        int32_t firstRow = 0, int32_t rowCount = 0);

// The bitmap depth (1 to 32 bits per pixel) whose rows are no wider than the
// file's pixelDepth stores them: a load into it gets the tightest line buffer
// the contract allows (the file's row and 4 pixels), so a store past it
// reaches the test kernel's guard bytes.
int32_t tightBitsPerPixel(uint8_t pixelDepth);

// A bitmap description with width and bitsPerPixel set and every other member
// holding a marker value, so that untouched members can be told.
BitmapDesc targetBitmap(int32_t width, int32_t bitsPerPixel);

// Some fields of a TGA 2.0 extension area; the rest are written zero.
struct ExtensionFields {
    uint16_t size = 495;  // the area's size field
    std::string authorName;
    std::vector<std::string> comments;  // up to four lines
    uint16_t month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
    std::string jobName;
    uint16_t jobHours = 0, jobMinutes = 0, jobSeconds = 0;
    std::string softwareId;
    uint16_t softwareVersion = 0;  // x 100
    char softwareLetter = ' ';
    uint32_t keyColor = 0;
    uint16_t aspectNumerator = 0, aspectDenominator = 0;
    uint16_t gammaNumerator = 0, gammaDenominator = 0;
    uint32_t postageStampOffset = 0;
    uint8_t attributesType = 0;
};

// The 495 bytes of an extension area.
Bytes extensionArea(const ExtensionFields &fields);

// file with area appended and the 26-byte footer pointing at it (at
// areaOffset instead of where it lands, when that is not -1). An empty area
// writes a footer whose extension offset is areaOffset (or 0).
Bytes withExtension(const Bytes &file, const Bytes &area, int64_t areaOffset = -1);

}  // namespace tgatest

#endif
