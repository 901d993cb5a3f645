// SPDX-License-Identifier: MIT
// Test builders of TGA files and the row collector.
#include "tga_files.h"

#include <string.h>

namespace tgatest {

// Writes the 18 header bytes one by one, low byte first, so the result depends neither on struct
// padding nor on the host's byte order. A width of 300 (0x012C) becomes 0x2C, 0x01. Values are not
// checked, which lets tests build invalid headers.
Bytes headerBytes(const HeaderFields &f) {
    Bytes b(18);
    b[0] = f.idLength;
    b[1] = f.colorMapType;
    b[2] = f.imageType;
    b[3] = f.colorMapFirst & 0xFF;
    b[4] = f.colorMapFirst >> 8;
    b[5] = f.colorMapLength & 0xFF;
    b[6] = f.colorMapLength >> 8;
    b[7] = f.colorMapEntrySize;
    b[8] = f.xOrigin & 0xFF;
    b[9] = f.xOrigin >> 8;
    b[10] = f.yOrigin & 0xFF;
    b[11] = f.yOrigin >> 8;
    b[12] = f.width & 0xFF;
    b[13] = f.width >> 8;
    b[14] = f.height & 0xFF;
    b[15] = f.height >> 8;
    b[16] = f.pixelDepth;
    b[17] = f.descriptor;
    return b;
}

// Joins header, id, colour map and pixel data in file order. The id length is taken from id unless
// keepIdLength is set, with which a test can make the header disagree with the bytes that follow.
// The other fields are written as given, even when they do not match the data.
Bytes tgaFile(HeaderFields fields, const Bytes &id, const Bytes &colorMap, const Bytes &pixelData, bool keepIdLength) {
    if (!keepIdLength) fields.idLength = static_cast<uint8_t>(id.size());
    Bytes file = headerBytes(fields);
    file.insert(file.end(), id.begin(), id.end());
    file.insert(file.end(), colorMap.begin(), colorMap.end());
    file.insert(file.end(), pixelData.begin(), pixelData.end());
    return file;
}

// Packs whole pixels into run and raw packets of at most 128, since the low 7 bits hold the count
// minus one. One-byte pixels A A A B C C become 0x82 A, 0x00 B, 0x81 C. Rows are unknown here, so
// a packet may cross a row's end. Left-over bytes short of a pixel are dropped.
Bytes rleEncode(const Bytes &pixels, int pixelBytes) {
    Bytes out;
    size_t count = pixelBytes > 0 ? pixels.size() / pixelBytes : 0;
    auto same = [&](size_t a, size_t b) {
        return memcmp(&pixels[a * pixelBytes], &pixels[b * pixelBytes], pixelBytes) == 0;
    };
    size_t at = 0;
    while (at < count) {
        size_t run = 1;
        while (at + run < count && run < 128 && same(at, at + run)) ++run;
        if (run >= 2) {
            out.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
            out.insert(out.end(), &pixels[at * pixelBytes], &pixels[at * pixelBytes] + pixelBytes);
            at += run;
            continue;
        }
        // A raw packet ends just before two equal pixels, so that they can start a run. The pixel
        // at the current position is known to differ from the next one, so taking it unchecked is
        // right.
        size_t raw = 1;
        while (at + raw < count && raw < 128 && !(at + raw + 1 < count && same(at + raw, at + raw + 1))) ++raw;
        out.push_back(static_cast<uint8_t>(raw - 1));
        out.insert(out.end(), &pixels[at * pixelBytes], &pixels[(at + raw) * pixelBytes]);
        at += raw;
    }
    return out;
}

// A xorshift generator: the same seed gives the same bytes on each run, and a longer result begins
// with the shorter one.
Bytes noise(size_t count, uint32_t seed) {
    Bytes out(count);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

HeaderFields imageHeader(uint8_t imageType, uint8_t pixelDepth, uint16_t width, uint16_t height) {
    HeaderFields h;
    h.imageType = imageType;
    h.pixelDepth = pixelDepth;
    h.width = width;
    h.height = height;
    return h;
}

// Fixes image type 1 at depth 8, so a pixel is a one-byte index into the map; entrySize is the
// size of a map entry in bits.
HeaderFields mappedHeader(uint16_t first, uint16_t length, uint8_t entrySize, uint16_t width, uint16_t height) {
    HeaderFields h = imageHeader(1, 8, width, height);
    h.colorMapType = 1;
    h.colorMapFirst = first;
    h.colorMapLength = length;
    h.colorMapEntrySize = entrySize;
    return h;
}

// Rounds the depth up to whole bytes, so 15 bits take 2. The pixel count is widened to size_t
// before multiplying. The noise seed is width plus height, so a test can rebuild the expected
// pixels.
Bytes wholeFile(const HeaderFields &h, const Bytes &colorMap) {
    size_t pixelBytes = (h.pixelDepth + 7u) / 8u;
    return tgaFile(h, {}, colorMap, noise(static_cast<size_t>(h.width) * h.height * pixelBytes, h.width + h.height));
}

// Builds a one-colour image from run packets without holding its pixels, which keeps huge images
// small. 300 pixels become runs of 128, 128 and 44 with headers 0xFF, 0xFF and 0xAB.
Bytes runPackets(uint64_t pixels, size_t pixelBytes) {
    Bytes stream;
    for (uint64_t left = pixels; left > 0;) {
        uint64_t count = left < 128 ? left : 128;
        stream.push_back(static_cast<uint8_t>(0x80 | (count - 1)));
        for (size_t b = 0; b < pixelBytes; ++b) stream.push_back(static_cast<uint8_t>(0x40 + b));
        left -= count;
    }
    return stream;
}

// Counts the rows that the first available bytes of an RLE stream can complete; available must not
// exceed the stream's size. The count is capped at height, and a width of 0 gives height because
// such rows need no pixels.
int completeRleRows(const Bytes &stream, size_t available, int pixelBytes, int width, int height) {
    size_t at = 0;
    long pixels = 0;
    while (at < available) {
        int count = (stream[at] & 0x7F) + 1;
        bool isRun = stream[at] & 0x80;
        size_t need = 1 + (isRun ? pixelBytes : static_cast<size_t>(count) * pixelBytes);
        if (at + need > available) {
            // A cut raw packet still yields its whole pixels: with 3-byte pixels, 10 of its 13
            // bytes give (10 - 1) / 3 = 3. A cut run lacks its one pixel value and yields none.
            if (!isRun) pixels += static_cast<long>(available - at - 1) / pixelBytes;
            break;
        }
        pixels += count;
        at += need;
    }
    long rows = width ? pixels / width : height;
    return static_cast<int>(rows < height ? rows : height);
}

// Row callback that copies each row into the Collector passed as callbackContext. The copy is
// needed because the line buffer may hold another row by the next call; the pointer is kept beside
// it for comparison.
int32_t TGA_CALL collectRow(TgaHostWord callbackContext, BitmapDesc *, uint8_t *lineBuffer, int32_t flags,
                            int32_t rowIndex, int32_t rowsInBuffer, TgaHostWord callbackParam) {
    Collector *collector = reinterpret_cast<Collector *>(callbackContext);
    DeliveredRow row;
    row.bytes.assign(lineBuffer, lineBuffer + collector->rowBytes);
    row.flags = flags;
    row.rowIndex = rowIndex;
    row.rowsInBuffer = rowsInBuffer;
    row.lineBuffer = lineBuffer;
    row.context = callbackContext;
    row.param = callbackParam;
    // Uncompressed rows may sit in the read buffer, the next row behind them.
    if (collector->slackBytes > 0 && (flags & ROWFLAG_UNCOMPRESSED) == 0) {
        uint8_t *slack = lineBuffer + collector->rowBytes;
        bool changed = false;
        for (size_t i = 0; i < collector->slackBytes; ++i) changed = changed || slack[i] != kSlackCanary;
        // The first row is not judged, since no canary had been painted yet. Later rows count once
        // each if any byte behind them changed, and the canary is then renewed.
        if (changed && !collector->rows.empty()) ++collector->slackTouched;
        memset(slack, kSlackCanary, collector->slackBytes);
    }
    collector->rows.push_back(row);
    // Counts delivered rows from 0, not rowIndex: stopAtRow 2 returns stopWith on the third call.
    // The row was stored before, so it is part of the result.
    if (collector->stopAtRow >= 0 && static_cast<int>(collector->rows.size()) == collector->stopAtRow + 1)
        return collector->stopWith;
    return 1;
}

LoadRequest rowRequest(const char *fileName, BitmapDesc *bitmap, TgaRowCallback rowCallback, void *callbackContext,
                       int32_t bufferSizeHint, int32_t firstRow, int32_t rowCount) {
    LoadRequest request;
    // Fields not set below, callbackParam among them, stay zero.
    memset(&request, 0, sizeof request);
    request.fileName = fileName;
    request.bitmap = bitmap;
    request.rowCallback = rowCallback;
    request.callbackContext = reinterpret_cast<TgaHostWord>(callbackContext);
    request.bufferSizeHint = bufferSizeHint;
    request.firstRow = firstRow;
    request.rowCount = rowCount;
    return request;
}

LoadRequest loadRequest(const char *fileName, BitmapDesc *bitmap, Collector *collector, int32_t bufferSizeHint,
                        int32_t firstRow, int32_t rowCount) {
    LoadRequest request = rowRequest(fileName, bitmap, collectRow, collector, bufferSizeHint, firstRow, rowCount);
    // A recognisable value that collectRow stores in row.param, where a test can check that it
    // came through unchanged.
    request.callbackParam = 0x5EED;
    return request;
}

// Rounds the depth up to whole bytes and caps it at 32 bits: 15 gives 16, 33 gives 32. Depth 0
// gives 1, so the result is not zero.
int32_t tightBitsPerPixel(uint8_t pixelDepth) {
    int32_t pixelBytes = (pixelDepth + 7) / 8;
    if (pixelBytes == 0) return 1;
    return pixelBytes > 4 ? 32 : pixelBytes * 8;
}

// Fills the fields the caller does not choose with marker values, so a test can see which of them
// a load wrote. The palette is a made-up address and must not be followed or destroyed.
BitmapDesc targetBitmap(int32_t width, int32_t bitsPerPixel) {
    BitmapDesc bitmap;
    bitmap.width = width;
    bitmap.height = -77;
    bitmap.bitsPerPixel = bitsPerPixel;
    bitmap.colors = -77;
    bitmap.palette = reinterpret_cast<KernelPalette *>(static_cast<intptr_t>(0x7777));
    bitmap.orientation = -77;
    bitmap.colorOrder = -77;
    return bitmap;
}

namespace {

void putWord16(Bytes &bytes, size_t offset, uint16_t value) {
    bytes[offset] = uint8_t(value), bytes[offset + 1] = uint8_t(value >> 8);
}

// Low half first, each half low byte first: 0x11223344 is stored as 44 33 22 11.
void putWord32(Bytes &bytes, size_t offset, uint32_t value) {
    putWord16(bytes, offset, uint16_t(value)), putWord16(bytes, offset + 2, uint16_t(value >> 16));
}

// Copies at most field - 1 characters, so a 41-byte field holds 40 and ends in zero. The
// terminator is not written; it relies on the area starting out zeroed.
void putText(Bytes &bytes, size_t offset, const std::string &text, size_t field) {
    for (size_t i = 0; i < text.size() && i + 1 < field; ++i) bytes[offset + i] = uint8_t(text[i]);
}

}  // namespace

// Lays the fields out at fixed offsets in a zeroed area of 495 bytes. fields.size is written as
// given and does not change the real length, so a test can declare a wrong size.
Bytes extensionArea(const ExtensionFields &fields) {
    Bytes area(495, 0);
    putWord16(area, 0, fields.size);
    putText(area, 2, fields.authorName, 41);
    // Comment lines start at 43, 124, 205 and 286, and the fourth ends at 367, where the time
    // stamp begins. Lines after the fourth are ignored.
    for (size_t line = 0; line < fields.comments.size() && line < 4; ++line)
        putText(area, 43 + line * 81, fields.comments[line], 81);
    const uint16_t stamp[6] = {fields.month, fields.day, fields.year, fields.hour, fields.minute, fields.second};
    for (int i = 0; i < 6; ++i) putWord16(area, 367 + size_t(i) * 2, stamp[i]);
    putText(area, 379, fields.jobName, 41);
    putWord16(area, 420, fields.jobHours);
    putWord16(area, 422, fields.jobMinutes);
    putWord16(area, 424, fields.jobSeconds);
    putText(area, 426, fields.softwareId, 41);
    putWord16(area, 467, fields.softwareVersion);
    area[469] = uint8_t(fields.softwareLetter);
    putWord32(area, 470, fields.keyColor);
    putWord16(area, 474, fields.aspectNumerator);
    putWord16(area, 476, fields.aspectDenominator);
    putWord16(area, 478, fields.gammaNumerator);
    putWord16(area, 480, fields.gammaDenominator);
    // Bytes 482 to 485 before this offset and 490 to 493 after it are not set and stay zero.
    putWord32(area, 486, fields.postageStampOffset);
    area[494] = fields.attributesType;
    return area;
}

// Appends the area and a 26-byte footer that points to it. A negative areaOffset means the area's
// real place: behind a 100-byte file the offset is 100. An empty area gives 0, and an explicit
// offset is written unchecked, so it may point anywhere.
Bytes withExtension(const Bytes &file, const Bytes &area, int64_t areaOffset) {
    Bytes out = file;
    uint32_t offset = areaOffset >= 0 ? uint32_t(areaOffset) : area.empty() ? 0 : uint32_t(file.size());
    out.insert(out.end(), area.begin(), area.end());
    Bytes footer(26, 0);
    putWord32(footer, 0, offset);
    const char signature[] = "TRUEVISION-XFILE.";
    // sizeof includes the terminating zero, which belongs to the footer: 8 + 18 bytes fill the 26
    // exactly. Bytes 4 to 7 stay zero.
    for (size_t i = 0; i < sizeof signature; ++i) footer[8 + i] = uint8_t(signature[i]);
    out.insert(out.end(), footer.begin(), footer.end());
    return out;
}

}  // namespace tgatest
