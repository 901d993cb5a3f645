// SPDX-License-Identifier: MIT
// The header view: the 18-byte header, the image ID and the TGA 2.0
// extension area with its footer, read through the kernel library.
#include <stdio.h>
#include <string.h>

#include "kit_internal.h"
#include "tgakernel.h"

namespace {

const int kHeaderBytes = 18;
const int kFooterBytes = 26;
const int kExtensionBytes = 495;
const char kFooterSignature[] = "TRUEVISION-XFILE.";  // followed by a NUL: 18 bytes

using tgakit::pixelDataStart;

uint32_t word16(const uint8_t *bytes, int offset) { return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8; }

uint32_t word32(const uint8_t *bytes, int offset) { return word16(bytes, offset) | word16(bytes, offset + 2) << 16; }

// Copies a fixed text field (size bytes, NUL-padded or not) as a C string.
void copyText(char *to, const uint8_t *from, int size) {
    memcpy(to, from, size_t(size));
    to[size] = '\0';
}

// Reads count bytes at offset; false unless all of them came.
bool readAt(int32_t file, int64_t offset, uint8_t *bytes, uint32_t count) {
    if (kernelSeek(file, offset, SEEK_FROM_START) != offset) return false;
    return kernelRead(file, bytes, count) == int32_t(count);
}

// Fills the extension members from a valid area's bytes.
void parseExtension(const uint8_t *area, TgaExtension *extension) {
    extension->present = 1;
    copyText(extension->authorName, area + 2, 40);
    for (size_t line = 0; line < 4; ++line) copyText(extension->comments[line], area + 43 + line * 81, 80);
    extension->month = int32_t(word16(area, 367));
    extension->day = int32_t(word16(area, 369));
    extension->year = int32_t(word16(area, 371));
    extension->hour = int32_t(word16(area, 373));
    extension->minute = int32_t(word16(area, 375));
    extension->second = int32_t(word16(area, 377));
    copyText(extension->jobName, area + 379, 40);
    extension->jobHours = int32_t(word16(area, 420));
    extension->jobMinutes = int32_t(word16(area, 422));
    extension->jobSeconds = int32_t(word16(area, 424));
    copyText(extension->softwareId, area + 426, 40);
    extension->softwareVersion = int32_t(word16(area, 467));
    extension->softwareLetter = char(area[469]);
    extension->keyColor = word32(area, 470);
    extension->aspectNumerator = int32_t(word16(area, 474));
    extension->aspectDenominator = int32_t(word16(area, 476));
    extension->gammaNumerator = int32_t(word16(area, 478));
    extension->gammaDenominator = int32_t(word16(area, 480));
    extension->colorCorrectionOffset = word32(area, 482);
    extension->postageStampOffset = word32(area, 486);
    extension->scanLineOffset = word32(area, 490);
    extension->attributesType = area[494];
}

// Looks for the footer and, through it, a valid extension area. Anything
// that does not add up leaves the extension absent with a warning bit.
void readExtension(int32_t file, TgaHeaderView *view) {
    int64_t fileSize = view->fileSize;
    if (fileSize < kHeaderBytes + kFooterBytes) return;
    uint8_t footer[kFooterBytes];
    if (!readAt(file, fileSize - kFooterBytes, footer, kFooterBytes)) return;
    if (memcmp(footer + 8, kFooterSignature, sizeof kFooterSignature) != 0) return;  // a TGA 1.0 file
    uint32_t offset = word32(footer, 0);
    if (offset == 0) return;  // a footer without an extension area

    // The area lies between the pixel data (or, for run-length files whose
    // end cannot be told, the colour map) and the footer.
    int64_t earliest = pixelDataStart(view);
    if (!view->runLength) earliest += int64_t(view->width) * view->height * view->pixelBytes;
    int64_t footerStart = fileSize - kFooterBytes;
    if (int64_t(offset) < earliest || int64_t(offset) + 2 > footerStart) {
        view->warnings |= TGAKIT_WARN_EXTENSION_BAD_OFFSET;
        return;
    }
    uint8_t area[kExtensionBytes];
    if (!readAt(file, offset, area, 2)) {
        view->warnings |= TGAKIT_WARN_EXTENSION_TRUNCATED;
        return;
    }
    if (word16(area, 0) != uint32_t(kExtensionBytes)) {
        view->warnings |= TGAKIT_WARN_EXTENSION_BAD_SIZE;
        return;
    }
    if (int64_t(offset) + kExtensionBytes > footerStart || !readAt(file, offset, area, kExtensionBytes)) {
        view->warnings |= TGAKIT_WARN_EXTENSION_TRUNCATED;
        return;
    }
    TgaExtension *extension = &view->extension;
    parseExtension(area, extension);
    if (extension->attributesType == 1 || extension->attributesType == 2 || extension->attributesType > 4)
        view->warnings |= TGAKIT_WARN_ALPHA_UNDEFINED;

    // The postage stamp's size: its first two bytes, when they are in the file.
    uint32_t stamp = extension->postageStampOffset;
    uint8_t size[2];
    if (stamp != 0 && int64_t(stamp) + 2 <= footerStart && readAt(file, stamp, size, 2)) {
        extension->stampWidth = size[0];
        extension->stampHeight = size[1];
    }
}

// A 32-bit colour map's alpha, which the module's palette object does not
// keep: entry j is palette index colorMapFirst + j, the entries past index
// 255 are never used.
void readColorMapAlpha(int32_t file, TgaHeaderView *view) {
    memset(view->colorMapAlpha, 255, sizeof view->colorMapAlpha);
    if (view->colorMapType != 1 || view->colorMapEntrySize != 32) return;
    int32_t first = view->colorMapFirst;
    int32_t fitting = first < 256 ? 256 - first : 0;
    if (fitting > view->colorMapLength) fitting = view->colorMapLength;
    uint8_t map[256 * 4] = {};
    uint32_t bytes = uint32_t(fitting) * 4;
    if (bytes > 0 && !readAt(file, kHeaderBytes + int64_t(view->idLength), map, bytes)) return;
    for (int32_t j = 0; j < fitting; ++j) view->colorMapAlpha[first + j] = map[j * 4 + 3];
    view->colorMapAlphaRead = 1;
}

}  // namespace

