// The run-length packet reader: decodes a TGA packet stream one row at a
// time, packets running on across row ends, using the calling thread's
// RleReader record.
#ifndef TGA_LOAD_RLE_READER_H
#define TGA_LOAD_RLE_READER_H

#include <stdint.h>

#include "rle_record.h"

enum {
    RLE_BUFFER_MAX = 8192,   // largest read buffer
    RLE_BUFFER_MIN = 2048,   // smallest starting size
    RLE_BUFFER_FLOOR = 128   // smallest buffer accepted when memory is short
};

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
