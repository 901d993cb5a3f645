/* SPDX-License-Identifier: MIT */
/*
 * tgafilter.h - the host contract of the TGA file-format module.
 *
 * A host loads the module (libtgafilter.so, tgafilter.dll) and calls its three
 * operations: fltInfo describes a file the host has opened, fltLoad decodes a
 * file row by row into the host's row callback, fltSave writes a file from rows
 * that the host's conversion callbacks hand over. DllMain is the platform's
 * notification entry; on Linux the module delivers its notifications itself.
 *
 * Records are owned by the host. The module reads and writes only the members
 * listed here and keeps no pointer into a record after an operation returns.
 *
 * Calling convention: every operation and every callback uses the platform's C
 * convention (cdecl on 32-bit Windows, the system ABI elsewhere); DllMain uses
 * the platform's notification convention (stdcall on 32-bit Windows).
 */
#ifndef TGAFILTER_H
#define TGAFILTER_H

#include <stdint.h>

#if defined(_WIN32)
#  define TGA_CALL __cdecl
#  define TGA_NOTIFY_CALL __stdcall
#  if defined(TGAFILTER_BUILDING_MODULE)
#    define TGA_API __declspec(dllexport)
#  else
#    define TGA_API __declspec(dllimport)
#  endif
#else
#  define TGA_CALL
#  define TGA_NOTIFY_CALL
#  if defined(TGAFILTER_BUILDING_MODULE)
#    define TGA_API __attribute__((visibility("default")))
#  else
#    define TGA_API
#  endif
#endif

/* Words the module only hands back to the host unchanged: wide enough for a
 * pointer, so a 64-bit host can pass one; 32 bits on 32-bit Windows. */
typedef intptr_t TgaHostWord;

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes ------------------------------------------------------------ */

/* One list gives the codes and their meaning, so a host's message table cannot
 * drift from the values: X(name, value, text).
 *
 * RESULT_BAD_CONVERSION comes from fltSave after a successful beginConversion,
 * before the file is created: the converted bitmap is null, its width or height
 * is negative or above 65535 (the header's 16-bit fields), its height differs
 * from the source bitmap's (a negative source height never matches), or its
 * bitsPerPixel differs from the request's; or the row buffer is null, or for
 * 8 bits the colour table is. No file is written; endConversion is still called
 * once. */
#define TGA_RESULT_CODES(X)                                                     \
  X(RESULT_OK, 1, "success")                                                    \
  X(RESULT_FAIL, 0, "failed (unsupported depth or width, or no reader buffer)") \
  X(RESULT_NO_MEMORY, -1, "out of memory")                                      \
  X(RESULT_WRITE_FAILED, -5, "the file could not be written completely")        \
  X(RESULT_READ_FAILED, -7, "the file is truncated or could not be read")       \
  X(RESULT_NO_FILE_NAME, -8, "no file name given")                              \
  X(RESULT_BAD_FORMAT, -9, "not a TGA file the module accepts")                 \
  X(RESULT_OPEN_FAILED, -10, "the file could not be opened")                    \
  X(RESULT_CREATE_FAILED, -14, "the file could not be created")                 \
  X(RESULT_BAD_BPP, -27, "unsupported bits per pixel")                          \
  X(RESULT_BAD_CONVERSION, -28, "the host's conversion handed back a bitmap or buffer that cannot be saved")

enum TgaResult {
/* name is an enumerator's name: it cannot stand in parentheses. */
#define TGA_RESULT_ENUM(name, value, text) name = value, /* NOLINT(bugprone-macro-parentheses) */
    TGA_RESULT_CODES(TGA_RESULT_ENUM)
#undef TGA_RESULT_ENUM
        RESULT_CODE_END_ = 2 /* not a result; keeps the list's last comma legal */
};

/* Constants --------------------------------------------------------------- */

enum TgaOrientation {
    ORIENT_TOP_DOWN = 0, /* the first stored row is the image's top row */
    ORIENT_BOTTOM_UP = 2 /* the first stored row is the image's bottom row */
};

enum TgaColorOrder {
    COLORORDER_INDEXED = 0, /* pixel values are palette indices */
    COLORORDER_STORED = 1   /* pixel bytes as stored in the file (BGR, BGRA, 5-5-5, gray) */
};

enum TgaRowFlags {
    ROWFLAG_ALWAYS = 0x3,       /* present in every row callback */
    ROWFLAG_FIRST = 0x4,        /* first row of the band */
    ROWFLAG_LAST = 0x8,         /* last row of the band */
    ROWFLAG_UNCOMPRESSED = 0x20 /* the file's pixel data are not run-length encoded */
};

/* Set by fltSave in SaveRequest.conversionFlags when writing 16, 24 or 32 bits. */
#define TGA_CONVERSION_TRUECOLOR 0x1000

/* The host's number for the TGA format, stored in ImageInfo.formatId. */
#define TGA_FORMAT_ID 4

