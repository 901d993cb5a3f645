// SPDX-License-Identifier: MIT
// The host kit on arbitrary bytes: tgaKitReadHeader, then tgaKitLoad through
// the module's code, the file served from memory by the test kernel.
//
// Input: the file's bytes, then 13 option bytes (see Options below): the
// output format, the alpha rule, the band height, the buffer hint, a kernel
// call of the load to fail, a memory limit, a row at which the sink stops
// the load, whether the module is attached first and a result record passed,
// and a kernel call to fail in a first header read.
//
// The header view is compared with a reading of the header, the image ID and
// the extension area written here from the file format. The load's sink checks
// that rows come top first, each once, and never after it stopped the load;
// afterwards the result code must be one the kit documents, rowsDelivered the
// sink's count, and nothing left allocated or open. A successful load's
// pixels must equal a second decode done another way: the whole file through
// fltLoad at once, its stored rows put in picture order here and converted
// with a converter prepared from the same palette, which must equal the
// load's own; RGB and RGBA rows of files that are not colour-mapped are also
// converted pixel by pixel here.
#include <string.h>

#include <algorithm>

#include "fuzz_common.h"
#include "platform.h"
#include "tgafilter.h"
#include "tgahostkit.h"
#include "tgakernel.h"

using fuzzsupport::Header;

