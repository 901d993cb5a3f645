// SPDX-License-Identifier: MIT
// fltLoad: the load driver. Opens the file, checks the header, sets up the
// palette and the bitmap's members, then delivers every row of the image (or
// of a band, for uncompressed files) through one line buffer to the host's
// row callback.
#include <string.h>

#include "palette_setup.h"
#include "rle_reader.h"
#include "file_header.h"
#include "tgafilter.h"
#include "tgakernel.h"

namespace {

const uint32_t kReadBufferStep = 1024;
const int32_t kImageIdBytes = 256;

// What the row loops need to know of one load.
struct LoadState {
    const LoadRequest *request;
    TgaHeader header;
    int32_t file;
    uint32_t pixelBytes;
    uint32_t rowBytes;  // one stored row; TGA rows carry no padding
    uint8_t *lineBuffer;
};

bool acceptedBitmapDepth(int32_t bitsPerPixel) {
    switch (bitsPerPixel) {
    case 1:
    case 4:
    case 8:
    case 16:
    case 24:
    case 32: return true;
    default: return false;
    }
}

int32_t rowFlags(int64_t row, int64_t startRow, int64_t endRow, bool uncompressed) {
    int32_t flags = ROWFLAG_ALWAYS;
    if (row == startRow) flags |= ROWFLAG_FIRST;
    if (row == endRow - 1) flags |= ROWFLAG_LAST;
    if (uncompressed) flags |= ROWFLAG_UNCOMPRESSED;
    return flags;
}

int32_t deliver(const LoadState &load, int32_t flags, int64_t rowIndex) {
    const LoadRequest *request = load.request;
    return request->rowCallback(request->callbackContext, request->bitmap, load.lineBuffer, flags,
                                static_cast<int32_t>(rowIndex), 1, request->callbackParam);
}

// The uncompressed read buffer: bytes from the last fill and the next to copy.
struct ReadBuffer {
    uint8_t *bytes;
    uint32_t size;
    uint32_t valid;
    uint32_t cursor;
};

// Fills lineBuffer with the next stored row; false when the file ends first.
bool readUncompressedRow(const LoadState &load, ReadBuffer *buffer) {
    if (load.rowBytes == 0) return true;
    if (buffer->bytes == nullptr)
        return kernelRead(load.file, load.lineBuffer, load.rowBytes) == static_cast<int32_t>(load.rowBytes);
    uint32_t copied = 0;
    while (copied < load.rowBytes) {
        if (buffer->cursor >= buffer->valid) {
            int32_t got = kernelRead(load.file, buffer->bytes, buffer->size);
            if (got <= 0) return false;  // bytes of an earlier fill are never delivered twice
            buffer->valid = static_cast<uint32_t>(got) < buffer->size ? static_cast<uint32_t>(got) : buffer->size;
            buffer->cursor = 0;
        }
        uint32_t held = buffer->valid - buffer->cursor;
        uint32_t take = load.rowBytes - copied < held ? load.rowBytes - copied : held;
        memcpy(load.lineBuffer + copied, buffer->bytes + buffer->cursor, take);
        buffer->cursor += take;
        copied += take;
    }
    return true;
}

// Uncompressed files: the band's rows through the read buffer.
int32_t loadUncompressedRows(const LoadState &load) {
    const LoadRequest *request = load.request;
    ReadBuffer buffer = {nullptr, 0, 0, 0};
    // When memory is short the buffer shrinks in steps; without one, each row
    // is a read of its own.
    for (int64_t size = request->bufferSizeHint; size > 0 && buffer.bytes == nullptr; size -= kReadBufferStep) {
        buffer.bytes = static_cast<uint8_t *>(kernelAlloc(static_cast<uint32_t>(size)));
        buffer.size = static_cast<uint32_t>(size);
    }

    // firstRow counts from the image's top; stored rows count in file order.
    int64_t height = load.header.height;
    int64_t startRow = request->bitmap->orientation == ORIENT_BOTTOM_UP ? height - request->firstRow - request->rowCount
                                                                        : static_cast<int64_t>(request->firstRow);
    int64_t endRow = startRow + request->rowCount;

    int32_t result = RESULT_OK;
    if (endRow > startRow && startRow < 0) {
        result = RESULT_READ_FAILED;  // the band starts outside the stored rows
    } else {
        if (startRow > 0) kernelSeek(load.file, startRow * load.rowBytes, SEEK_FROM_CURRENT);
        for (int64_t row = startRow; row < endRow; ++row) {
            // Bytes behind the last stored row (a footer, say) are no pixels.
            if (row >= height || !readUncompressedRow(load, &buffer)) {
                result = RESULT_READ_FAILED;
                break;
            }
            int32_t answer = deliver(load, rowFlags(row, startRow, endRow, true), row - startRow);
            if (answer != 1) {
                result = answer;
                break;
            }
        }
    }
    if (buffer.bytes != nullptr) kernelFree(buffer.bytes);
    return result;
}

// Run-length files: every row of the image, decoded by the thread's reader.
int32_t loadRunLengthRows(const LoadState &load) {
    RleReader *reader = nullptr;
    if (fltOpenRleReader(load.file, static_cast<int32_t>(load.pixelBytes), load.request->bufferSizeHint, &reader) < 0)
        return RESULT_FAIL;
    int32_t result = RESULT_OK;
    int64_t height = load.header.height;
    for (int64_t row = 0; row < height; ++row) {
        if (fltReadRleRow(reader, load.lineBuffer, load.header.width) != 0) {
            result = RESULT_READ_FAILED;  // the packets end before the row does
            break;
        }
        int32_t answer = deliver(load, rowFlags(row, 0, height, false), row);
        if (answer != 1) {
            result = answer;
            break;
        }
    }
    fltCloseRleReader(reader);
    return result;
}

// Everything between opening and closing the file.
int32_t loadOpenFile(LoadState *load) {
    const LoadRequest *request = load->request;
    BitmapDesc *bitmap = request->bitmap;

    uint8_t headerBytes[TGA_HEADER_BYTES];
    if (kernelRead(load->file, headerBytes, TGA_HEADER_BYTES) != TGA_HEADER_BYTES) return RESULT_READ_FAILED;
    TgaHeader &header = load->header;
    fltParseHeader(headerBytes, &header);
    if (fltCheckHeader(&header) != RESULT_OK) return RESULT_BAD_FORMAT;
    load->pixelBytes = (header.pixelDepth + 7u) / 8u;
    bool runLength = fltIsRunLength(&header);
    // The reader holds a run's pixel in 4 bytes.
    if (runLength && (load->pixelBytes == 0 || load->pixelBytes > 4)) return RESULT_BAD_FORMAT;

    uint8_t imageId[kImageIdBytes];
    if (header.idLength > 0 &&
        kernelRead(load->file, imageId, header.idLength) != static_cast<int32_t>(header.idLength))
        return RESULT_READ_FAILED;
    imageId[header.idLength] = 0;  // idLength <= 255

    uint32_t colorMapBytes = 0;
    int32_t status = fltBuildPalette(load->file, &header, bitmap, &colorMapBytes);
    if (status != RESULT_OK) return status;

    load->rowBytes = header.width * load->pixelBytes;
    int64_t pixelData = TGA_HEADER_BYTES + static_cast<int64_t>(header.idLength) + colorMapBytes;
    kernelSeek(load->file, pixelData, SEEK_FROM_START);
    bitmap->orientation = fltHeaderOrientation(&header);
    bitmap->colorOrder = fltHeaderColorOrder(&header);

    // The wider of the file's and the bitmap's rows, with 4 pixels of slack;
    // host values are signed words, so the size is formed in 64 bits.
    int64_t pixels = (bitmap->width > header.width ? bitmap->width : static_cast<int64_t>(header.width)) + 4;
    int64_t depth = bitmap->bitsPerPixel > header.pixelDepth ? bitmap->bitsPerPixel : header.pixelDepth;
    int64_t lineBytes = pixels * ((depth + 7) / 8);
    if (lineBytes > INT32_MAX) return RESULT_NO_MEMORY;
    load->lineBuffer = static_cast<uint8_t *>(kernelAlloc(static_cast<uint32_t>(lineBytes)));
    if (load->lineBuffer == nullptr) return RESULT_NO_MEMORY;

    int32_t result = runLength ? loadRunLengthRows(*load) : loadUncompressedRows(*load);
    kernelFree(load->lineBuffer);
    return result;
}

}  // namespace

extern "C" int32_t fltLoad(LoadRequest *request) {
    if (!acceptedBitmapDepth(request->bitmap->bitsPerPixel)) return RESULT_BAD_BPP;
    if (request->fileName == nullptr) return RESULT_NO_FILE_NAME;

    LoadState load;
    memset(&load, 0, sizeof load);
    load.request = request;
    load.file = kernelOpen(request->fileName, OPEN_BINARY, PERMIT_READ);
    if (load.file < 0) return RESULT_OPEN_FAILED;
    int32_t result = loadOpenFile(&load);
    kernelClose(load.file);
    return result;
}