namespace tgakit {

int64_t pixelDataStart(const TgaHeaderView *view) {
    int64_t mapBytes =
        view->colorMapType == 1 ? int64_t(view->colorMapLength) * ((view->colorMapEntrySize + 7) / 8) : 0;
    return kHeaderBytes + view->idLength + mapBytes;
}

void parseHeaderBytes(const uint8_t *bytes, int32_t count, TgaHeaderView *view) {
    memset(view, 0, sizeof *view);
    view->fileSize = -1;
    view->bytesRead = count < 0 ? 0 : count > kHeaderBytes ? kHeaderBytes : count;
    if (view->bytesRead < kHeaderBytes) return;
    view->idLength = bytes[0];
    view->colorMapType = bytes[1];
    view->imageType = bytes[2];
    view->colorMapFirst = int32_t(word16(bytes, 3));
    view->colorMapLength = int32_t(word16(bytes, 5));
    view->colorMapEntrySize = bytes[7];
    view->xOrigin = int32_t(word16(bytes, 8));
    view->yOrigin = int32_t(word16(bytes, 10));
    view->width = int32_t(word16(bytes, 12));
    view->height = int32_t(word16(bytes, 14));
    view->pixelDepth = bytes[16];
    view->descriptor = bytes[17];

    switch (view->imageType) {
    case 1:
    case 9: view->imageClass = TGAKIT_CLASS_COLOR_MAPPED; break;
    case 2:
    case 10: view->imageClass = TGAKIT_CLASS_TRUE_COLOR; break;
    case 3:
    case 11: view->imageClass = TGAKIT_CLASS_GRAY; break;
    default: view->imageClass = TGAKIT_CLASS_NONE; break;
    }
    view->runLength = view->imageType > 8 ? 1 : 0;
    view->attributeBits = view->descriptor & 0x0f;
    view->rightToLeft = (view->descriptor & 0x10) ? 1 : 0;
    view->topToBottom = (view->descriptor & 0x20) ? 1 : 0;
    view->pixelBytes = (view->pixelDepth + 7) / 8;

    // The module's own acceptance: a colour map type of 0 or 1, a known image
    // type, and for colour-mapped types a map and 8-bit indices.
    bool accepted = view->colorMapType <= 1 && view->imageClass != TGAKIT_CLASS_NONE;
    if (view->imageClass == TGAKIT_CLASS_COLOR_MAPPED && (view->colorMapType != 1 || view->pixelDepth != 8))
        accepted = false;
    view->loadable = accepted ? 1 : 0;
    int32_t limit = TGA_MAX_WIDTH(view->pixelDepth);
    view->describable = accepted && limit > 0 && view->width <= limit ? 1 : 0;

    if (view->attributeBits > alphaBitsTheDepthHolds(view)) view->warnings |= TGAKIT_WARN_ATTRIBUTE_BITS;
}

int32_t alphaBitsTheDepthHolds(const TgaHeaderView *view) {
    switch (view->imageClass) {
    case TGAKIT_CLASS_COLOR_MAPPED: return view->colorMapEntrySize == 32 ? 8 : view->colorMapEntrySize == 16 ? 1 : 0;
    case TGAKIT_CLASS_TRUE_COLOR: return view->pixelDepth == 32 ? 8 : view->pixelDepth == 16 ? 1 : 0;
    case TGAKIT_CLASS_GRAY: return view->pixelDepth == 16 ? 8 : 0;
    default: return 0;
    }
}

}  // namespace tgakit

