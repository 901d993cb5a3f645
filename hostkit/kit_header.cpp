// SPDX-License-Identifier: MIT
// The header view: the 18-byte header, the image ID and the TGA 2.0
// extension area with its footer, read through the kernel library.
#include <stdio.h>
#include <string.h>

#include "kit_internal.h"
#include "tga_format.h"
#include "tgakernel.h"

namespace {

// Turns the start and end of a TGA file into a TgaHeaderView, and a TgaExtension back into the
// bytes that close a file. Reading by name opens the file and hands it to tgaKitReadHeader, which
// parses the header, notes the file size, then fetches the image ID, the colour map's alpha and
// the extension area. The order matters: parsing clears the whole view, and the later steps rely
// on the offsets and sizes it stored. A missing header is reported by a result code, while
// doubtful values in a readable file only set warning bits in the view.
const int kHeaderBytes = TGA_HEADER_BYTES;
const int kFooterBytes = TGA_FOOTER_BYTES;
const int kExtensionBytes = TGA_EXTENSION_BYTES;
const char kFooterSignature[] = TGA_FOOTER_SIGNATURE_TEXT;  // with its NUL: 18 bytes

uint32_t word16(const uint8_t *bytes, int offset) { return tgaGet16(bytes, offset); }

uint32_t word32(const uint8_t *bytes, int offset) { return tgaGet32(bytes, offset); }

// The format's header record of a view's fields.
TgaHeader formatHeader(const TgaHeaderView *view) {
    // A view filled by parseHeaderBytes took its values from these same 8- and 16-bit fields, so
    // the narrowing casts give them back unchanged.
    TgaHeader header;
    header.idLength = uint8_t(view->idLength);
    header.colorMapType = uint8_t(view->colorMapType);
    header.imageType = uint8_t(view->imageType);
    header.colorMapFirst = uint16_t(view->colorMapFirst);
    header.colorMapLength = uint16_t(view->colorMapLength);
    header.colorMapEntrySize = uint8_t(view->colorMapEntrySize);
    header.xOrigin = uint16_t(view->xOrigin);
    header.yOrigin = uint16_t(view->yOrigin);
    header.width = uint16_t(view->width);
    header.height = uint16_t(view->height);
    header.pixelDepth = uint8_t(view->pixelDepth);
    header.descriptor = uint8_t(view->descriptor);
    return header;
}

// Copies a fixed text field (size bytes, NUL-padded or not) as a C string.
void copyText(char *to, const uint8_t *from, int size) {
    // The destination needs size + 1 bytes. parseExtension passes a field's length less one, so a
    // field of n bytes yields at most n - 1 characters and its last byte is never copied.
    memcpy(to, from, size_t(size));
    to[size] = '\0';
}

// Reads count bytes at offset; false unless all of them came.
bool readAt(int32_t file, int64_t offset, uint8_t *bytes, uint32_t count) {
    // Landing anywhere but at offset counts as failure. A short read may already have overwritten
    // part of bytes, so the buffer is meaningful only after true.
    if (kernelSeek(file, offset, SEEK_FROM_START) != offset) return false;
    return kernelRead(file, bytes, count) == int32_t(count);
}

// Fills the extension members from a valid area's bytes.
void parseExtension(const uint8_t *area, TgaExtension *extension) {
    // The area must hold all kExtensionBytes, since fields are picked from fixed places in it.
    // readExtension has checked the size field before it calls this.
    extension->present = 1;
    copyText(extension->authorName, area + TGA_EXT_AUTHOR_NAME, TGA_EXT_AUTHOR_NAME_BYTES - 1);
    for (int line = 0; line < TGA_EXT_COMMENT_LINES; ++line)
        copyText(extension->comments[line], area + TGA_EXT_COMMENTS + ptrdiff_t(line) * TGA_EXT_COMMENT_LINE_BYTES,
                 TGA_EXT_COMMENT_LINE_BYTES - 1);
    extension->month = int32_t(word16(area, TGA_EXT_MONTH));
    extension->day = int32_t(word16(area, TGA_EXT_DAY));
    extension->year = int32_t(word16(area, TGA_EXT_YEAR));
    extension->hour = int32_t(word16(area, TGA_EXT_HOUR));
    extension->minute = int32_t(word16(area, TGA_EXT_MINUTE));
    extension->second = int32_t(word16(area, TGA_EXT_SECOND));
    copyText(extension->jobName, area + TGA_EXT_JOB_NAME, TGA_EXT_JOB_NAME_BYTES - 1);
    extension->jobHours = int32_t(word16(area, TGA_EXT_JOB_HOURS));
    extension->jobMinutes = int32_t(word16(area, TGA_EXT_JOB_MINUTES));
    extension->jobSeconds = int32_t(word16(area, TGA_EXT_JOB_SECONDS));
    copyText(extension->softwareId, area + TGA_EXT_SOFTWARE_ID, TGA_EXT_SOFTWARE_ID_BYTES - 1);
    extension->softwareVersion = int32_t(word16(area, TGA_EXT_SOFTWARE_VERSION));
    extension->softwareLetter = char(area[TGA_EXT_SOFTWARE_LETTER]);
    extension->keyColor = word32(area, TGA_EXT_KEY_COLOR);
    extension->aspectNumerator = int32_t(word16(area, TGA_EXT_ASPECT_NUMERATOR));
    extension->aspectDenominator = int32_t(word16(area, TGA_EXT_ASPECT_DENOMINATOR));
    extension->gammaNumerator = int32_t(word16(area, TGA_EXT_GAMMA_NUMERATOR));
    extension->gammaDenominator = int32_t(word16(area, TGA_EXT_GAMMA_DENOMINATOR));
    // The three offsets are kept as the file states them; readExtension tests the postage stamp's
    // against the footer before it follows it.
    extension->colorCorrectionOffset = word32(area, TGA_EXT_COLOR_CORRECTION_OFFSET);
    extension->postageStampOffset = word32(area, TGA_EXT_POSTAGE_STAMP_OFFSET);
    extension->scanLineOffset = word32(area, TGA_EXT_SCAN_LINE_OFFSET);
    extension->attributesType = area[TGA_EXT_ATTRIBUTES_TYPE];
}

// Whether the saving date and time is a real one, or all zero ("not set").
bool realDateTime(const TgaExtension *e) {
    // The unset date has to be accepted first, because its month 0 would fail the range test
    // below.
    if (e->year == 0 && e->month == 0 && e->day == 0 && e->hour == 0 && e->minute == 0 && e->second == 0) return true;
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes kDays, which has entries for 1 to 12 only.
    if (e->month < 1 || e->month > 12 || e->day < 1 || e->year > 9999) return false;
    bool leap = (e->year % 4 == 0 && e->year % 100 != 0) || e->year % 400 == 0;
    // The table gives February 29 days, and this lowers it in common years: 1900 divides by 100
    // but not by 400, so it gets 28, while 2000 gets 29.
    int days = e->month == 2 && !leap ? 28 : kDays[e->month - 1];
    return e->day <= days && e->hour <= 23 && e->minute <= 59 && e->second <= 59;
}

// Looks for the footer and, through it, a valid extension area. Anything
// that does not add up leaves the extension absent with a warning bit.
void readExtension(int32_t file, TgaHeaderView *view) {
    int64_t fileSize = view->fileSize;
    // With an 18-byte header and a 26-byte footer, anything under 44 bytes cannot hold both. An
    // unknown size of -1 leaves here too.
    if (fileSize < kHeaderBytes + kFooterBytes) return;
    uint8_t footer[kFooterBytes];
    if (!readAt(file, fileSize - kFooterBytes, footer, kFooterBytes)) return;
    // The size of the array counts its NUL, so the file's closing zero byte must match as well.
    if (memcmp(footer + TGA_FOOTER_SIGNATURE, kFooterSignature, sizeof kFooterSignature) != 0)
        return;  // a TGA 1.0 file
    uint32_t offset = word32(footer, TGA_FOOTER_EXTENSION_OFFSET);
    if (offset == 0) return;  // a footer without an extension area

    // The area lies between the pixel data (or, for run-length files whose
    // end cannot be told, the colour map) and the footer.
    int64_t earliest = view->pixelDataOffset;
    // The cast makes the whole product 64-bit: 65535 by 65535 pixels of 4 bytes is 17179344900,
    // far past 32 bits. For 100 by 50 pixels of 3 bytes stored from offset 18, the earliest place
    // is 15018.
    if (!view->runLength) earliest += int64_t(view->width) * view->height * view->pixelBytes;
    int64_t footerStart = fileSize - kFooterBytes;
    // Only the two bytes of the size field must fit here. In a 1000-byte file the footer starts at
    // 974, so offset 973 is a bad offset, while 972 passes and can still be found truncated below.
    if (int64_t(offset) < earliest || int64_t(offset) + 2 > footerStart) {
        view->warnings |= TGAKIT_WARN_EXTENSION_BAD_OFFSET;
        return;
    }
    uint8_t area[kExtensionBytes];
    if (!readAt(file, offset, area, 2)) {
        view->warnings |= TGAKIT_WARN_EXTENSION_TRUNCATED;
        return;
    }
    if (word16(area, TGA_EXT_SIZE) != uint32_t(kExtensionBytes)) {
        view->warnings |= TGAKIT_WARN_EXTENSION_BAD_SIZE;
        return;
    }
    // The range is tested before the read, so an area reaching into the footer is refused without
    // being fetched. The read starts again at offset and replaces the two bytes already there.
    if (int64_t(offset) + kExtensionBytes > footerStart || !readAt(file, offset, area, kExtensionBytes)) {
        view->warnings |= TGAKIT_WARN_EXTENSION_TRUNCATED;
        return;
    }
    TgaExtension *extension = &view->extension;
    parseExtension(area, extension);
    // From here on the extension stays present: these checks flag single values and leave what was
    // parsed as it is. Types above the premultiplied one have no defined meaning for alpha, so
    // they count as undefined too.
    if (extension->attributesType == TGA_ATTRIBUTES_UNDEFINED_IGNORE ||
        extension->attributesType == TGA_ATTRIBUTES_UNDEFINED_KEEP ||
        extension->attributesType > TGA_ATTRIBUTES_PREMULTIPLIED)
        view->warnings |= TGAKIT_WARN_ALPHA_UNDEFINED;
    if (!realDateTime(extension)) view->warnings |= TGAKIT_WARN_DATE_INVALID;
    // Hours are left untested because a job's time is a duration and may exceed 23 hours.
    if (extension->jobMinutes > 59 || extension->jobSeconds > 59) view->warnings |= TGAKIT_WARN_JOB_TIME_INVALID;

    // The postage stamp's size: its first two bytes, when they are in the file.
    uint32_t stamp = extension->postageStampOffset;
    uint8_t size[2];
    // Offset 0 means no stamp. The sum is made in 64 bits, since 0xFFFFFFFF + 2 would wrap to 1 in
    // 32 and pass. When any test fails, both sizes keep the zeros parseHeaderBytes gave them.
    if (stamp != 0 && int64_t(stamp) + 2 <= footerStart && readAt(file, stamp, size, 2)) {
        extension->stampWidth = size[0];
        extension->stampHeight = size[1];
    }
}

// A 32-bit colour map's alpha, which the module's palette object does not
// keep: entry j is palette index colorMapFirst + j, the entries past index
// 255 are never used.
void readColorMapAlpha(int32_t file, TgaHeaderView *view) {
    // Every entry starts opaque, so the early returns leave a usable table, with colorMapAlphaRead
    // still 0 to tell that nothing came from the file.
    memset(view->colorMapAlpha, 255, sizeof view->colorMapAlpha);
    if (view->colorMapType != 1 || view->colorMapEntrySize != 32) return;
    int32_t first = view->colorMapFirst;
    // Counts the entries that land on indices 0 to 255. With first 250 and a length of 10, 6 fit
    // and fill 250 to 255; with first 256 or more, none do.
    int32_t fitting = first < 256 ? 256 - first : 0;
    if (fitting > view->colorMapLength) fitting = view->colorMapLength;
    uint8_t map[256 * 4] = {};
    uint32_t bytes = uint32_t(fitting) * 4;
    // The map follows the header and the image ID. With no fitting entry the read is skipped, and
    // the table still counts as read.
    if (bytes > 0 && !readAt(file, kHeaderBytes + int64_t(view->idLength), map, bytes)) return;
    // Entries are stored blue, green, red, alpha, so the fourth byte is the one wanted.
    for (int32_t j = 0; j < fitting; ++j) view->colorMapAlpha[first + j] = map[j * 4 + 3];
    view->colorMapAlphaRead = 1;
}

}  // namespace

