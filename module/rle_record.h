// RleReader: the run-length reader's state, one record per thread, kept from
// one row of a load to the next.
#ifndef TGA_MODULE_RLE_RECORD_H
#define TGA_MODULE_RLE_RECORD_H

#include <stdint.h>

enum {
    PACKET_RAW = 0,
    PACKET_RUN = 0x80,
    READER_CLOSED = -1
};

struct RleReader {
    uint8_t *buffer;     // read buffer from kernelAlloc; owned from open to close
    uint8_t *bufferEnd;  // buffer + bufferSize
    uint8_t *cursor;     // next byte to decode; at or past dataEnd the buffer is exhausted
    uint32_t bufferSize; // bytes, RLE_BUFFER_FLOOR to RLE_BUFFER_MAX
    int32_t pixelBytes;  // 1 to 4
    int32_t file;        // kernel handle the packets come from; never opened or closed here
    int32_t packetKind;  // PACKET_RAW, PACKET_RUN, or READER_CLOSED while no buffer is held
    uint32_t packetLeft; // pixels of the current packet not yet delivered; 0: next byte is a header
    uint8_t runPixel[4]; // the current run's pixel, bytes in file order
    uint8_t *dataEnd;    // end of the bytes the last fill delivered; never decode past it
    int32_t registryCell; // index in the module's list of live records, or -1
};

#endif
