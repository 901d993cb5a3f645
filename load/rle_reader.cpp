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

// Refills the buffer and hands the decoding loop its new cursor and end.
bool refill(RleReader *reader, const uint8_t **cursor, const uint8_t **dataEnd) {
    if (!fill(reader)) return false;
    *cursor = reader->cursor;
    *dataEnd = reader->dataEnd;
    return true;
}

// Runs are written with 16-byte stores of the pixel repeated; each store
// advances by whole pixels: 16 bytes for pixels of 1, 2 and 4 bytes, 15 (five
// pixels) for 3.
const size_t kWideStore = 16;

template <uint32_t PixelBytes>
constexpr size_t wideStep() {
    return PixelBytes == 3 ? 15 : 16;
}

// Sixteen bytes of the pixel repeated from its first byte on.
template <uint32_t PixelBytes>
void makeRunPattern(const uint8_t *pixel, uint8_t pattern[kWideStore]) {
#if (defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) || defined(_WIN32)
    uint64_t low, high;
    if constexpr (PixelBytes == 1) {
        low = high = pixel[0] * 0x0101010101010101ull;
    } else if constexpr (PixelBytes == 2) {
        uint16_t value;
        memcpy(&value, pixel, 2);
        low = high = value * 0x0001000100010001ull;
    } else if constexpr (PixelBytes == 4) {
        uint32_t value;
        memcpy(&value, pixel, 4);
        low = high = value * 0x0000000100000001ull;
    } else {
        // Bytes 0-7 start with the pixel's byte 0, bytes 8-15 with its byte 2.
        uint64_t first = pixel[0] | pixel[1] << 8 | static_cast<uint64_t>(pixel[2]) << 16;
        uint64_t third = pixel[2] | pixel[0] << 8 | static_cast<uint64_t>(pixel[1]) << 16;
        low = first | first << 24 | first << 48;
        high = third | third << 24 | third << 48;
    }
    memcpy(pattern, &low, 8);
    memcpy(pattern + 8, &high, 8);
#else
    for (size_t i = 0; i < kWideStore; ++i) pattern[i] = pixel[i % PixelBytes];
#endif
}

// Writes bytes of the run (whole pixels) at out and returns the end of them.
// A last partial store may reach past that end while it stays before rowEnd:
// the bytes it writes there belong to later pixels of the row, which the
// packets after this one overwrite.
template <uint32_t PixelBytes>
uint8_t *writeRun(uint8_t *out, size_t bytes, const uint8_t *rowEnd, const uint8_t pattern[kWideStore]) {
    uint8_t *stop = out + bytes;
    while (static_cast<size_t>(stop - out) >= kWideStore) {
        memcpy(out, pattern, kWideStore);
        out += wideStep<PixelBytes>();
    }
    size_t rest = static_cast<size_t>(stop - out);  // below 16, whole pixels
    if (rest > 0) {
        if (static_cast<size_t>(rowEnd - out) >= kWideStore)
            memcpy(out, pattern, kWideStore);
        else
            memcpy(out, pattern, rest);
    }
    return stop;
}

// One row for pixels of PixelBytes bytes: the packet loop with the pixel size
// fixed, so that nothing in it branches on the pixel size. Fills happen only
// where a byte is wanted and none of the last fill's is left, exactly as in
// readRowAnyDepth; the state is kept in locals and written back at the end.
template <uint32_t PixelBytes>
int32_t readRow(RleReader *reader, uint8_t *destination, uint32_t pixelCount) {
    uint8_t *out = destination;
    uint8_t *const rowEnd = destination + static_cast<size_t>(pixelCount) * PixelBytes;
    const uint8_t *cursor = reader->cursor;
    const uint8_t *dataEnd = reader->dataEnd;
    int32_t kind = reader->packetKind;
    uint32_t left = reader->packetLeft;
    uint32_t wanted = pixelCount;
    uint8_t pattern[kWideStore];
    if (kind == PACKET_RUN && left > 0) makeRunPattern<PixelBytes>(reader->runPixel, pattern);

    int32_t status = 0;
    while (wanted > 0) {
        if (left == 0) {
            if (cursor >= dataEnd && !refill(reader, &cursor, &dataEnd)) {
                status = -1;
                break;
            }
            uint8_t header = *cursor++;
            kind = header & PACKET_RUN;
            left = (header & 0x7Fu) + 1;
            if (kind == PACKET_RUN) {
                if (static_cast<size_t>(dataEnd - cursor) >= PixelBytes) {
                    memcpy(reader->runPixel, cursor, PixelBytes);
                    cursor += PixelBytes;
                } else {
                    // The run's pixel straddles two fills.
                    uint32_t i = 0;
                    for (; i < PixelBytes; ++i) {
                        if (cursor >= dataEnd && !refill(reader, &cursor, &dataEnd)) break;
                        reader->runPixel[i] = *cursor++;
                    }
                    if (i < PixelBytes) {
                        status = -1;
                        break;
                    }
                }
                makeRunPattern<PixelBytes>(reader->runPixel, pattern);
            }
        }

        uint32_t pixels = left < wanted ? left : wanted;
        size_t bytes = static_cast<size_t>(pixels) * PixelBytes;
        if (kind == PACKET_RUN) {
            out = writeRun<PixelBytes>(out, bytes, rowEnd, pattern);
        } else if (bytes <= static_cast<size_t>(dataEnd - cursor)) {
            // Short raw packets take two 16-byte copies where both the
            // delivered data and the row have room for them.
            if (bytes <= 2 * kWideStore && static_cast<size_t>(dataEnd - cursor) >= 2 * kWideStore &&
                static_cast<size_t>(rowEnd - out) >= 2 * kWideStore) {
                memcpy(out, cursor, kWideStore);
                memcpy(out + kWideStore, cursor + kWideStore, kWideStore);
            } else {
                memcpy(out, cursor, bytes);
            }
            cursor += bytes;
            out += bytes;
        } else {
            // Raw pixels split where a fill falls.
            while (bytes > 0) {
                if (cursor >= dataEnd && !refill(reader, &cursor, &dataEnd)) break;
                size_t held = static_cast<size_t>(dataEnd - cursor);
                size_t take = bytes < held ? bytes : held;
                memcpy(out, cursor, take);
                cursor += take;
                out += take;
                bytes -= take;
            }
            if (bytes > 0) {
                status = -1;
                break;
            }
        }
        left -= pixels;
        wanted -= pixels;
    }
    reader->cursor = const_cast<uint8_t *>(cursor);
    reader->dataEnd = const_cast<uint8_t *>(dataEnd);
    reader->packetKind = kind;
    reader->packetLeft = left;
    return status;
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

// One row for any pixel size: the reference loop, for the sizes readRow does
// not cover.
int32_t readRowAnyDepth(RleReader *reader, uint8_t *destination, uint32_t pixelCount) {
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
    switch (reader->pixelBytes) {
    case 1: return readRow<1>(reader, destination, pixelCount);
    case 2: return readRow<2>(reader, destination, pixelCount);
    case 3: return readRow<3>(reader, destination, pixelCount);
    case 4: return readRow<4>(reader, destination, pixelCount);
    default: return readRowAnyDepth(reader, destination, pixelCount);
    }
}

void fltCloseRleReader(RleReader *reader) {
    if (reader->packetKind != READER_CLOSED) kernelFree(reader->buffer);
    reader->packetKind = READER_CLOSED;
    if (reader == &fallbackReader) fltReleaseFallbackReader();
}