namespace tgakit {

// Clears the whole view, so it must run before anything else is stored there. bytes is not touched
// when count is below the header's size, which lets callers pass null with a count of 0.
void parseHeaderBytes(const uint8_t *bytes, int32_t count, TgaHeaderView *view) {
    memset(view, 0, sizeof *view);
    view->fileSize = -1;
    // Clamped to 0 to 18: a failed read's -1 becomes 0, and a 40-byte buffer counts as 18.
    // tgaKitReadHeader uses this as a copy length.
    view->bytesRead = count < 0 ? 0 : count > kHeaderBytes ? kHeaderBytes : count;
    // Assumed until noteFileSize has a known size to judge by.
    view->holdsPixels = 1;
    // Without a header a load still asks a depth the module takes, so that
    // the module names what is wrong with the file.
    view->hostDepth = tgaHostDepth(0);
    if (view->bytesRead < kHeaderBytes) return;
    TgaHeader header;
    tgaParseHeader(bytes, &header);
    view->idLength = header.idLength;
    view->colorMapType = header.colorMapType;
    view->imageType = header.imageType;
    view->colorMapFirst = header.colorMapFirst;
    view->colorMapLength = header.colorMapLength;
    view->colorMapEntrySize = header.colorMapEntrySize;
    view->xOrigin = header.xOrigin;
    view->yOrigin = header.yOrigin;
    view->width = header.width;
    view->height = header.height;
    view->pixelDepth = header.pixelDepth;
    view->descriptor = header.descriptor;

    // The kit's classes are the format's kinds.
    view->imageClass = tgaImageKind(header.imageType);
    view->runLength = tgaIsRunLength(header.imageType);
    view->attributeBits = header.descriptor & TGA_DESCRIPTOR_ATTRIBUTE_BITS;
    view->rightToLeft = (header.descriptor & TGA_DESCRIPTOR_RIGHT_TO_LEFT) ? 1 : 0;
    view->topToBottom = (header.descriptor & TGA_DESCRIPTOR_TOP_DOWN) ? 1 : 0;
    view->pixelBytes = tgaBytesPerPixel(header.pixelDepth);
    view->hostDepth = tgaHostDepth(header.pixelDepth);
    view->pixelDataOffset = tgaPixelDataOffset(&header);
    view->fewestDataBytes = tgaFewestDataBytes(&header);

    bool accepted = tgaHeaderAccepted(&header) != 0;
    view->loadable = accepted ? 1 : 0;
    int32_t limit = TGA_MAX_WIDTH(view->pixelDepth);
    // An accepted header can still be undescribable, either because its depth has no width limit
    // above 0 or because the picture is wider than that limit. tgaKitRefusalText tells these two
    // cases apart.
    view->describable = accepted && limit > 0 && view->width <= limit ? 1 : 0;

    if (view->attributeBits > tgaAlphaBitsTheDepthHolds(&header)) view->warnings |= TGAKIT_WARN_ATTRIBUTE_BITS;
}

// Call after parseHeaderBytes, which resets the size and sets the bytesRead and loadable values
// tested here.
void noteFileSize(TgaHeaderView *view, int64_t fileSize) {
    view->fileSize = fileSize;
    // Unknown sizes (pipes) and refused headers are left to the load to judge.
    if (fileSize < 0 || view->bytesRead < kHeaderBytes || !view->loadable) return;
    TgaHeader header = formatHeader(view);
    view->holdsPixels = tgaFileHoldsPixels(&header, fileSize);
}

int32_t alphaBitsTheDepthHolds(const TgaHeaderView *view) {
    TgaHeader header = formatHeader(view);
    return tgaAlphaBitsTheDepthHolds(&header);
}

}  // namespace tgakit

