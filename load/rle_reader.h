// SPDX-License-Identifier: MIT
// The run-length packet reader: decodes a TGA packet stream one row at a
// time, packets running on across row ends, using the calling thread's
// RleReader record. The record is declared, made, closed and freed here; the
// module (module/thread_state.h) keeps one per thread as an opaque block and
// releases it through readerRecordKind.
#ifndef TGA_LOAD_RLE_READER_H
#define TGA_LOAD_RLE_READER_H

#include <stdint.h>

enum { PACKET_RAW = 0, PACKET_RUN = 0x80, READER_CLOSED = -1 };

// How the reader picks the packet loop for 1-byte pixels: sampling the
// order of the packets' kinds (with the branching loop), then for a span of
// bytes the loop that branches on the kind or the one that picks by
// conditional moves.
enum { ORDER_SAMPLING = 0, ORDER_BRANCHING = 1, ORDER_CONDITIONAL = 2 };

enum {
    RLE_BUFFER_MAX = 8192,  // largest read buffer
    RLE_BUFFER_MIN = 2048,  // smallest starting size
    RLE_BUFFER_FLOOR = 128  // smallest buffer accepted when memory is short
};

// The run-length reader's state, one record per thread, kept from one row of
// a load to the next.
struct RleReader {
    uint8_t *buffer;      // read buffer from kernelAlloc; owned from open to close
    uint8_t *bufferEnd;   // buffer + bufferSize
    uint8_t *cursor;      // next byte to decode; at or past dataEnd the buffer is exhausted
    uint32_t bufferSize;  // bytes, RLE_BUFFER_FLOOR to RLE_BUFFER_MAX
    int32_t pixelBytes;   // 1 to 4
    int32_t file;         // kernel handle the packets come from; never opened or closed here
    int32_t packetKind;   // PACKET_RAW, PACKET_RUN, or READER_CLOSED while no buffer is held
    uint32_t packetLeft;  // pixels of the current packet not yet delivered; 0: next byte is a header
    uint8_t runPixel[4];  // the current run's pixel, bytes in file order
    uint8_t *dataEnd;     // end of the bytes the last fill delivered; never decode past it
    // 1-byte pixels: which packet loop decodes (see decodeBytePackets).
    uint32_t orderPackets;  // packets counted in the current sample of the kinds' order
    uint32_t orderChanges;  // of those, the ones followed by a packet of the other kind
    uint32_t orderBytes;    // sampling: the bytes the sample decoded; otherwise those left before the next sample
    int32_t orderLoop;      // ORDER_SAMPLING, ORDER_BRANCHING or ORDER_CONDITIONAL
};

// The calling thread's record (fltGetThreadState's, typed), or the
// fallback record; never null.
RleReader *fltThreadReader();
// The record for threads that have none (fallbackReader), read-only: for
// tests, which check that a load left it closed.
const RleReader *fltFallbackReader();

// Prepares the calling thread's reader for a load of file (positioned at the
// pixel data) with pixels of pixelBytes (1 to 4). 0 with *opened set to the
// record every later call of this load must use; -1 when no buffer of at
// least RLE_BUFFER_FLOOR bytes could be had, or the thread's reader is busy.
int32_t fltOpenRleReader(int32_t file, int32_t pixelBytes, int32_t bufferSizeHint, RleReader **opened);

// Decodes the next pixelCount pixels into destination, which has room for
// pixelCount x pixelBytes bytes. 0 when the row is complete; -1 when the file
// ended first (destination then holds part of the row).
int32_t fltReadRleRow(RleReader *reader, uint8_t *destination, uint32_t pixelCount);

// Frees the reader's buffer, if any; the reader is closed afterwards.
void fltCloseRleReader(RleReader *reader);

#endif