namespace {

const char kFileName[] = "mem:kit.tga";
const size_t kOptionBytes = 13;
// Pictures whose converted rows take more are checked for order only.
const uint64_t kLargestKeptPicture = 16u << 20;
const int32_t kMostBands = 64;
const uint32_t kMemoryLimits[16] = {64u << 20, 64u << 20, 64u << 20, 64u << 20, 100,   256,    1000,     1024,
                                    2048,      4096,      8192,      16384,     65536, 100000, 1u << 20, 4u << 20};

struct Options {
    int32_t format;
    int32_t alphaRule;
    bool attachFirst;
    bool nullResult;
    int32_t bandHeight;
    int32_t bufferSizeHint;
    int failNumber;    // 0: none; else the number-th allocation (or failable call) of the load fails
    bool failAnyCall;  // opens and reads too, not allocations only
    int headerFault;   // 0: none; else the number-th failable call of a first header read fails
    int stopAtRow;     // -1: never; else the sink's call (0-based) that stops the load
    int32_t stopWith;
    uint32_t memoryLimit;
};

Options readOptions(const fuzzsupport::Input &in) {
    Options o;
    // Mostly the six formats, sometimes a value that is none of them.
    static const int32_t formats[8] = {0, 1, 2, 3, 4, 5, -1, 6};
    o.format = formats[in.u8(0) % 8];
    o.alphaRule = in.u8(1) % 3;
    o.attachFirst = (in.u8(1) & 0x10) != 0;
    o.nullResult = (in.u8(1) & 0x20) != 0;
    o.bandHeight = in.s16(2);
    if (in.u8(9) & 0x02) o.bandHeight = INT32_MAX;
    if (in.u8(9) & 0x04) o.bandHeight = INT32_MIN;
    static const int32_t scales[4] = {1, 4, 64, 256};
    o.bufferSizeHint = static_cast<int32_t>(in.s16(4)) * scales[in.u8(6) % 4];
    o.failNumber = in.u16(7);
    o.failAnyCall = (in.u8(9) & 0x01) != 0;
    o.headerFault = in.u8(9) >> 3;
    o.stopAtRow = in.u8(10) == 0 ? -1 : in.u8(10) - 1;
    o.stopWith = static_cast<int8_t>(in.u8(11));
    if (o.stopWith == 1) o.stopAtRow = -1;  // 1 goes on
    o.memoryLimit = kMemoryLimits[in.u8(12) % 16];
    return o;
}

uint32_t le16(const std::vector<uint8_t> &b, size_t at) { return b[at] | uint32_t(b[at + 1]) << 8; }
uint32_t le32(const std::vector<uint8_t> &b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

bool allZero(const void *bytes, size_t size) {
    const uint8_t *p = static_cast<const uint8_t *>(bytes);
    return std::all_of(p, p + size, [](uint8_t b) { return b == 0; });
}

// A text member: the field's bytes as stored, then a terminator inside the array.
void checkText(const char *member, size_t arrayBytes, const std::vector<uint8_t> &file, size_t at) {
    size_t field = arrayBytes - 1;
    FUZZ_CHECK(member[field] == '\0');
    FUZZ_CHECK(memcmp(member, &file[at], field) == 0);
}

// Alpha bits the stored pixels (or a colour map's entries) can carry.
int alphaBitsHeld(const Header &h) {
    switch (h.imageType) {
    case 1:
    case 9: return h.colorMapEntrySize == 32 ? 8 : h.colorMapEntrySize == 16 ? 1 : 0;
    case 2:
    case 10: return h.pixelDepth == 32 ? 8 : h.pixelDepth == 16 ? 1 : 0;
    case 3:
    case 11: return h.pixelDepth == 16 ? 8 : 0;
    default: return 0;
    }
}

uint32_t widthLimit(uint8_t depth) {
    switch (depth) {
    case 8: return TGA_MAX_WIDTH_8;
    case 16: return TGA_MAX_WIDTH_16;
    case 24: return TGA_MAX_WIDTH_24;
    case 32: return TGA_MAX_WIDTH_32;
    default: return 0;
    }
}

// The extension area as the file format places it: a 26-byte footer at the
// end naming it, the area of 495 bytes between the pixel data (the colour map
// for run-length files) and the footer. Returns the warnings expected of it
// and compares the view's members.
uint32_t checkExtension(const std::vector<uint8_t> &file, const Header &h, const TgaHeaderView &view) {
    const TgaExtension &e = view.extension;
    static const char signature[] = "TRUEVISION-XFILE.";
    uint32_t warnings = 0;
    bool present = false;
    size_t at = 0;
    if (file.size() >= 18 + 26 && memcmp(&file[file.size() - 18], signature, 18) == 0) {
        uint32_t offset = le32(file, file.size() - 26);
        uint64_t footerStart = file.size() - 26;
        uint64_t earliest = 18 + uint64_t(h.idLength) +
                            (h.colorMapType == 1 ? uint64_t(h.colorMapLength) * ((h.colorMapEntrySize + 7u) / 8u) : 0);
        if (!fuzzsupport::runLength(h)) earliest += uint64_t(h.width) * h.height * fuzzsupport::pixelBytes(h);
        if (offset == 0) {
            // a footer without an area
        } else if (offset < earliest || uint64_t(offset) + 2 > footerStart) {
            warnings |= TGAKIT_WARN_EXTENSION_BAD_OFFSET;
        } else if (le16(file, offset) != 495) {
            warnings |= TGAKIT_WARN_EXTENSION_BAD_SIZE;
        } else if (uint64_t(offset) + 495 > footerStart) {
            warnings |= TGAKIT_WARN_EXTENSION_TRUNCATED;
        } else {
            present = true;
            at = offset;
            uint8_t type = file[at + 494];
            if (type == 1 || type == 2 || type > 4) warnings |= TGAKIT_WARN_ALPHA_UNDEFINED;
        }
    }
    FUZZ_CHECK(e.present == (present ? 1 : 0));
    // Texts end inside their arrays whatever the file held.
    FUZZ_CHECK(e.authorName[40] == '\0' && e.jobName[40] == '\0' && e.softwareId[40] == '\0');
    for (int line = 0; line < 4; ++line) FUZZ_CHECK(e.comments[line][80] == '\0');
    if (!present) {
        FUZZ_CHECK(allZero(&e, sizeof e));
        return warnings;
    }
    checkText(e.authorName, sizeof e.authorName, file, at + 2);
    for (int line = 0; line < 4; ++line)
        checkText(e.comments[line], sizeof e.comments[line], file, at + 43 + line * 81);
    checkText(e.jobName, sizeof e.jobName, file, at + 379);
    checkText(e.softwareId, sizeof e.softwareId, file, at + 426);
    FUZZ_CHECK(e.month == int32_t(le16(file, at + 367)) && e.day == int32_t(le16(file, at + 369)) &&
               e.year == int32_t(le16(file, at + 371)) && e.hour == int32_t(le16(file, at + 373)) &&
               e.minute == int32_t(le16(file, at + 375)) && e.second == int32_t(le16(file, at + 377)));
    FUZZ_CHECK(e.jobHours == int32_t(le16(file, at + 420)) && e.jobMinutes == int32_t(le16(file, at + 422)) &&
               e.jobSeconds == int32_t(le16(file, at + 424)));
    FUZZ_CHECK(e.softwareVersion == int32_t(le16(file, at + 467)) && e.softwareLetter == char(file[at + 469]));
    FUZZ_CHECK(e.keyColor == le32(file, at + 470));
    FUZZ_CHECK(e.aspectNumerator == int32_t(le16(file, at + 474)) &&
               e.aspectDenominator == int32_t(le16(file, at + 476)));
    FUZZ_CHECK(e.gammaNumerator == int32_t(le16(file, at + 478)) &&
               e.gammaDenominator == int32_t(le16(file, at + 480)));
    FUZZ_CHECK(e.colorCorrectionOffset == le32(file, at + 482) && e.postageStampOffset == le32(file, at + 486) &&
               e.scanLineOffset == le32(file, at + 490));
    FUZZ_CHECK(e.attributesType == file[at + 494]);
    // A date and time of saving that no calendar has, and a job time with
    // minutes or seconds past 59, are warned of; all zero is "not set".
    {
        int year = e.year, month = e.month, day = e.day;
        bool unset = year == 0 && month == 0 && day == 0 && e.hour == 0 && e.minute == 0 && e.second == 0;
        bool leap = year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
        int days = month == 2 ? (leap ? 29 : 28) : (month == 4 || month == 6 || month == 9 || month == 11) ? 30 : 31;
        bool real = month >= 1 && month <= 12 && day >= 1 && day <= days && year <= 9999 && e.hour < 24 &&
                    e.minute < 60 && e.second < 60;
        if (!unset && !real) warnings |= TGAKIT_WARN_DATE_INVALID;
        if (e.jobMinutes >= 60 || e.jobSeconds >= 60) warnings |= TGAKIT_WARN_JOB_TIME_INVALID;
    }
    // The postage stamp's size when its two bytes lie before the footer.
    uint32_t stamp = e.postageStampOffset;
    bool stampThere = stamp != 0 && uint64_t(stamp) + 2 <= file.size() - 26;
    FUZZ_CHECK(e.stampWidth == (stampThere ? file[stamp] : 0) && e.stampHeight == (stampThere ? file[stamp + 1] : 0));
    return warnings;
}

// A view read while a kernel call failed: whatever it lacks, it is one the
// documentation allows.
void checkViewUnderFault(const std::vector<uint8_t> &file, int32_t result, const TgaHeaderView &view) {
    FUZZ_CHECK(result == TGAKIT_OK || result == RESULT_READ_FAILED);
    FUZZ_CHECK(view.bytesRead >= 0 && view.bytesRead <= 18 && (result == TGAKIT_OK) == (view.bytesRead == 18));
    FUZZ_CHECK((view.warnings & ~uint32_t(0x7F)) == 0);
    const TgaExtension &e = view.extension;
    FUZZ_CHECK(e.authorName[40] == '\0' && e.jobName[40] == '\0' && e.softwareId[40] == '\0');
    for (int line = 0; line < 4; ++line) FUZZ_CHECK(e.comments[line][80] == '\0');
    FUZZ_CHECK(e.present == 0 || e.present == 1);
    if (!e.present) FUZZ_CHECK(allZero(&e, sizeof e));
    FUZZ_CHECK(tgaKitRefusalText(&view) != nullptr);
    if (result != TGAKIT_OK) return;
    Header h = fuzzsupport::readHeader(file.data());
    FUZZ_CHECK(view.width == h.width && view.height == h.height && view.imageType == h.imageType &&
               view.descriptor == h.descriptor);
    FUZZ_CHECK(view.imageIdBytes >= 0 && view.imageIdBytes <= h.idLength);
    FUZZ_CHECK(memcmp(view.imageId, &file[18], size_t(view.imageIdBytes)) == 0);
}

// The view of tgaKitReadHeader against the file's bytes.
void checkView(const std::vector<uint8_t> &file, int32_t result, const TgaHeaderView &view) {
    FUZZ_CHECK(view.fileSize == int64_t(file.size()));
    FUZZ_CHECK((view.warnings & ~uint32_t(0x7F)) == 0);  // only the documented bits
    const char *refusal = tgaKitRefusalText(&view);
    FUZZ_CHECK(refusal != nullptr && strlen(refusal) < 160);
    if (file.size() < 18) {
        FUZZ_CHECK(result == RESULT_READ_FAILED && view.bytesRead == int32_t(file.size()));
        FUZZ_CHECK(view.loadable == 0 && view.describable == 0 && view.warnings == 0 && view.extension.present == 0);
        FUZZ_CHECK(refusal[0] != '\0');
        return;
    }
    FUZZ_CHECK(result == TGAKIT_OK && view.bytesRead == 18);
    Header h = fuzzsupport::readHeader(file.data());
    FUZZ_CHECK(view.idLength == h.idLength && view.colorMapType == h.colorMapType && view.imageType == h.imageType);
    FUZZ_CHECK(view.colorMapFirst == h.colorMapFirst && view.colorMapLength == h.colorMapLength &&
               view.colorMapEntrySize == h.colorMapEntrySize);
    FUZZ_CHECK(view.xOrigin == int32_t(le16(file, 8)) && view.yOrigin == int32_t(le16(file, 10)));
    FUZZ_CHECK(view.width == h.width && view.height == h.height && view.pixelDepth == h.pixelDepth &&
               view.descriptor == h.descriptor);
    int32_t imageClass = 0;
    switch (h.imageType) {
    case 1:
    case 9: imageClass = TGAKIT_CLASS_COLOR_MAPPED; break;
    case 2:
    case 10: imageClass = TGAKIT_CLASS_TRUE_COLOR; break;
    case 3:
    case 11: imageClass = TGAKIT_CLASS_GRAY; break;
    default: break;
    }
    FUZZ_CHECK(view.imageClass == imageClass);
    FUZZ_CHECK(view.runLength == (fuzzsupport::runLength(h) ? 1 : 0));
    FUZZ_CHECK(view.attributeBits == (h.descriptor & 0x0F) && view.rightToLeft == ((h.descriptor >> 4) & 1) &&
               view.topToBottom == ((h.descriptor >> 5) & 1));
    FUZZ_CHECK(view.pixelBytes == int32_t(fuzzsupport::pixelBytes(h)));
    bool accepted = fuzzsupport::acceptedHeader(h);
    FUZZ_CHECK(view.loadable == (accepted ? 1 : 0));
    uint32_t limit = widthLimit(h.pixelDepth);
    bool describable = accepted && limit > 0 && h.width <= limit;
    FUZZ_CHECK(view.describable == (describable ? 1 : 0));
    FUZZ_CHECK((refusal[0] == '\0') == describable);

    size_t idBytes = std::min<size_t>(h.idLength, file.size() - 18);
    FUZZ_CHECK(view.imageIdBytes == int32_t(idBytes));
    FUZZ_CHECK(memcmp(view.imageId, &file[18], idBytes) == 0);
    FUZZ_CHECK(allZero(view.imageId + idBytes, sizeof view.imageId - idBytes));

    uint32_t warnings = checkExtension(file, h, view);
    if ((h.descriptor & 0x0F) > alphaBitsHeld(h)) warnings |= TGAKIT_WARN_ATTRIBUTE_BITS;
    FUZZ_CHECK(view.warnings == warnings);
    for (uint32_t bit = 1; bit <= 0x40; bit <<= 1)
        if (view.warnings & bit) FUZZ_CHECK(strcmp(tgaKitWarningText(bit), "unknown warning") != 0);

    // The format's answers: where the pixels start, how few bytes they can
    // take (a packet of a count byte and a pixel per 128 pixels when
    // run-length), whether the file has them, the depth a load asks for.
    uint64_t dataOffset = 18 + uint64_t(h.idLength) +
                          (h.colorMapType == 1 ? uint64_t(h.colorMapLength) * ((h.colorMapEntrySize + 7u) / 8u) : 0);
    uint64_t pixels = uint64_t(h.width) * h.height, pixelBytes = fuzzsupport::pixelBytes(h);
    uint64_t fewest = fuzzsupport::runLength(h) ? (pixels + 127) / 128 * (1 + pixelBytes) : pixels * pixelBytes;
    FUZZ_CHECK(view.pixelDataOffset == int64_t(dataOffset) && view.fewestDataBytes == int64_t(fewest));
    bool holds = !accepted || uint64_t(file.size()) >= dataOffset + fewest;
    FUZZ_CHECK(view.holdsPixels == (holds ? 1 : 0));
    FUZZ_CHECK(view.hostDepth == (h.pixelDepth <= 8 ? 8 : h.pixelDepth <= 16 ? 16 : h.pixelDepth <= 24 ? 24 : 32));

    // The alpha rule: opaque is none; premultiplied only from the area.
    for (int32_t rule : {TGAKIT_ALPHA_AUTO, TGAKIT_ALPHA_KEEP, TGAKIT_ALPHA_OPAQUE}) {
        int32_t kind = tgaKitDeclaredAlpha(&view, rule);
        FUZZ_CHECK(kind >= TGAKIT_ALPHA_NONE && kind <= TGAKIT_ALPHA_PREMULTIPLIED);
        if (rule == TGAKIT_ALPHA_OPAQUE) FUZZ_CHECK(kind == TGAKIT_ALPHA_NONE);
        if (kind == TGAKIT_ALPHA_PREMULTIPLIED)
            FUZZ_CHECK(view.extension.present && view.extension.attributesType == 4);
    }
}

// Bands of bandHeight rows: contiguous from the top, covering the height,
// and each band's delivered rows a permutation of its picture rows.
void checkBands(const TgaHeaderView &view, int32_t bandHeight) {
    int32_t count = tgaKitBandCount(&view, bandHeight);
    if (bandHeight < 1 || view.height <= 0) {
        FUZZ_CHECK(count == 0);
        return;
    }
    FUZZ_CHECK(count == int32_t((int64_t(view.height) + bandHeight - 1) / bandHeight));
    if (count > 4096) return;
    int32_t next = 0;
    for (int32_t index = 0; index < count; ++index) {
        TgaBand band = tgaKitBand(&view, bandHeight, index);
        FUZZ_CHECK(band.firstRow == next && band.rowCount >= 1 && band.rowCount <= bandHeight);
        int32_t first = tgaKitPictureRow(&view, &band, 0), last = tgaKitPictureRow(&view, &band, band.rowCount - 1);
        FUZZ_CHECK(std::min(first, last) == band.firstRow &&
                   std::max(first, last) == band.firstRow + band.rowCount - 1);
        next += band.rowCount;
    }
    FUZZ_CHECK(next == view.height);
    TgaBand outside = tgaKitBand(&view, bandHeight, count);
    FUZZ_CHECK(outside.firstRow == 0 && outside.rowCount == 0);
}

// What the sink sees of a load.
struct Sink {
    const Options *options;
    const TgaKitLoadResult *result;  // null when the load was given none
    const TgaHeaderView *view;       // the clean view, when no kernel call fails
    int32_t calls = 0;
    int32_t accepted = 0;  // calls answered 1
    bool stopped = false;
    bool keep = true;  // the rows fit in kLargestKeptPicture
    size_t rowBytes = 0;
    std::vector<uint8_t> picture;
};

int32_t sinkRow(void *context, const TgaRowConverter *converter, int32_t pictureRow, const uint8_t *pixels) {
    Sink &sink = *static_cast<Sink *>(context);
    FUZZ_CHECK(!sink.stopped);  // no row after the sink stopped the load
    FUZZ_CHECK(converter != nullptr && pixels != nullptr);
    FUZZ_CHECK(converter->format >= TGAKIT_FORMAT_GRAY && converter->format <= TGAKIT_FORMAT_INDEX);
    FUZZ_CHECK(pictureRow == sink.calls);  // top first, each row once
    if (sink.result != nullptr) {
        // The result is filled before the first row; its converter is the rows'.
        const TgaKitLoadResult &result = *sink.result;
        FUZZ_CHECK(result.view.bytesRead == 18 && result.view.loadable);
        FUZZ_CHECK(pictureRow >= 0 && pictureRow < result.view.height);
        FUZZ_CHECK(result.rowsDelivered == sink.accepted);
        FUZZ_CHECK(converter->width == result.view.width && converter->format == result.converter.format &&
                   converter->alphaKind == result.converter.alphaKind);
        if (sink.view != nullptr) FUZZ_CHECK(memcmp(&result.view, sink.view, sizeof *sink.view) == 0);
    }
    if (sink.calls == 0) {
        sink.rowBytes = size_t(converter->width) * size_t(tgaKitFormatBytes(converter->format));
        int32_t height = sink.result != nullptr ? sink.result->view.height : 65535;
        sink.keep = uint64_t(sink.rowBytes) * uint64_t(height) <= kLargestKeptPicture;
    }
    FUZZ_CHECK(size_t(converter->width) * size_t(tgaKitFormatBytes(converter->format)) == sink.rowBytes);
    if (sink.keep) {
        sink.picture.insert(sink.picture.end(), pixels, pixels + sink.rowBytes);
    } else {
        uint32_t sum = 0;  // every byte of the row is read, for the sanitizers
        for (size_t i = 0; i < sink.rowBytes; ++i) sum += pixels[i];
        if (sum == 0xFFFFFFFFu) abort();
    }
    // Loads in many bands make many kernel calls; the log is not needed.
    if ((sink.calls & 255) == 255) testkernel::clearLog();
    if (sink.calls++ == sink.options->stopAtRow) {
        sink.stopped = true;
        return sink.options->stopWith;
    }
    ++sink.accepted;
    return 1;
}

// The stored rows of a whole-file fltLoad, in the order they come.
struct StoredRows {
    size_t rowBytes;
    int32_t count = 0;
    std::vector<uint8_t> bytes;
};

int32_t TGA_CALL keepStoredRow(TgaHostWord context, BitmapDesc *, uint8_t *lineBuffer, int32_t, int32_t rowIndex,
                               int32_t rowsInBuffer, TgaHostWord) {
    StoredRows &stored = *reinterpret_cast<StoredRows *>(context);
    FUZZ_CHECK(rowIndex == stored.count && rowsInBuffer == 1);
    stored.bytes.insert(stored.bytes.end(), lineBuffer, lineBuffer + stored.rowBytes);
    ++stored.count;
    return 1;
}

// One stored pixel of a file that is not colour-mapped as RGBA, from the file
// format: blue, green, red (and alpha) bytes; 5-5-5 widened v x 255 / 31 with
// bit 15 as opaque or clear; gray (and alpha); 8-bit true colour as gray.
// Premultiplied colour is written straight, clear pixels as 0, 0, 0, 0.
void modelPixel(const TgaHeaderView &view, int32_t alphaKind, const uint8_t *in, uint8_t *rgba) {
    bool alpha = alphaKind != TGAKIT_ALPHA_NONE;
    rgba[3] = 255;
    if (view.pixelDepth == 8) {
        rgba[0] = rgba[1] = rgba[2] = in[0];
    } else if (view.imageClass == TGAKIT_CLASS_GRAY) {
        rgba[0] = rgba[1] = rgba[2] = in[0];
        if (alpha) rgba[3] = in[1];
    } else if (view.pixelDepth <= 16) {
        uint32_t v = in[0] | uint32_t(in[1]) << 8;
        rgba[0] = uint8_t(((v >> 10) & 31) * 255 / 31);
        rgba[1] = uint8_t(((v >> 5) & 31) * 255 / 31);
        rgba[2] = uint8_t((v & 31) * 255 / 31);
        if (alpha) rgba[3] = (v & 0x8000) ? 255 : 0;
    } else {
        rgba[0] = in[2], rgba[1] = in[1], rgba[2] = in[0];
        if (alpha && view.pixelDepth == 32) rgba[3] = in[3];
    }
    if (alphaKind == TGAKIT_ALPHA_PREMULTIPLIED) {
        for (int c = 0; c < 3; ++c)
            rgba[c] = rgba[3] == 0 ? 0 : uint8_t(std::min<uint32_t>(255, (rgba[c] * 255u + rgba[3] / 2u) / rgba[3]));
    }
}

// The second decode of a successful load: the whole file through fltLoad,
// rows placed by the origin here, converted by a converter prepared from the
// palette fltLoad made. Its converter must equal the load's, its rows the
// sink's; and under the auto rule the load's alpha finding must match the
// rows' straight alpha.
void checkAgainstWholeDecode(const Options &o, const TgaKitLoadResult &result, const Sink &sink) {
    testkernel::clearFaults();
    const TgaHeaderView &view = result.view;
    BitmapDesc bitmap = {};
    bitmap.width = view.width;
    bitmap.bitsPerPixel = view.hostDepth;
    StoredRows stored;
    stored.rowBytes = size_t(view.width) * size_t(view.pixelBytes);
    LoadRequest request = {kFileName, &bitmap, keepStoredRow, 0,
                           65536,     0,       view.height,   reinterpret_cast<TgaHostWord>(&stored)};
    FUZZ_CHECK(fltLoad(&request) == RESULT_OK);
    FUZZ_CHECK(stored.count == view.height);

    const uint8_t *entries = bitmap.palette != nullptr ? kernelPaletteEntries(bitmap.palette) : nullptr;
    int32_t colors = bitmap.palette != nullptr ? kernelPaletteColors(bitmap.palette) : 0;
    int32_t file = kernelOpen(kFileName, OPEN_BINARY | OPEN_READ_ONLY, PERMIT_READ);
    FUZZ_CHECK(file >= 0);
    TgaRowConverter converter, straight;
    FUZZ_CHECK(tgaKitPrepareConverter(&converter, &view, result.converter.format, result.converter.alphaKind, entries,
                                      colors, file) == TGAKIT_OK);
    FUZZ_CHECK(memcmp(&converter, &result.converter, sizeof converter) == 0);
    bool scanned =
        o.alphaRule == TGAKIT_ALPHA_AUTO && tgaKitDeclaredAlpha(&view, TGAKIT_ALPHA_AUTO) != TGAKIT_ALPHA_NONE;
    if (scanned)
        FUZZ_CHECK(tgaKitPrepareConverter(&straight, &view, TGAKIT_FORMAT_RGBA, TGAKIT_ALPHA_STRAIGHT, entries, colors,
                                          file) == TGAKIT_OK);
    kernelClose(file);
    if (bitmap.palette != nullptr) kernelDestroyPalette(bitmap.palette);

    std::vector<uint8_t> out(sink.rowBytes), rgba(size_t(view.width) * 4);
    bool alphaSeen = false;
    // RGB and RGBA rows of files that are not colour-mapped: also pixel by
    // pixel from the file format, the columns reversed for right-to-left files.
    bool indexed = view.imageClass == TGAKIT_CLASS_COLOR_MAPPED ||
                   (view.colorMapType == 1 && view.colorMapLength > 0 && view.pixelDepth <= 8);
    int32_t format = result.converter.format;
    bool modelled = !indexed && (format == TGAKIT_FORMAT_RGB || format == TGAKIT_FORMAT_RGBA);
    for (int32_t row = 0; row < view.height; ++row) {
        int32_t storedIndex = view.topToBottom ? row : view.height - 1 - row;
        const uint8_t *storedRow = stored.bytes.data() + size_t(storedIndex) * stored.rowBytes;
        tgaKitConvertRow(&converter, storedRow, out.data());
        FUZZ_CHECK(sink.rowBytes == 0 ||
                   memcmp(out.data(), &sink.picture[size_t(row) * sink.rowBytes], sink.rowBytes) == 0);
        for (int32_t x = 0; modelled && x < view.width; ++x) {
            int32_t column = view.rightToLeft ? view.width - 1 - x : x;
            uint8_t pixel[4];
            modelPixel(view, result.converter.alphaKind, storedRow + size_t(column) * size_t(view.pixelBytes), pixel);
            const uint8_t *got =
                &sink.picture[size_t(row) * sink.rowBytes + size_t(x) * (format == TGAKIT_FORMAT_RGBA ? 4 : 3)];
            FUZZ_CHECK(memcmp(got, pixel, format == TGAKIT_FORMAT_RGBA ? 4 : 3) == 0);
        }
        if (scanned && !alphaSeen) {
            tgaKitConvertRow(&straight, storedRow, rgba.data());
            for (int32_t x = 0; x < view.width && !alphaSeen; ++x) alphaSeen = rgba[size_t(x) * 4 + 3] != 0;
        }
    }
    FUZZ_CHECK(result.alphaAllZero == (scanned && !alphaSeen ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Input input = fuzzsupport::splitInput(data, size, kOptionBytes);
    Options options = readOptions(input);
    fuzzsupport::beginRun();
    if (options.attachFirst) FUZZ_CHECK(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr) == 1);
    testkernel::addFile(kFileName, input.body);

    // The header view, on a handle of the host's.
    int32_t handle = kernelOpen(kFileName, OPEN_BINARY | OPEN_READ_ONLY, PERMIT_READ);
    FUZZ_CHECK(handle >= 0);
    TgaHeaderView view;
    if (options.headerFault > 0) {
        testkernel::failCall(testkernel::failableCalls() + options.headerFault);
        memset(&view, 0xA5, sizeof view);
        checkViewUnderFault(input.body, tgaKitReadHeader(handle, &view), view);
        testkernel::clearFaults();
    }
    memset(&view, 0xA5, sizeof view);
    int32_t readResult = tgaKitReadHeader(handle, &view);
    FUZZ_CHECK(kernelClose(handle) == 0);
    checkView(input.body, readResult, view);
    checkBands(view, options.bandHeight);
    FUZZ_CHECK(testkernel::openHandles() == 0);

    // The load, with the module's code as the module.
    TgaModule module = {};
    module.info = fltInfo;
    module.load = fltLoad;
    module.save = fltSave;
    // At most kMostBands bands: each band is a module load with its own read
    // buffer of up to the hint, so a tall file in bands of one row under a
    // large hint would spend the fuzzer's time filling buffers.
    int32_t bandHeight = options.bandHeight;
    if (bandHeight >= 1 && view.height / bandHeight > kMostBands)
        bandHeight = (view.height + kMostBands - 1) / kMostBands;
    TgaKitLoadOptions loadOptions = {options.format, options.alphaRule, bandHeight, options.bufferSizeHint};
    testkernel::failAllocsAbove(options.memoryLimit);
    bool failing = options.failNumber > 0;
    if (failing && options.failAnyCall)
        testkernel::failCall(testkernel::failableCalls() + options.failNumber);
    else if (failing)
        testkernel::failAlloc(options.failNumber);
    bool faults = failing || options.memoryLimit < kMemoryLimits[0];

    TgaKitLoadResult result;
    memset(&result, 0xA5, sizeof result);
    Sink sink;
    sink.options = &options;
    sink.result = options.nullResult ? nullptr : &result;
    sink.view = faults ? nullptr : &view;
    int32_t answer =
        tgaKitLoad(&module, kFileName, &loadOptions, sinkRow, &sink, options.nullResult ? nullptr : &result);
    FUZZ_CHECK(testkernel::openHandles() == 0);

    // Only the documented results: the kit's, the module's, or the sink's own.
    if (sink.stopped) {
        FUZZ_CHECK(answer == options.stopWith);
    } else {
        FUZZ_CHECK(answer == TGAKIT_OK || answer == RESULT_FAIL || answer == RESULT_NO_MEMORY ||
                   answer == RESULT_READ_FAILED || answer == RESULT_BAD_FORMAT || answer == RESULT_OPEN_FAILED);
    }
    if (!faults) {
        if (view.bytesRead < 18)
            FUZZ_CHECK(answer == RESULT_READ_FAILED && sink.calls == 0);
        else if (!view.loadable)
            FUZZ_CHECK(answer == RESULT_BAD_FORMAT && sink.calls == 0);
        // A format the file cannot have is refused whatever the rest of the file holds.
        bool indexed = view.imageClass == TGAKIT_CLASS_COLOR_MAPPED ||
                       (view.colorMapType == 1 && view.colorMapLength > 0 && view.pixelDepth <= 8);
        bool formatKnown = options.format >= TGAKIT_FORMAT_NATURAL && options.format <= TGAKIT_FORMAT_INDEX;
        if (view.loadable && (!formatKnown || (options.format == TGAKIT_FORMAT_INDEX && !indexed)))
            FUZZ_CHECK(answer == RESULT_BAD_FORMAT && sink.calls == 0);
    }
    if (answer == TGAKIT_OK) FUZZ_CHECK(!sink.stopped);

    if (!options.nullResult) {
        FUZZ_CHECK(result.rowsDelivered == sink.accepted);
        if (!faults && view.bytesRead == 18) FUZZ_CHECK(memcmp(&result.view, &view, sizeof view) == 0);
        if (answer == TGAKIT_OK) {
            const TgaHeaderView &seen = result.view;
            FUZZ_CHECK(result.rowsDelivered == seen.height && sink.calls == seen.height);
            // The alpha and format the rows have, as the rule and the option say.
            int32_t declared = tgaKitDeclaredAlpha(&seen, options.alphaRule);
            FUZZ_CHECK(result.alphaAllZero == 0 ||
                       (options.alphaRule == TGAKIT_ALPHA_AUTO && declared != TGAKIT_ALPHA_NONE));
            FUZZ_CHECK(result.converter.alphaKind == (result.alphaAllZero ? TGAKIT_ALPHA_NONE : declared));
            int32_t format = options.format == TGAKIT_FORMAT_NATURAL
                                 ? tgaKitNaturalFormat(&seen, result.converter.alphaKind)
                                 : options.format;
            FUZZ_CHECK(result.converter.format == format);
            if (sink.keep) checkAgainstWholeDecode(options, result, sink);
        }
    } else if (answer == TGAKIT_OK && view.bytesRead == 18) {
        FUZZ_CHECK(sink.calls == view.height || faults);
    }

    fuzzsupport::endRun();
    return 0;
}