/* The widest row fltInfo describes, per pixel depth: every row fits in 64000
 * bytes. Other depths are not described at all (fltLoad still loads 15 bits). */
#define TGA_MAX_WIDTH_8 64000
#define TGA_MAX_WIDTH_16 32000
#define TGA_MAX_WIDTH_24 20000
#define TGA_MAX_WIDTH_32 16000
#define TGA_MAX_WIDTH(bitsPerPixel)          \
  ((bitsPerPixel) == 8    ? TGA_MAX_WIDTH_8  \
   : (bitsPerPixel) == 16 ? TGA_MAX_WIDTH_16 \
   : (bitsPerPixel) == 24 ? TGA_MAX_WIDTH_24 \
   : (bitsPerPixel) == 32 ? TGA_MAX_WIDTH_32 \
                          : 0)

/* The colour table that beginConversion hands back for 8-bit saves:
 * TGA_COLOR_TABLE_HEADER_BYTES bytes the module skips, then
 * TGA_COLOR_TABLE_ENTRIES entries of TGA_COLOR_TABLE_ENTRY_BYTES bytes each
 * (blue, green, red, unused). */
#define TGA_COLOR_TABLE_HEADER_BYTES 8
#define TGA_COLOR_TABLE_ENTRIES 256
#define TGA_COLOR_TABLE_ENTRY_BYTES 4
#define TGA_COLOR_TABLE_BYTES (TGA_COLOR_TABLE_HEADER_BYTES + TGA_COLOR_TABLE_ENTRIES * TGA_COLOR_TABLE_ENTRY_BYTES)

/* Size of ImageInfo.compression, terminator included. */
#define TGA_COMPRESSION_TEXT_SIZE 32

struct KernelPalette; /* the kernel library's palette object (tgakernel.h) */

/* Records ----------------------------------------------------------------- */

/* What fltInfo fills from a file's 18-byte header. Untouched on failure. */
typedef struct ImageInfo {
    int32_t formatId;                            /* written: TGA_FORMAT_ID */
    int32_t width;                               /* written: pixels per row, from the header */
    int32_t height;                              /* written: rows, from the header */
    int32_t bitsPerPixel;                        /* written: the header's pixel depth */
    uint32_t imageSize;                          /* written: bytes with each row padded to a multiple of 4 */
    char compression[TGA_COMPRESSION_TEXT_SIZE]; /* written "Run Length" for RLE files, else untouched */
    int32_t orientation;                         /* written: ORIENT_TOP_DOWN or ORIENT_BOTTOM_UP */
    int32_t colorOrder;                          /* written: COLORORDER_INDEXED or COLORORDER_STORED */
} ImageInfo;

/* Argument of fltInfo. */
typedef struct InfoRequest {
    TgaHostWord hostReserved; /* the host's own; not used by the module */
    int32_t file;             /* kernel file handle open for reading; the module moves its position */
    ImageInfo *info;          /* the record to fill */
} InfoRequest;

/* The host's description of a bitmap: the load's target, the save's source. */
typedef struct BitmapDesc {
    int32_t width;                 /* pixels per row; read by the load (set it first) and the save */
    int32_t height;                /* rows; read by the save */
    int32_t bitsPerPixel;          /* the host bitmap's depth; read by the load (1, 4, 8, 16, 24, 32) */
    int32_t colors;                /* written by the load: palette colours, 0 to 256 */
    struct KernelPalette *palette; /* written by the load for depths up to 8 with colours; the host owns it */
    int32_t orientation;           /* written by the load; read by the save to order rows */
    int32_t colorOrder;            /* written by the load */
} BitmapDesc;

/* Receives each loaded row. lineBuffer holds the row exactly as stored in the
 * file (width x bytes per pixel of the file's depth); rowIndex counts rows of
 * the band in file order from 0; rowsInBuffer is always 1. Return 1 to go on;
 * any other value ends the load and becomes fltLoad's result. */
typedef int32_t(TGA_CALL *TgaRowCallback)(TgaHostWord callbackContext, BitmapDesc *bitmap, uint8_t *lineBuffer,
                                          int32_t flags, int32_t rowIndex, int32_t rowsInBuffer,
                                          TgaHostWord callbackParam);

/* Argument of fltLoad; the module never writes it. */
typedef struct LoadRequest {
    const char *fileName;        /* file to load; null is refused with RESULT_NO_FILE_NAME */
    BitmapDesc *bitmap;          /* target; width and bitsPerPixel set by the host */
    TgaRowCallback rowCallback;  /* receives every row */
    TgaHostWord callbackParam;   /* handed unchanged to rowCallback as its last argument */
    int32_t bufferSizeHint;      /* bytes asked for the read buffer; 0 or less: none (uncompressed) */
    int32_t firstRow;            /* uncompressed only: first band row, counted from the image's top */
    int32_t rowCount;            /* uncompressed only: rows in the band. Rows of the band that
                                   lie outside the stored rows are never delivered: the load
                                   delivers the band's rows up to the first missing one, then
                                   ends with RESULT_READ_FAILED (a band starting above the
                                   image's first stored row delivers nothing). */
    TgaHostWord callbackContext; /* handed unchanged to rowCallback as its first argument */
} LoadRequest;

