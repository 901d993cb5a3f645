// Run-length packet reader.
#include "rle_reader.h"

#include <string.h>

#include "thread_state.h"
#include "tgakernel.h"

namespace {

// Refills the buffer from the file. False when the file delivers nothing;
// only delivered bytes are ever decoded.
bool fill(RleReader *reader) {
    int32_t got = kernelRead(reader->file, reader->buffer, reader->bufferSize);
    if (got <= 0) return false;
    if (static_cast<uint32_t>(got) > reader->bufferSize) got = static_cast<int32_t>(reader->bufferSize);
    reader->cursor = reader->buffer;
    reader->dataEnd = reader->buffer + got;
    return true;
}

// Writes count copies of the pixel: one copy, then doubling block copies, so
// long runs move in wide stores whatever the pixel size.
void replicate(uint8_t *out, const uint8_t *pixel, uint32_t pixelBytes, uint32_t count) {
    if (count == 0) return;
    if (pixelBytes == 1) {
        memset(out, pixel[0], count);
        return;
    }
    size_t total = static_cast<size_t>(count) * pixelBytes;
    memcpy(out, pixel, pixelBytes);
    size_t filled = pixelBytes;
    while (filled < total) {
        size_t chunk = filled < total - filled ? filled : total - filled;
        memcpy(out + filled, out, chunk);
        filled += chunk;
    }
}

}  // namespace

int32_t fltOpenRleReader(int32_t file, int32_t pixelBytes, int32_t bufferSizeHint, RleReader **opened) {
    RleReader *reader = fltGetThreadState();
    bool onFallback = reader == &fallbackReader;
    // fallbackReader serves one load at a time; the others fail to open.
    if (onFallback && !fltClaimFallbackReader()) return -1;
    // A reader already open belongs to a load in progress on this thread.
    if (!onFallback && reader->packetKind != READER_CLOSED) return -1;

    uint32_t size = static_cast<uint32_t>(bufferSizeHint);
    if (size >= RLE_BUFFER_MAX) size = RLE_BUFFER_MAX;
    if (size <= RLE_BUFFER_MIN) size = RLE_BUFFER_MIN;
    reader->bufferSize = size;
    uint8_t *block = static_cast<uint8_t *>(kernelAlloc(size));
    while (block == nullptr && (size >> 1) >= RLE_BUFFER_FLOOR) {
        size >>= 1;
        reader->bufferSize = size;
        block = static_cast<uint8_t *>(kernelAlloc(size));
    }
    if (block == nullptr) {
        if (onFallback) fltReleaseFallbackReader();
        return -1;
    }

    reader->buffer = block;
    reader->file = file;
    reader->pixelBytes = pixelBytes;
    reader->bufferEnd = block + size;
    reader->cursor = block;  // nothing delivered yet: the first row begins with a fill
    reader->dataEnd = block;
    reader->packetLeft = 0;
    reader->packetKind = PACKET_RAW;
    *opened = reader;
    return 0;
}

int32_t fltReadRleRow(RleReader *reader, uint8_t *destination, uint32_t pixelCount) {
    const uint32_t pixelBytes = static_cast<uint32_t>(reader->pixelBytes);
    uint8_t *out = destination;
    uint32_t wanted = pixelCount;
    while (wanted > 0) {
        if (reader->packetLeft == 0) {
            if (reader->cursor >= reader->dataEnd && !fill(reader)) return -1;
            uint8_t header = *reader->cursor++;
            reader->packetKind = header & PACKET_RUN;
            reader->packetLeft = (header & 0x7Fu) + 1;
            if (reader->packetKind == PACKET_RUN) {
                // The run's pixel may straddle two fills.
                for (uint32_t i = 0; i < pixelBytes; ++i) {
                    if (reader->cursor >= reader->dataEnd && !fill(reader)) return -1;
                    reader->runPixel[i] = *reader->cursor++;
                }
            }
        }

        uint32_t pixels = reader->packetLeft < wanted ? reader->packetLeft : wanted;
        if (reader->packetKind == PACKET_RUN) {
            replicate(out, reader->runPixel, pixelBytes, pixels);
            out += static_cast<size_t>(pixels) * pixelBytes;
        } else {
            // Raw pixels are copied as blocks, split only where a fill falls.
            size_t bytes = static_cast<size_t>(pixels) * pixelBytes;
            while (bytes > 0) {
                if (reader->cursor >= reader->dataEnd && !fill(reader)) return -1;
                size_t held = static_cast<size_t>(reader->dataEnd - reader->cursor);
                size_t take = bytes < held ? bytes : held;
                memcpy(out, reader->cursor, take);
                reader->cursor += take;
                out += take;
                bytes -= take;
            }
        }
        reader->packetLeft -= pixels;
        wanted -= pixels;
    }
    return 0;
}

void fltCloseRleReader(RleReader *reader) {
    if (reader->packetKind != READER_CLOSED) kernelFree(reader->buffer);
    reader->packetKind = READER_CLOSED;
    if (reader == &fallbackReader) fltReleaseFallbackReader();
}