// Moves the file's position and does not restore it, so a caller that goes on reading must seek
// first. TGAKIT_OK means only that the full header came; whether the module takes the file is told
// by loadable and describable.
extern "C" TGAKIT_API int32_t tgaKitReadHeader(int32_t file, TgaHeaderView *view) {
    if (view == nullptr) return RESULT_FAIL;
    uint8_t bytes[kHeaderBytes] = {};
    // A file that cannot be set to its start counts as having given no bytes and ends in
    // RESULT_READ_FAILED.
    int32_t count = kernelSeek(file, 0, SEEK_FROM_START) == 0 ? kernelRead(file, bytes, kHeaderBytes) : 0;
    tgakit::parseHeaderBytes(bytes, count, view);
    // This leaves the position at the end, which is why each later read seeks for itself.
    tgakit::noteFileSize(view, kernelSeek(file, 0, SEEK_FROM_END));
    // Copied only now because parseHeaderBytes has just cleared the view.
    memcpy(view->startBytes, bytes, size_t(view->bytesRead));
    if (view->bytesRead < kHeaderBytes) return RESULT_READ_FAILED;

    if (view->idLength > 0 && kernelSeek(file, kHeaderBytes, SEEK_FROM_START) == kHeaderBytes) {
        // Unlike the other parts, a partly read ID is kept, and imageIdBytes tells how much of it
        // came.
        int32_t got = kernelRead(file, view->imageId, uint32_t(view->idLength));
        view->imageIdBytes = got > 0 ? got : 0;
    }
    readColorMapAlpha(file, view);
    readExtension(file, view);
    return TGAKIT_OK;
}