/* Prepares the conversion of bitmap to bitsPerPixel and hands back, through the
 * addresses, the converted bitmap's description, a buffer for one converted row
 * and (for 8 bits) a colour table: 8 bytes, then 256 entries of blue, green,
 * red and an unused byte (TGA_COLOR_TABLE_* above). `one` is always 1. Result 1 or more is success. */
typedef int32_t(TGA_CALL *TgaBeginConversion)(BitmapDesc *bitmap, BitmapDesc **convertedBitmap, int32_t bitsPerPixel,
                                              int32_t *conversionFlags, uint8_t **rowBuffer, int32_t one,
                                              TgaHostWord conversionArg1, TgaHostWord conversionArg2,
                                              uint8_t **colorTable);

/* Fills rowBuffer with source row `row` (0 is the source bitmap's first row)
 * converted. Result 1 continues; any other value ends the save as its result. */
typedef int32_t(TGA_CALL *TgaGetConvertedRow)(BitmapDesc *bitmap, BitmapDesc *convertedBitmap, uint8_t *rowBuffer,
                                              int32_t row, int32_t one, int32_t conversionFlags,
                                              TgaHostWord conversionArg1, TgaHostWord conversionArg2,
                                              uint8_t *colorTable);

/* Releases what beginConversion prepared. Called exactly once whenever
 * beginConversion was called, after the file is closed. Result not used. */
typedef int32_t(TGA_CALL *TgaEndConversion)(BitmapDesc *bitmap, BitmapDesc **convertedBitmap, int32_t *conversionFlags,
                                            uint8_t **rowBuffer, uint8_t **colorTable);

/* Argument of fltSave. */
typedef struct SaveRequest {
    const char *fileName;               /* file to create (emptied when it exists) */
    BitmapDesc *bitmap;                 /* source: height and orientation are read */
    int32_t bitsPerPixel;               /* depth to write: 8 (colour-mapped), 16, 24 or 32 */
    int32_t conversionFlags;            /* host flags; the module sets TGA_CONVERSION_TRUECOLOR above 8 bits */
    TgaHostWord conversionArg1;         /* handed unchanged to beginConversion and getConvertedRow */
    TgaHostWord conversionArg2;         /* likewise */
    TgaBeginConversion beginConversion; /* host conversion: prepare */
    TgaEndConversion endConversion;     /* host conversion: release */
    TgaGetConvertedRow getConvertedRow; /* host conversion: one row */
} SaveRequest;

/* Operations -------------------------------------------------------------- */

/* Reads the 18-byte header of request->file from byte 0 and fills
 * *request->info. RESULT_OK; RESULT_FAIL when the header cannot be read in full,
 * the depth is not 8, 16, 24 or 32 or the width exceeds its depth's limit;
 * RESULT_BAD_FORMAT when the header is not an accepted TGA header. */
TGA_API int32_t TGA_CALL fltInfo(InfoRequest *request);

/* Opens request->fileName, sets up the bitmap's colors, palette, orientation
 * and colorOrder, and delivers the rows to rowCallback. Result RESULT_OK, a
 * failure code, or the value with which rowCallback stopped the load. */
TGA_API int32_t TGA_CALL fltLoad(LoadRequest *request);

/* Writes an uncompressed TGA file from rows the host converts. Result
 * RESULT_OK, a failure code, or a conversion callback's result passed on:
 * RESULT_BAD_BPP (no callback called), RESULT_BAD_CONVERSION (no file made),
 * RESULT_CREATE_FAILED (also for a null fileName), RESULT_WRITE_FAILED (the
 * file keeps what was written). */
TGA_API int32_t TGA_CALL fltSave(SaveRequest *request);

/* The three operations as a host finds them (dlsym, GetProcAddress). */
typedef int32_t(TGA_CALL *TgaInfoFunction)(InfoRequest *request);
typedef int32_t(TGA_CALL *TgaLoadFunction)(LoadRequest *request);
typedef int32_t(TGA_CALL *TgaSaveFunction)(SaveRequest *request);

/* Platform notification entry (reason: 0 process detach, 1 process attach,
 * 2 thread attach, 3 thread detach). The loader calls it; hosts do not. */
#if !defined(_WIN32) || defined(TGAFILTER_DECLARE_DLLMAIN)
TGA_API int32_t TGA_NOTIFY_CALL DllMain(void *module, uint32_t reason, void *reserved);
#endif

#ifdef __cplusplus
}
#endif

#endif /* TGAFILTER_H */