extern "C" TGAKIT_API int32_t tgaKitReadHeader(int32_t file, TgaHeaderView *view) {
    if (view == nullptr) return RESULT_FAIL;
    uint8_t bytes[kHeaderBytes] = {};
    int32_t count = kernelSeek(file, 0, SEEK_FROM_START) == 0 ? kernelRead(file, bytes, kHeaderBytes) : 0;
    tgakit::parseHeaderBytes(bytes, count, view);
    memcpy(view->startBytes, bytes, size_t(view->bytesRead));
    view->fileSize = kernelSeek(file, 0, SEEK_FROM_END);
    if (view->bytesRead < kHeaderBytes) return RESULT_READ_FAILED;

    if (view->idLength > 0 && kernelSeek(file, kHeaderBytes, SEEK_FROM_START) == kHeaderBytes) {
        int32_t got = kernelRead(file, view->imageId, uint32_t(view->idLength));
        view->imageIdBytes = got > 0 ? got : 0;
    }
    readColorMapAlpha(file, view);
    readExtension(file, view);
    return TGAKIT_OK;
}

extern "C" TGAKIT_API int32_t tgaKitReadHeaderOfFile(const char *fileName, TgaHeaderView *view) {
    if (view == nullptr) return RESULT_FAIL;
    if (fileName == nullptr) {
        tgakit::parseHeaderBytes(nullptr, 0, view);
        return RESULT_NO_FILE_NAME;
    }
    int32_t file = kernelOpen(fileName, OPEN_BINARY | OPEN_READ_ONLY, PERMIT_READ);
    if (file < 0) {
        tgakit::parseHeaderBytes(nullptr, 0, view);
        return RESULT_OPEN_FAILED;
    }
    int32_t result = tgaKitReadHeader(file, view);
    kernelClose(file);
    tgakit::readFileIdentity(fileName, &view->identity);
    return result;
}

extern "C" TGAKIT_API const char *tgaKitWarningText(uint32_t warning) {
    switch (warning) {
    case TGAKIT_WARN_EXTENSION_BAD_OFFSET:
        return "the footer's extension area offset lies outside the file's free space";
    case TGAKIT_WARN_EXTENSION_BAD_SIZE: return "the extension area's size field is not 495";
    case TGAKIT_WARN_EXTENSION_TRUNCATED: return "the extension area runs past the file's end";
    case TGAKIT_WARN_ALPHA_UNDEFINED: return "the extension area's attributes type leaves alpha undefined";
    case TGAKIT_WARN_ATTRIBUTE_BITS: return "the descriptor declares more attribute bits than the depth holds";
    default: return "unknown warning";
    }
}