extern "C" TGAKIT_API int32_t tgaKitHeaderBytes(void) { return kHeaderBytes; }

// Works from memory alone: the file size stays -1, holdsPixels stays 1, and no image ID, colour
// map alpha or extension is filled in.
extern "C" TGAKIT_API int32_t tgaKitParseHeader(const uint8_t *bytes, int32_t count, TgaHeaderView *view) {
    if (view == nullptr) return RESULT_FAIL;
    tgakit::parseHeaderBytes(bytes, bytes == nullptr ? 0 : count, view);
    return view->bytesRead < kHeaderBytes ? RESULT_READ_FAILED : TGAKIT_OK;
}

extern "C" TGAKIT_API int32_t tgaKitReadHeaderOfFile(const char *fileName, TgaHeaderView *view) {
    if (view == nullptr) return RESULT_FAIL;
    if (fileName == nullptr) {
        // The view is cleared on the failing paths too, so a caller never sees values left from an
        // earlier file.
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
    // The identity has to be stored after tgaKitReadHeader, which would clear it. It is looked up
    // by name, so the closed file does not matter, and it is filled even when the header could not
    // be read.
    tgakit::readFileIdentity(fileName, &view->identity);
    return result;
}

// Expects a single warning bit. Several bits joined match no case and give the default text, so
// callers test the bits one at a time.
extern "C" TGAKIT_API const char *tgaKitWarningText(uint32_t warning) {
    switch (warning) {
    case TGAKIT_WARN_EXTENSION_BAD_OFFSET:
        return "the footer's extension area offset lies outside the file's free space";
    case TGAKIT_WARN_EXTENSION_BAD_SIZE: return "the extension area's size field is not 495";  // TGA_EXTENSION_BYTES
    case TGAKIT_WARN_EXTENSION_TRUNCATED: return "the extension area runs past the file's end";
    case TGAKIT_WARN_ALPHA_UNDEFINED: return "the extension area's attributes type leaves alpha undefined";
    case TGAKIT_WARN_ATTRIBUTE_BITS: return "the descriptor declares more attribute bits than the depth holds";
    case TGAKIT_WARN_DATE_INVALID: return "the extension area's date and time of saving is not a real date and time";
    case TGAKIT_WARN_JOB_TIME_INVALID: return "the extension area's job time has minutes or seconds above 59";
    default: return "unknown warning";
    }
}

// An empty string means the view is describable. A formatted sentence stays valid only until the
// same thread's next call that formats one, and the caller must not free it.
extern "C" TGAKIT_API const char *tgaKitRefusalText(const TgaHeaderView *view) {
    // One buffer per thread: the sentence names numbers of this view.
    static thread_local char text[160];
    if (view == nullptr) return "no header view";
    if (view->bytesRead < kHeaderBytes) {
        snprintf(text, sizeof text, "not a TGA file: %d bytes, shorter than the %d-byte header", int(view->bytesRead),
                 kHeaderBytes);
        return text;
    }
    // Tested before describable, which is 0 for a refused header as well and would lead to a
    // misleading depth or width message.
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

void putWord16(uint8_t *bytes, int offset, uint32_t value) { tgaPut16(bytes, offset, value); }

void putWord32(uint8_t *bytes, int offset, uint32_t value) { tgaPut32(bytes, offset, value); }

// A text into its field of size bytes: at most size - 1 characters and a NUL.
void putText(uint8_t *bytes, int offset, const char *text, int size) {
    // The search stops after size bytes, so text without a NUL is not read past its field. For a
    // 41-byte field, 60 characters give 41 here and are cut to 40 below.
    size_t length = strnlen(text, size_t(size));
    if (length > size_t(size - 1)) length = size_t(size - 1);
    // The NUL itself is not written: it is the zero packExtension put there beforehand.
    memcpy(bytes + offset, text, length);
}

}  // namespace

void tgakit::packExtension(const TgaExtension *extension, uint32_t areaOffset, uint8_t *bytes) {
    // Zeroing first supplies the padding and terminators of the text fields that putText leaves
    // alone.
    memset(bytes, 0, size_t(kExtensionBytes) + size_t(kFooterBytes));
    uint8_t *area = bytes;
    putWord16(area, TGA_EXT_SIZE, kExtensionBytes);
    putText(area, TGA_EXT_AUTHOR_NAME, extension->authorName, TGA_EXT_AUTHOR_NAME_BYTES);
    for (int line = 0; line < TGA_EXT_COMMENT_LINES; ++line)
        putText(area, int(TGA_EXT_COMMENTS + line * TGA_EXT_COMMENT_LINE_BYTES), extension->comments[line],
                TGA_EXT_COMMENT_LINE_BYTES);
    putWord16(area, TGA_EXT_MONTH, uint32_t(extension->month));
    putWord16(area, TGA_EXT_DAY, uint32_t(extension->day));
    putWord16(area, TGA_EXT_YEAR, uint32_t(extension->year));
    putWord16(area, TGA_EXT_HOUR, uint32_t(extension->hour));
    putWord16(area, TGA_EXT_MINUTE, uint32_t(extension->minute));
    putWord16(area, TGA_EXT_SECOND, uint32_t(extension->second));
    putText(area, TGA_EXT_JOB_NAME, extension->jobName, TGA_EXT_JOB_NAME_BYTES);
    putWord16(area, TGA_EXT_JOB_HOURS, uint32_t(extension->jobHours));
    putWord16(area, TGA_EXT_JOB_MINUTES, uint32_t(extension->jobMinutes));
    putWord16(area, TGA_EXT_JOB_SECONDS, uint32_t(extension->jobSeconds));
    putText(area, TGA_EXT_SOFTWARE_ID, extension->softwareId, TGA_EXT_SOFTWARE_ID_BYTES);
    putWord16(area, TGA_EXT_SOFTWARE_VERSION, uint32_t(extension->softwareVersion));
    // A blank stands for no version letter in the format, so a zero letter reads back as a space.
    area[TGA_EXT_SOFTWARE_LETTER] = uint8_t(extension->softwareLetter == '\0' ? ' ' : extension->softwareLetter);
    putWord32(area, TGA_EXT_KEY_COLOR, extension->keyColor);
    putWord16(area, TGA_EXT_ASPECT_NUMERATOR, uint32_t(extension->aspectNumerator));
    putWord16(area, TGA_EXT_ASPECT_DENOMINATOR, uint32_t(extension->aspectDenominator));
    putWord16(area, TGA_EXT_GAMMA_NUMERATOR, uint32_t(extension->gammaNumerator));
    putWord16(area, TGA_EXT_GAMMA_DENOMINATOR, uint32_t(extension->gammaDenominator));
    // These offsets go out as given, so they must already be right for the file being written.
    putWord32(area, TGA_EXT_COLOR_CORRECTION_OFFSET, extension->colorCorrectionOffset);
    putWord32(area, TGA_EXT_POSTAGE_STAMP_OFFSET, extension->postageStampOffset);
    putWord32(area, TGA_EXT_SCAN_LINE_OFFSET, extension->scanLineOffset);
    area[TGA_EXT_ATTRIBUTES_TYPE] = uint8_t(extension->attributesType);

    // The footer follows the area directly and so becomes the file's last bytes, where
    // readExtension looks for it.
    uint8_t *footer = bytes + kExtensionBytes;
    putWord32(footer, TGA_FOOTER_EXTENSION_OFFSET, areaOffset);
    putWord32(footer, TGA_FOOTER_DIRECTORY_OFFSET, 0);  // no developer directory
    memcpy(footer + TGA_FOOTER_SIGNATURE, kFooterSignature, sizeof kFooterSignature);
}

// Everything else must be in the file before this call, because a footer followed by more bytes is
// no longer found.
extern "C" TGAKIT_API int32_t tgaKitWriteExtension(int32_t file, const TgaExtension *extension) {
    if (extension == nullptr) return RESULT_BAD_FORMAT;
    // The end position serves twice, as the place the bytes are appended and as the area offset
    // the footer records.
    int64_t offset = kernelSeek(file, 0, SEEK_FROM_END);
    if (offset < 0) return RESULT_WRITE_FAILED;
    // The footer's offset field has 32 bits, so a larger position is refused before anything is
    // written.
    if (offset > int64_t(0xFFFFFFFF)) return RESULT_BAD_FORMAT;
    uint8_t bytes[kExtensionBytes + kFooterBytes];
    tgakit::packExtension(extension, uint32_t(offset), bytes);
    // Area and footer go out in one write of 495 + 26 = 521 bytes. A short write is reported as a
    // failure, and the file may then have grown by part of them.
    if (kernelWrite(file, bytes, sizeof bytes) != int32_t(sizeof bytes)) return RESULT_WRITE_FAILED;
    return TGAKIT_OK;
}
