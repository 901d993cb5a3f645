// SPDX-License-Identifier: MIT
// Streaming picture writers: PNG through png_writer.cpp (where tgahost is
// built with zlib and libspng), PAM, PPM and PGM headers written here, every row as it comes.
#include "picture_writer.h"

#include "error_text.h"

#include <errno.h>
#include <string.h>
#ifndef _WIN32
#  include <fcntl.h>
#  include <sys/stat.h>
#  include <unistd.h>
#endif

#include <new>
#include <vector>

#ifdef TGAHOST_HAVE_PNG
#  include "png_writer.h"
#endif

namespace tgahost {
namespace {

// Netpbm rows go out in writes of this size: a write a row would cost a system
// call (two with stdio's buffer of one page) for every few KiB.
const size_t kNetpbmBandBytes = size_t(1) << 20;

}  // namespace

struct PictureWriter {
    FILE *out = nullptr;
    FileFormat format = FileFormat::Unknown;
    RowLayout layout;
    int rowsWritten = 0;
    std::vector<uint8_t> band;  // Netpbm: rows in the file's layout, written when full
    size_t bandUsed = 0;
    bool sameLayout = false;  // Netpbm: the rows are the file's bytes already
    int fileChannels = 0;     // Netpbm: channels of each written pixel
    long rowsStart = -1;      // Netpbm rows placed by offset: where the first row goes
    int nextPlacedRow = 0;    // and the row expected next
#ifdef TGAHOST_HAVE_PNG
    PngWriter *png = nullptr;
    bool pngPlaced = false;  // its picture's rows are placed from the bottom
#endif
};

namespace {

// A short write's reason: the stream's errno when it set one.
std::string writeFailure(int savedErrno) {
    return "could not be written completely" + (savedErrno != 0 ? ": " + errorText(savedErrno) : std::string());
}

// The PAM, PPM or PGM header; PAM keeps alpha and gray, PPM holds RGB only,
// PGM gray only. Netpbm readers (tgahost's among them) refuse a width or
// height of 0, so such a picture is refused here.
bool openNetpbm(PictureWriter *writer, std::string &error) {
    const RowLayout &layout = writer->layout;
    if (layout.width <= 0 || layout.height <= 0) {
        FileFormat format = writer->format;
        error = std::string("a ") +
                (format == FileFormat::Pam   ? "PAM"
                 : format == FileFormat::Pgm ? "PGM"
                                             : "PPM") +
                " file cannot hold a picture of " + std::to_string(layout.width) + " x " +
                std::to_string(layout.height) + " pixels";
        return false;
    }
    std::string header;
    if (writer->format == FileFormat::Pam) {
        static const char *const kWrittenTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
        writer->fileChannels = layout.indexed ? (layout.paletteAlpha ? 4 : 3) : layout.channels;
        header = "P7\nWIDTH " + std::to_string(layout.width) + "\nHEIGHT " + std::to_string(layout.height) +
                 "\nDEPTH " + std::to_string(writer->fileChannels) + "\nMAXVAL 255\nTUPLTYPE " +
                 kWrittenTypes[writer->fileChannels - 1] + "\nENDHDR\n";
    } else if (writer->format == FileFormat::Pgm) {
        writer->fileChannels = 1;
        header = "P5\n" + std::to_string(layout.width) + " " + std::to_string(layout.height) + "\n255\n";
    } else {
        writer->fileChannels = 3;
        header = "P6\n" + std::to_string(layout.width) + " " + std::to_string(layout.height) + "\n255\n";
    }
    writer->sameLayout = !layout.indexed && writer->fileChannels == layout.channels;
    size_t rowBytes = size_t(layout.width) * size_t(writer->fileChannels);
    try {
        writer->band.resize(rowBytes > kNetpbmBandBytes ? rowBytes : kNetpbmBandBytes);
    } catch (const std::bad_alloc &) {
        error = "out of memory";
        return false;
    }
    errno = 0;
    if (fwrite(header.data(), 1, header.size(), writer->out) != header.size()) {
        error = writeFailure(errno);
        return false;
    }
    return true;
}

// Writes the rows the band holds.
bool writeBand(PictureWriter *writer, std::string &error) {
    errno = 0;
    if (writer->bandUsed > 0 && fwrite(writer->band.data(), 1, writer->bandUsed, writer->out) != writer->bandUsed) {
        error = writeFailure(errno);
        return false;
    }
    writer->bandUsed = 0;
    return true;
}

// One row in the PAM or PPM file's layout, into out: indices become colours,
// gray widens to RGB and alpha is dropped where the file has no room for them.
void netpbmRow(PictureWriter *writer, const uint8_t *row, uint8_t *out) {
    const RowLayout &layout = writer->layout;
    if (writer->sameLayout) {
        memcpy(out, row, size_t(layout.width) * size_t(writer->fileChannels));
        return;
    }
    size_t outChannels = size_t(writer->fileChannels);
    for (int x = 0; x < layout.width; ++x) {
        uint8_t *to = out + size_t(x) * outChannels;
        const uint8_t *from = layout.indexed ? layout.palette[row[x]] : row + size_t(x) * size_t(layout.channels);
        bool gray = !layout.indexed && layout.channels <= 2;
        if (outChannels == 1) {
            // PGM holds gray only: colour becomes its luma (Rec. 601 weights,
            // as Netpbm's ppmtopgm), alpha is dropped.
            to[0] = gray ? from[0] : uint8_t((299u * from[0] + 587u * from[1] + 114u * from[2] + 500) / 1000);
            continue;
        }
        if (layout.indexed) {
            memcpy(to, from, outChannels);
            continue;
        }
        for (size_t c = 0; c < 3; ++c) to[c] = gray ? from[0] : from[c];
    }
}

}  // namespace

void setPictureWriterThreads(int threads) {
#ifdef TGAHOST_HAVE_PNG
    setPngThreads(threads);
#else
    (void)threads;
#endif
}

bool openPictureWriter(FILE *out, FileFormat format, const RowLayout &layout, int pngLevel, PictureWriter **writer,
                       std::string &error) {
    *writer = nullptr;
    if (format != FileFormat::Png && format != FileFormat::Pam && format != FileFormat::Ppm &&
        format != FileFormat::Pgm) {
        error = "not a picture format tgahost writes";
        return false;
    }
    if (layout.channels < 1 || layout.channels > 4 || (layout.indexed && layout.channels != 1)) {
        error = "rows of an unknown layout";
        return false;
    }
#ifndef TGAHOST_HAVE_PNG
    if (format == FileFormat::Png) {
        error = "PNG support is not built into this tgahost; use .pam or .ppm";
        return false;
    }
#endif
    PictureWriter *made = new (std::nothrow) PictureWriter;
    if (made == nullptr) {
        error = "out of memory";
        return false;
    }
    made->out = out;
    made->format = format;
    made->layout = layout;
    bool opened;
#ifdef TGAHOST_HAVE_PNG
    if (format == FileFormat::Png) {
        opened = openPngWriter(out, layout, pngLevel, &made->png, error);
    } else
#endif
    {
        (void)pngLevel;
        opened = openNetpbm(made, error);
    }
    if (!opened) {
        freePictureWriter(made);
        return false;
    }
    *writer = made;
    return true;
}

bool writePictureRow(PictureWriter *writer, const uint8_t *row, std::string &error) {
    const RowLayout &layout = writer->layout;
    if (writer->rowsWritten >= layout.height) {
        error = "more rows than the picture has";
        return false;
    }
    ++writer->rowsWritten;
    errno = 0;
#ifdef TGAHOST_HAVE_PNG
    if (writer->png != nullptr) return writePngRow(writer->png, row, error);
#endif
    size_t count = size_t(layout.width) * size_t(writer->fileChannels);
    if (writer->band.size() - writer->bandUsed < count && !writeBand(writer, error)) return false;
    netpbmRow(writer, row, writer->band.data() + writer->bandUsed);
    writer->bandUsed += count;
    return true;
}

bool writePictureInPlace(PictureWriter *writer, const uint8_t *rows, std::string &error) {
#ifdef TGAHOST_HAVE_PNG
    if (writer->png != nullptr) {
        // Rows placed from the bottom started the PNG's picture already.
        if (writer->rowsWritten != 0 && !writer->pngPlaced) {
            error = "the picture's rows were written one by one already";
            return false;
        }
        writer->rowsWritten = writer->layout.height;
        return writePngPicture(writer->png, rows, error);
    }
#endif
    size_t rowBytes = size_t(writer->layout.width) * size_t(writer->layout.channels);
    for (int row = 0; row < writer->layout.height; ++row)
        if (!writePictureRow(writer, rows + size_t(row) * rowBytes, error)) return false;
    return true;
}

bool placesRowsIn(FILE *out, FileFormat format) {
#ifdef _WIN32
    (void)out;
    (void)format;
    return false;
#else
    if (format != FileFormat::Pam && format != FileFormat::Ppm && format != FileFormat::Pgm) return false;
    // A file opened to append (standard output sent with >>) would take
    // every positioned write at its end.
    struct stat status;
    int flags = fcntl(fileno(out), F_GETFL);
    return fstat(fileno(out), &status) == 0 && S_ISREG(status.st_mode) && flags != -1 && (flags & O_APPEND) == 0;
#endif
}

bool writePictureRowAt(PictureWriter *writer, int pictureRow, const uint8_t *row, std::string &error) {
#ifdef _WIN32
    (void)writer;
    (void)pictureRow;
    (void)row;
    error = "rows cannot be placed by offset here";
    return false;
#else
    const RowLayout &layout = writer->layout;
    size_t rowBytes = size_t(layout.width) * size_t(writer->fileChannels);
    if (writer->format == FileFormat::Png || rowBytes == 0) {
        error = "rows cannot be placed by offset in this file";
        return false;
    }
    if (writer->rowsWritten == 0) {
        // The header goes out first; the rows start where it ends.
        errno = 0;
        if (fflush(writer->out) != 0 || (writer->rowsStart = ftell(writer->out)) < 0) {
            error = writeFailure(errno);
            return false;
        }
        writer->nextPlacedRow = layout.height - 1;
    }
    if (pictureRow != writer->nextPlacedRow || writer->rowsWritten >= layout.height) {
        error = "a row out of the bottom-up order";
        return false;
    }
    // The band holds one stretch of picture rows; its top row comes last and
    // sends it, rows [pictureRow, pictureRow + count), with one positioned write.
    size_t bandRows = writer->band.size() / rowBytes;
    size_t slot = size_t(pictureRow) % bandRows;
    netpbmRow(writer, row, writer->band.data() + slot * rowBytes);
    ++writer->rowsWritten;
    --writer->nextPlacedRow;
    if (slot != 0) return true;
    size_t left = size_t(layout.height - pictureRow) < bandRows ? size_t(layout.height - pictureRow) : bandRows;
    left *= rowBytes;
    const uint8_t *from = writer->band.data();
    off_t at = off_t(writer->rowsStart) + off_t(pictureRow) * off_t(rowBytes);
    while (left > 0) {
        errno = 0;
        ssize_t written = pwrite(fileno(writer->out), from, left, at);
        if (written <= 0) {
            if (written < 0 && errno == EINTR) continue;
            error = writeFailure(errno);
            return false;
        }
        from += written;
        at += written;
        left -= size_t(written);
    }
    return true;
#endif
}

bool picturePlacedFrom(PictureWriter *writer, const uint8_t *rows, int firstPlaced, std::string &error) {
#ifdef TGAHOST_HAVE_PNG
    if (writer->png != nullptr) {
        if (!pngBandsRunAlongside()) return true;  // the picture goes at writePictureInPlace
        if (writer->rowsWritten == 0) {
            // The first placed row: the bands read the rows where they are.
            writer->rowsWritten = writer->layout.height;
            writer->pngPlaced = true;
            if (!startPngPictureFromBottom(writer->png, rows, error)) return false;
        }
        return pngRowsPlacedFrom(writer->png, firstPlaced, error);
    }
#else
    (void)writer;
    (void)rows;
    (void)firstPlaced;
    (void)error;
#endif
    return true;
}

bool finishPicture(PictureWriter *writer, std::string &error) {
    if (writer->rowsWritten != writer->layout.height) {
        error = "the picture ended after " + std::to_string(writer->rowsWritten) + " of " +
                std::to_string(writer->layout.height) + " rows";
        return false;
    }
#ifdef TGAHOST_HAVE_PNG
    if (writer->png != nullptr && !finishPng(writer->png, error)) return false;
#endif
    if (!writeBand(writer, error)) return false;
    errno = 0;
    if (fflush(writer->out) != 0 || ferror(writer->out)) {
        error = writeFailure(errno);
        return false;
    }
    return true;
}

void freePictureWriter(PictureWriter *writer) {
    if (writer == nullptr) return;
#ifdef TGAHOST_HAVE_PNG
    freePngWriter(writer->png);
#endif
    delete writer;
}

}  // namespace tgahost