extern "C" TGAKIT_API const char *tgaKitRefusalText(const TgaHeaderView *view) {
    // One buffer per thread: the sentence names numbers of this view.
    static thread_local char text[160];
    if (view == nullptr) return "no header view";
    if (view->bytesRead < kHeaderBytes) {
        snprintf(text, sizeof text, "not a TGA file: %d bytes, shorter than the 18-byte header", int(view->bytesRead));
        return text;
    }
    if (!view->loadable) return "not a TGA file the module accepts";
    if (view->describable) return "";
    int32_t limit = TGA_MAX_WIDTH(view->pixelDepth);
    if (limit == 0) {
        snprintf(text, sizeof text,
                 "unsupported TGA file: %d bits per pixel; the module describes 8, 16, 24 and 32 only",
                 int(view->pixelDepth));
    } else {
        snprintf(text, sizeof text, "unsupported TGA file: width %d above %d at %d bits per pixel", int(view->width),
                 int(limit), int(view->pixelDepth));
    }
    return text;
}

namespace {

void putWord16(uint8_t *bytes, int offset, uint32_t value) {
    bytes[offset] = uint8_t(value);
    bytes[offset + 1] = uint8_t(value >> 8);
}

void putWord32(uint8_t *bytes, int offset, uint32_t value) {
    putWord16(bytes, offset, value & 0xFFFF);
    putWord16(bytes, offset + 2, value >> 16);
}

// A text into its field of size bytes: at most size - 1 characters and a NUL.
void putText(uint8_t *bytes, int offset, const char *text, int size) {
    size_t length = strnlen(text, size_t(size));
    if (length > size_t(size - 1)) length = size_t(size - 1);
    memcpy(bytes + offset, text, length);
}

}  // namespace

extern "C" TGAKIT_API int32_t tgaKitWriteExtension(int32_t file, const TgaExtension *extension) {
    if (extension == nullptr) return RESULT_BAD_FORMAT;
    int64_t offset = kernelSeek(file, 0, SEEK_FROM_END);
    if (offset < 0) return RESULT_WRITE_FAILED;
    if (offset > int64_t(0xFFFFFFFF)) return RESULT_BAD_FORMAT;

    uint8_t bytes[kExtensionBytes + kFooterBytes] = {};
    uint8_t *area = bytes;
    putWord16(area, 0, kExtensionBytes);
    putText(area, 2, extension->authorName, 41);
    for (int line = 0; line < 4; ++line) putText(area, 43 + line * 81, extension->comments[line], 81);
    putWord16(area, 367, uint32_t(extension->month));
    putWord16(area, 369, uint32_t(extension->day));
    putWord16(area, 371, uint32_t(extension->year));
    putWord16(area, 373, uint32_t(extension->hour));
    putWord16(area, 375, uint32_t(extension->minute));
    putWord16(area, 377, uint32_t(extension->second));
    putText(area, 379, extension->jobName, 41);
    putWord16(area, 420, uint32_t(extension->jobHours));
    putWord16(area, 422, uint32_t(extension->jobMinutes));
    putWord16(area, 424, uint32_t(extension->jobSeconds));
    putText(area, 426, extension->softwareId, 41);
    putWord16(area, 467, uint32_t(extension->softwareVersion));
    area[469] = uint8_t(extension->softwareLetter == '\0' ? ' ' : extension->softwareLetter);
    putWord32(area, 470, extension->keyColor);
    putWord16(area, 474, uint32_t(extension->aspectNumerator));
    putWord16(area, 476, uint32_t(extension->aspectDenominator));
    putWord16(area, 478, uint32_t(extension->gammaNumerator));
    putWord16(area, 480, uint32_t(extension->gammaDenominator));
    putWord32(area, 482, extension->colorCorrectionOffset);
    putWord32(area, 486, extension->postageStampOffset);
    putWord32(area, 490, extension->scanLineOffset);
    area[494] = uint8_t(extension->attributesType);

    uint8_t *footer = bytes + kExtensionBytes;
    putWord32(footer, 0, uint32_t(offset));
    putWord32(footer, 4, 0);  // no developer directory
    memcpy(footer + 8, kFooterSignature, sizeof kFooterSignature);

    if (kernelWrite(file, bytes, sizeof bytes) != int32_t(sizeof bytes)) return RESULT_WRITE_FAILED;
    return TGAKIT_OK;
}
