/* SPDX-License-Identifier: MIT */
/*
 * tgahostkit.h - what every host of the TGA module needs beside the module.
 *
 * The module hands rows back exactly as the file stores them and describes only
 * the 18-byte header. A host that wants upright 8-bit pixels also needs the
 * header's other facts (image class, attribute bits, right-to-left), the TGA 2.0
 * extension area, an alpha rule, the conversion of stored rows and the order of
 * bands. The kit (libtgahostkit) gives all of that, built on the kernel library
 * and on a module it opens at run time like any host; it never links the module.
 *
 * Every function is plain C, takes plain records and returns a result word:
 * TGAKIT_OK (1) or a RESULT_* code of tgafilter.h (0 or negative). Records are
 * fixed-layout (32-bit integers and byte arrays), so that foreign-function
 * hosts (Python's ctypes) can mirror them.
 */
#ifndef TGAHOSTKIT_H
#define TGAHOSTKIT_H

#include <stddef.h>
#include <stdint.h>

#include "tgafilter.h"

#if defined(_WIN32)
#  if defined(TGAHOSTKIT_BUILDING)
#    define TGAKIT_API __declspec(dllexport)
#  else
#    define TGAKIT_API __declspec(dllimport)
#  endif
#else
#  if defined(TGAHOSTKIT_BUILDING)
#    define TGAKIT_API __attribute__((visibility("default")))
#  else
#    define TGAKIT_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TGAKIT_OK 1

/* The kit's own result word: a file read in more than one pass (the bands of
 * a load, or a load after the view was read) was replaced or changed between
 * the passes. tgaKitResultText gives "the file changed while it was read". */
#define TGAKIT_FILE_CHANGED (-40)

/* The kit's own result word: the temporary file that holds the stored rows of
 * a load over the memory budget (tgaKitSetMemoryBudget) could not be made,
 * written or read back (errno is kept: ENOSPC for a full disk).
 * tgaKitResultText gives "the stored rows could not be kept in a temporary
 * file". */
#define TGAKIT_TEMPORARY_FAILED (-41)

/* The module ---------------------------------------------------------------- */

/* An opened module and its three operations, found by name. */
typedef struct TgaModule {
    void *handle;         /* dlopen / LoadLibrary handle; null when not open */
    TgaInfoFunction info; /* fltInfo */
    TgaLoadFunction load; /* fltLoad */
    TgaSaveFunction save; /* fltSave */
    char path[4096];      /* the file that was opened */
} TgaModule;

/* Opens the module: explicitPath when not null or empty, else $TGAFILTER_MODULE
 * when set, else the module beside the running program, else beside the kit
 * library itself (the installation's library folder). TGAKIT_OK, or
 * RESULT_OPEN_FAILED with the reason (the loader's own text and every place
 * tried) in error, cut to errorSize bytes with its terminator. */
TGAKIT_API int32_t tgaKitOpenModule(const char *explicitPath, TgaModule *module, char *error, size_t errorSize);

/* Closes a module opened by tgaKitOpenModule; a closed record is left as is. */
TGAKIT_API void tgaKitCloseModule(TgaModule *module);

/* The text for a result word: the module's RESULT_* codes, TGAKIT_OK, and
 * "stopped with an unknown result" for any other value. Never null. */
TGAKIT_API const char *tgaKitResultText(int32_t code);

/* The name of a result word ("RESULT_READ_FAILED"); "unknown" for others. */
TGAKIT_API const char *tgaKitResultName(int32_t code);

/* The header view ---------------------------------------------------------- */

enum TgaImageClass {
    TGAKIT_CLASS_NONE = 0,         /* image type 0 or unknown */
    TGAKIT_CLASS_COLOR_MAPPED = 1, /* types 1 and 9 */
    TGAKIT_CLASS_TRUE_COLOR = 2,   /* types 2 and 10 */
    TGAKIT_CLASS_GRAY = 3          /* types 3 and 11 */
};

/* Warnings a view can carry, as bits of TgaHeaderView.warnings. */
enum TgaKitWarning {
    TGAKIT_WARN_EXTENSION_BAD_OFFSET = 0x1, /* the footer points outside the file or into the header/pixels */
    TGAKIT_WARN_EXTENSION_BAD_SIZE = 0x2,   /* the area's size field is not 495 */
    TGAKIT_WARN_EXTENSION_TRUNCATED = 0x4,  /* the area runs past the file's end */
    TGAKIT_WARN_ALPHA_UNDEFINED = 0x8,      /* attributes type 1 or 2: alpha treated as none */
    TGAKIT_WARN_ATTRIBUTE_BITS = 0x10,      /* attribute bits that the depth cannot hold */
    TGAKIT_WARN_DATE_INVALID = 0x20,        /* the area's date and time of saving is no real one */
    TGAKIT_WARN_JOB_TIME_INVALID = 0x40     /* the area's job time has minutes or seconds above 59 */
};

/* The TGA 2.0 extension area (495 bytes, found through the 26-byte footer that
 * ends in "TRUEVISION-XFILE." and a NUL). Texts are NUL-terminated copies;
 * numbers are 0 where the file stores 0 ("not set"). */
typedef struct TgaExtension {
    int32_t present;        /* 1 when a valid area was read; every other member 0 otherwise */
    int32_t attributesType; /* 0 no alpha, 1 and 2 undefined, 3 alpha, 4 premultiplied */
    char authorName[41];
    char comments[4][81]; /* four lines of 80 characters */
    char jobName[41];
    char softwareId[41];
    char softwareLetter;                            /* the version's letter, ' ' or 0 when none */
    int32_t year, month, day, hour, minute, second; /* date and time of saving */
    int32_t jobHours, jobMinutes, jobSeconds;
    int32_t softwareVersion; /* version x 100 */
    uint32_t keyColor;       /* A, R, G, B from the high byte down */
    int32_t aspectNumerator, aspectDenominator;
    int32_t gammaNumerator, gammaDenominator;
    uint32_t colorCorrectionOffset, postageStampOffset, scanLineOffset;
    int32_t stampWidth, stampHeight; /* the postage stamp's size, 0 when there is none */
} TgaExtension;

/* Which file a view was read from, as the file system tells it; a load
 * compares it before each pass over the file. */
typedef struct TgaFileIdentity {
    int32_t known;    /* 1 when the members below were told; 0 (a file the system cannot stat) */
    int32_t reserved; /* 0 */
    uint64_t device;
    uint64_t inode; /* the file's number on its device */
    int64_t size;
    int64_t modifiedSeconds;
    int64_t modifiedNanoseconds;
} TgaFileIdentity;

/* What a host needs to know of a TGA file before and while it loads it. */
typedef struct TgaHeaderView {
    int32_t bytesRead; /* 18 when the whole header was there */
    int32_t idLength, colorMapType, imageType;
    int32_t colorMapFirst, colorMapLength, colorMapEntrySize;
    int32_t xOrigin, yOrigin, width, height, pixelDepth, descriptor;
    int32_t imageClass;    /* TgaImageClass */
    int32_t runLength;     /* 1 for types 9, 10, 11 */
    int32_t attributeBits; /* descriptor bits 0-3 */
    int32_t rightToLeft;   /* descriptor bit 4 */
    int32_t topToBottom;   /* descriptor bit 5 */
    int32_t pixelBytes;    /* (pixelDepth + 7) / 8 */
    int32_t loadable;      /* 1 when the module's fltLoad accepts the header (15 bits included) */
    int32_t describable;   /* 1 when fltInfo accepts it (8, 16, 24, 32 bits within the width limits) */
    uint32_t warnings;     /* TgaKitWarning bits */
    int64_t fileSize;      /* bytes in the file, -1 when it cannot be told */
    uint8_t imageId[256];  /* the image ID field, idLength bytes of it (0 to 255) */
    int32_t imageIdBytes;  /* how many of them the file held */
    TgaExtension extension;
    /* The format's answers, so that a host computes none of them: */
    int32_t
        hostDepth; /* the BitmapDesc.bitsPerPixel fltLoad takes for the file: 8, 16, 24 or 32 (8 without a header) */
    int64_t pixelDataOffset; /* where the pixel data start: after the header, the image ID and the colour map */
    int64_t fewestDataBytes; /* the fewest bytes of pixel data that can hold the header's pixels */
    int32_t holdsPixels;     /* 0 when the file is too short for its pixels (fileSize known, header loadable) */
    /* Read with the header, so that a load needs no other look at the file: */
    uint8_t startBytes[18];     /* the file's first bytes, bytesRead of them (for a host's content sniff) */
    int32_t colorMapAlphaRead;  /* 1 when colorMapAlpha holds a 32-bit colour map's alpha */
    uint8_t colorMapAlpha[256]; /* the alpha of palette index i (map entry i - colorMapFirst); 255 elsewhere */
    TgaFileIdentity identity;   /* set by tgaKitReadHeaderOfFile; unknown (0) from tgaKitReadHeader */
} TgaHeaderView;

/* Reads the view of an open kernel file (from byte 0; the file's position is
 * moved). TGAKIT_OK when 18 header bytes were read (the view is filled even
 * when the header is one the module refuses); RESULT_READ_FAILED for a shorter
 * file (bytesRead says how much). A 32-bit colour map's alpha is read too
 * (colorMapAlphaRead stays 0 when the map is cut short). */
TGAKIT_API int32_t tgaKitReadHeader(int32_t file, TgaHeaderView *view);

/* The header's size in bytes (18): what a host reads to sniff a file. */
TGAKIT_API int32_t tgaKitHeaderBytes(void);

/* The view of count header bytes already in memory (a content sniff's):
 * the header's fields and answers, without the image ID, the extension area
 * or the file's size (fileSize -1, holdsPixels 1). TGAKIT_OK for a whole
 * header; RESULT_READ_FAILED for fewer bytes (bytesRead says how many). */
TGAKIT_API int32_t tgaKitParseHeader(const uint8_t *bytes, int32_t count, TgaHeaderView *view);

/* Opens fileName through the kernel library and reads its view, with the
 * file's identity. RESULT_OPEN_FAILED when it cannot be opened (errno is
 * kept), else as tgaKitReadHeader. */
TGAKIT_API int32_t tgaKitReadHeaderOfFile(const char *fileName, TgaHeaderView *view);

/* The text of one warning bit ("the extension area's size field is not 495"). */
TGAKIT_API const char *tgaKitWarningText(uint32_t warning);

/* Why the module refuses this view, as a sentence that names what is wrong
 * (file too short, not a TGA image type, unsupported depth, width above the
 * depth's limit); an empty string when it is accepted. */
TGAKIT_API const char *tgaKitRefusalText(const TgaHeaderView *view);

/* Alpha -------------------------------------------------------------------- */

enum TgaAlphaRule {
    TGAKIT_ALPHA_AUTO = 0,  /* the extension area decides, else the attribute bits; all-zero alpha is opaque */
    TGAKIT_ALPHA_KEEP = 1,  /* the stored alpha whenever the depth has an alpha channel */
    TGAKIT_ALPHA_OPAQUE = 2 /* no alpha */
};

enum TgaAlphaKind { TGAKIT_ALPHA_NONE = 0, TGAKIT_ALPHA_STRAIGHT = 1, TGAKIT_ALPHA_PREMULTIPLIED = 2 };

/* The alpha a file declares under a rule, from the header and the extension
 * area (before any pixel is seen): auto takes a valid extension area's
 * attributes type (3 straight, 4 premultiplied, 0 to 2 none), else attribute
 * bits above 0 mean straight alpha where the depth holds one (bit 15 at 16 bits,
 * the fourth byte at 32, the map entries' at 32-bit colour maps, the second
 * byte of 16-bit gray). The "all alpha zero means opaque" part of auto needs
 * the pixels: tgaKitLoad applies it. */
TGAKIT_API int32_t tgaKitDeclaredAlpha(const TgaHeaderView *view, int32_t rule);

/* Row conversion ----------------------------------------------------------- */

enum TgaPixelFormat {
    TGAKIT_FORMAT_NATURAL = 0, /* ask for the file's own: see tgaKitNaturalFormat */
    TGAKIT_FORMAT_GRAY = 1,    /* 1 byte a pixel */
    TGAKIT_FORMAT_GRAY_ALPHA = 2,
    TGAKIT_FORMAT_RGB = 3,
    TGAKIT_FORMAT_RGBA = 4,
    TGAKIT_FORMAT_INDEX = 5 /* colour-mapped files only: the stored index, with TgaRowConverter.palette */
};

/* The format that keeps what the file holds and no more: INDEX for
 * colour-mapped files, GRAY or GRAY_ALPHA for gray ones, RGB or RGBA for true
 * colour, with alpha as the declared kind under the rule says. */
TGAKIT_API int32_t tgaKitNaturalFormat(const TgaHeaderView *view, int32_t alphaKind);

/* Bytes a pixel of a format takes (1 to 4). */
TGAKIT_API int32_t tgaKitFormatBytes(int32_t format);

/* Everything a row conversion needs, prepared once per load. */
typedef struct TgaRowConverter {
    int32_t width;           /* pixels per row */
    int32_t pixelBytes;      /* stored bytes a pixel */
    int32_t storedKind;      /* the kit's own: how stored pixels are read */
    int32_t format;          /* TgaPixelFormat written (never NATURAL) */
    int32_t alphaKind;       /* TgaAlphaKind applied: premultiplied pixels are written straight */
    int32_t mirror;          /* 1 for right-to-left files: the row is reversed */
    int32_t paletteColors;   /* colours of palette (0 to 256) */
    int32_t paletteHasAlpha; /* 1 when an entry's alpha is below 255 */
    uint8_t palette[256][4]; /* R, G, B, A of each index (colour-mapped files) */
} TgaRowConverter;

/* Prepares a converter for a view at format (NATURAL picks the natural one)
 * with alphaKind (as tgaKitDeclaredAlpha, or TGAKIT_ALPHA_NONE). paletteEntries
 * is what the module's palette object holds (256 entries of blue, green, red, 0;
 * kernelPaletteEntries) or null; the alpha of 32-bit colour-map entries,
 * which the palette object does not keep, is read from the file by the kit
 * when file names the same file, else taken from the view's colorMapAlpha when
 * the view holds it (file -1: opaque entries otherwise). TGAKIT_OK, or
 * RESULT_BAD_FORMAT for a view or format the kit cannot convert (INDEX for a
 * file that is not colour-mapped, a depth the module does not load). */
TGAKIT_API int32_t tgaKitPrepareConverter(TgaRowConverter *converter, const TgaHeaderView *view, int32_t format,
                                          int32_t alphaKind, const uint8_t *paletteEntries, int32_t paletteColors,
                                          int32_t file);

/* Converts one stored row (as the row callback receives it: width x pixelBytes
 * bytes) into out (width x tgaKitFormatBytes(format) bytes), mirrored for
 * right-to-left files. 15/16-bit colours widen v x 255 / 31. out must not
 * overlap storedRow. The loop for the record's kind, alpha and format (SIMD
 * where the processor has it) is chosen before the row's first pixel. */
TGAKIT_API void tgaKitConvertRow(const TgaRowConverter *converter, const uint8_t *storedRow, uint8_t *out);

/* Bands (uncompressed files) ---------------------------------------------- */

/* One band to ask fltLoad for: LoadRequest.firstRow and rowCount. */
typedef struct TgaBand {
    int32_t firstRow; /* counted from the picture's top */
    int32_t rowCount;
} TgaBand;

/* The number of bands of bandHeight rows (the last may be shorter) that cover
 * the view's height; 0 for a height of 0 or a bandHeight below 1. */
TGAKIT_API int32_t tgaKitBandCount(const TgaHeaderView *view, int32_t bandHeight);

/* Band `index` (0 is the picture's top band). */
TGAKIT_API TgaBand tgaKitBand(const TgaHeaderView *view, int32_t bandHeight, int32_t index);

/* The picture row (0 is the top) of the rowIndex-th row the module delivers
 * for band (a bottom-up file delivers a band's bottom row first), or of a
 * whole load when band is null. */
TGAKIT_API int32_t tgaKitPictureRow(const TgaHeaderView *view, const TgaBand *band, int32_t rowIndex);

/* Whole loads -------------------------------------------------------------- */

/* Receives the picture's rows, top row first, converted: width x
 * tgaKitFormatBytes(format) bytes. Return 1 to go on; any other value ends the
 * load and becomes tgaKitLoad's result. */
typedef int32_t (*TgaKitRowSink)(void *context, const TgaRowConverter *converter, int32_t pictureRow,
                                 const uint8_t *pixels);

typedef struct TgaKitLoadOptions {
    int32_t format;         /* TgaPixelFormat; NATURAL by default (0) */
    int32_t alphaRule;      /* TgaAlphaRule; AUTO by default (0) */
    int32_t bandHeight;     /* rows a band for uncompressed bottom-up files; 0: bands of 8 MB */
    int32_t bufferSizeHint; /* LoadRequest.bufferSizeHint; 0 picks 65536 */
} TgaKitLoadOptions;

/* What a load found out, filled before the first row reaches the sink. */
typedef struct TgaKitLoadResult {
    TgaHeaderView view;
    TgaRowConverter converter; /* its format, alphaKind and palette are those the rows have */
    int32_t alphaAllZero;      /* 1 when auto found every alpha value 0 and wrote the picture opaque */
    int32_t rowsDelivered;     /* picture rows handed to the sink */
} TgaKitLoadResult;

/* Loads fileName through module and hands every picture row, top first, to
 * sink: top-down files stream straight through, uncompressed bottom-up files are
 * read in bands from the top, bottom-up run-length files keep their stored rows
 * (at the file's depth; in a temporary file over the memory budget) until the
 * last has come. Under the auto rule a file that
 * declares alpha is checked for an all-zero alpha, which is written opaque: by
 * a scan load first that stops at the first non-zero alpha, or for bottom-up
 * run-length files over the stored rows as they come. TGAKIT_OK, the module's
 * result, RESULT_NO_MEMORY, TGAKIT_FILE_CHANGED, TGAKIT_TEMPORARY_FAILED (the
 * stored rows of a file over the memory budget), or the sink's. result may be
 * null. */
TGAKIT_API int32_t tgaKitLoad(const TgaModule *module, const char *fileName, const TgaKitLoadOptions *options,
                              TgaKitRowSink sink, void *context, TgaKitLoadResult *result);

/* As tgaKitLoad, with the view the host has read of fileName already
 * (tgaKitReadHeaderOfFile), so that the file is opened once for the view and
 * once for each module load: a file takes one fltLoad (an uncompressed
 * bottom-up one one for each band of at least 8 MB), and the auto rule's scan
 * one more, except for bottom-up run-length files, whose scan runs over the
 * rows the load keeps anyway. A null view: the kit reads it. The file's
 * identity (the view's, else the kit's own look at the start) is checked
 * before each module load: TGAKIT_FILE_CHANGED when it differs. */
TGAKIT_API int32_t tgaKitLoadWithView(const TgaModule *module, const char *fileName, const TgaHeaderView *view,
                                      const TgaKitLoadOptions *options, TgaKitRowSink sink, void *context,
                                      TgaKitLoadResult *result);

/* As tgaKitLoadWithView, but every row goes to sink in the order the file
 * stores it, with its picture row: a bottom-up file's bottom row first. No
 * row is kept and no band read, so a host that can place rows anywhere (a
 * file it writes at offsets) needs no memory for the picture: one fltLoad,
 * and the auto rule's scan one more before it for a file that declares
 * alpha. Results as tgaKitLoadWithView's, TGAKIT_TEMPORARY_FAILED aside. */
TGAKIT_API int32_t tgaKitLoadInStoredOrder(const TgaModule *module, const char *fileName, const TgaHeaderView *view,
                                           const TgaKitLoadOptions *options, TgaKitRowSink sink, void *context,
                                           TgaKitLoadResult *result);

/* The memory budget of the stored rows, 256 MiB unless a host sets another. */
#define TGAKIT_DEFAULT_MEMORY_BUDGET ((int64_t)256 << 20)

/* Sets the memory that the stored rows of a bottom-up run-length load may
 * take, for every load of the process that starts after the call (on any
 * thread): a file whose stored rows (width x height x bytes per pixel) are
 * more than bytes keeps them in a temporary file instead, written in bands
 * (bands of at most 8 MiB, and of no more than bytes, but of one row at
 * least) and read back band by band, bottom band of the file first. The file
 * has no name while the load runs (O_TMPFILE in $TMPDIR, else in /tmp; on
 * Windows one deleted on close in the system's temporary folder), so that no
 * way out of the process leaves it behind. bytes of 0 or less restores
 * TGAKIT_DEFAULT_MEMORY_BUDGET. Returns the budget in force before the call. */
TGAKIT_API int64_t tgaKitSetMemoryBudget(int64_t bytes);

/* The memory budget in force: what a host's own whole-picture buffers of a
 * bottom-up run-length load should stay within too. */
TGAKIT_API int64_t tgaKitMemoryBudget(void);

/* Sets how many threads a whole load (tgaKitLoadPicture) or a save
 * (tgaKitSave) of a picture of 8 MiB or more may use, the calling thread
 * included, for every one that starts after the call: an uncompressed file's
 * load goes in bands, one on each thread; a run-length file's rows are
 * converted by a thread beside the one that decodes them; a save of a picture
 * in memory has its rows converted ahead by a thread beside the one that
 * writes them. 1 keeps everything on the calling thread; 0 or less (the
 * default) lets the kit use as many as the processors the process may run on
 * (its affinity mask, capped by a cgroup CPU quota). Returns the setting in
 * force before the call (0 for the default). */
TGAKIT_API int32_t tgaKitSetThreads(int32_t threads);

/* Opens a temporary file that no way out of the process leaves behind, the
 * one the stored rows use: without a name (O_TMPFILE in $TMPDIR, else in
 * /tmp; where neither takes one, a file made there and removed at once, in
 * tgaKitOutputRemoveAll's table for that moment; on Windows one deleted on
 * close in the system's temporary folder). Returns its descriptor, open for
 * reading and writing, which the caller closes; -1 with errno set when none
 * can be had. */
TGAKIT_API int tgaKitOpenUnnamedTemporary(void);

/* Where a whole load places the picture, asked once the rows' format is
 * settled (result's converter and view are filled) and before the first row:
 * the address of the top row's first byte, with *stride set to the bytes from
 * a row to the one below (at least width x tgaKitFormatBytes(format)). Null
 * ends the load with RESULT_NO_MEMORY. */
typedef uint8_t *(*TgaKitPictureBuffer)(void *context, const TgaKitLoadResult *result, size_t *stride);

/* Loads the whole picture of fileName into the host's buffer (from buffer),
 * each row converted straight into its upright place, with no kept rows: one
 * fltLoad, or for an uncompressed file of at least 8 MiB of picture one
 * fltLoad a band on each of the threads the kit may use (tgaKitSetThreads;
 * bands of 4 MiB at least, 8 at most), the top band on the calling thread,
 * which alone calls buffer. The auto rule's scan, when it runs, is one short
 * load before. view as tgaKitLoadWithView; options' bandHeight is not used.
 * Rows a failed load never reached are left as the buffer had them; result's
 * rowsDelivered counts the rows placed. A file too short for the pixels its
 * header claims is RESULT_READ_FAILED before any load (no buffer is asked
 * for). TGAKIT_OK, the module's result, RESULT_NO_MEMORY, TGAKIT_FILE_CHANGED,
 * or RESULT_FAIL for a stride below a row's bytes. */
TGAKIT_API int32_t tgaKitLoadPicture(const TgaModule *module, const char *fileName, const TgaHeaderView *view,
                                     const TgaKitLoadOptions *options, TgaKitPictureBuffer buffer, void *context,
                                     TgaKitLoadResult *result);

/* Told that a whole load has placed a row: its picture row (0 the top). A
 * bottom-up file's rows come bottom row first, a top-down file's top first,
 * each once. Return 1 to go on; any other value ends the load and becomes
 * its result. */
typedef int32_t (*TgaKitRowPlaced)(void *context, int32_t pictureRow);

/* As tgaKitLoadPicture, and placed (which may be null) is told of each row
 * as soon as it is in the buffer, so that a host can use the rows a load has
 * placed while it places the others. context goes to buffer and placed. */
TGAKIT_API int32_t tgaKitLoadPictureWatched(const TgaModule *module, const char *fileName, const TgaHeaderView *view,
                                            const TgaKitLoadOptions *options, TgaKitPictureBuffer buffer,
                                            TgaKitRowPlaced placed, void *context, TgaKitLoadResult *result);

/* Writing the extension area ---------------------------------------------- */

/* Appends a TGA 2.0 extension area holding extension's members (texts cut to
 * their fields, numbers as 16-bit words; `present` and the postage stamp's
 * size are not written, the colour-correction, postage-stamp and scan-line
 * offsets are) and the 26-byte footer that points at it, at the end of an
 * open kernel file (opened for writing; its position is moved). TGAKIT_OK, or
 * RESULT_WRITE_FAILED when the file does not take all 521 bytes (part of them
 * may be there then), RESULT_BAD_FORMAT for a null record or a file already
 * beyond the 4 GB the footer's offset can address. */
TGAKIT_API int32_t tgaKitWriteExtension(int32_t file, const TgaExtension *extension);

/* The safe output ----------------------------------------------------------- */

/* A file is written under a temporary name beside the file it replaces and
 * renamed over it only when complete, flushed and given the replaced file's
 * permissions (a new file's otherwise): a failure at any point leaves what was
 * there before, and no temporary. A symbolic link as the target is written
 * through: the link stays a link and its target is replaced (a dangling link's
 * target is created). A read-only existing file is replaced as `mv` would.
 * A device or pipe as the target is written in place.
 *
 *   TgaKitOutput output;
 *   if (tgaKitOutputBegin(target, 0, &output) != TGAKIT_OK) ... output.message;
 *   ... write output.descriptor, or open output.path by name (fltSave) ...
 *   if (tgaKitOutputCommit(&output) != TGAKIT_OK) ... output.message;
 *   (or tgaKitOutputAbandon(&output) on a failure of one's own)
 */

enum TgaKitOutputFlag {
    TGAKIT_OUTPUT_NO_CLOBBER = 0x1, /* an existing target is left alone: begin and commit refuse it */
    TGAKIT_OUTPUT_IN_PLACE = 0x2    /* the target itself is written, no temporary (a memory file's name) */
};

#define TGAKIT_PATH_BYTES 4096

typedef struct TgaKitOutput {
    char path[TGAKIT_PATH_BYTES]; /* where a writer by name writes: the temporary (the target when inPlace) */
    int32_t descriptor;           /* the system's descriptor (the C runtime's on Windows), open for reading
                                     and writing on path; the kit closes it; -1 when none */
    int32_t replacing;            /* 1 when the commit replaces an existing file */
    int32_t inPlace;              /* 1 when path is the target itself */
    int32_t clobberRefused;       /* 1 when TGAKIT_OUTPUT_NO_CLOBBER found the target there */
    int32_t systemError;          /* errno of the last failure, 0 when it had none */
    char message[256];            /* the last failure in words ("the file could not be created: ...") */
    /* Kept by the kit: */
    char finalPath[TGAKIT_PATH_BYTES]; /* the file the commit replaces (a symbolic link's target) */
    int32_t flags;
    int32_t mode; /* the permissions the committed file gets */
    int32_t active;
} TgaKitOutput;

/* Begins an output for target with TgaKitOutputFlag bits: makes the temporary
 * and opens it. TGAKIT_OK; or RESULT_CREATE_FAILED with the reason in
 * message (clobberRefused set when NO_CLOBBER found the target), and nothing
 * left behind. */
TGAKIT_API int32_t tgaKitOutputBegin(const char *target, int32_t flags, TgaKitOutput *output);

/* Flushes the temporary (when it replaces a file), gives it its permissions,
 * closes it and renames it over the target. TGAKIT_OK, or RESULT_WRITE_FAILED
 * with the reason in message; the temporary is removed then and the target is
 * as it was. */
TGAKIT_API int32_t tgaKitOutputCommit(TgaKitOutput *output);

/* Closes and removes the temporary; the target is left as it was. Harmless on
 * an output that is not active (committed, abandoned or never begun). */
TGAKIT_API void tgaKitOutputAbandon(TgaKitOutput *output);

/* Removes the temporary of every output begun and not yet committed or
 * abandoned, on every thread, and forgets them: for a host's handler of
 * SIGINT, SIGTERM or SIGHUP (or Windows' console control handler) before the
 * process ends, so that no temporary is left behind and every target stays
 * as it was. Async-signal-safe: it reads a table of atomic words and calls
 * unlink. From the call on no temporary is created (tgaKitOutputBegin fails
 * with EINTR's text), and one being created on another thread at that moment
 * is waited for, a second at most, and removed too. The outputs' records are
 * left as they are; the process is meant to end. (On Windows a temporary that is open at that moment is not deleted:
 * the system deletes no open file.) */
TGAKIT_API void tgaKitOutputRemoveAll(void);

/* Saving -------------------------------------------------------------------- */

/* Fills pixels with picture row `row` (0 is the top) in the picture's format:
 * width x tgaKitFormatBytes(format) bytes. Return 1 to go on; any other value
 * ends the save and becomes its result. Rows may be asked for more than once
 * and in any order. */
typedef int32_t (*TgaKitRowSource)(void *context, int32_t row, uint8_t *pixels);

/* Chooses at most 256 colours for an opaque picture of more than 256 (width x
 * height pixels of R, G, B, A, top row first, A always 255): fills indices
 * (one a pixel, same order) and palette (R, G, B, A of each entry) and sets
 * *colors (1 to 256). Return 1, or a failure code that becomes the save's. */
typedef int32_t (*TgaKitQuantizer)(void *context, int32_t width, int32_t height, const uint8_t *rgba, uint8_t *indices,
                                   uint8_t *palette, int32_t *colors);

/* A picture to save: rows top first, from a buffer or a row source. */
typedef struct TgaKitPicture {
    int32_t width, height;
    int32_t format;        /* TgaPixelFormat: GRAY, GRAY_ALPHA, RGB, RGBA, or INDEX with palette */
    const uint8_t *pixels; /* the top row; null when rows come from rowSource */
    int64_t stride;        /* bytes from a row's start to the next one's; 0: width x the format's bytes */
    TgaKitRowSource rowSource;
    void *rowContext;
    const uint8_t *palette; /* INDEX: paletteColors entries of R, G, B, A (A is not saved at 8 bits) */
    int32_t paletteColors;  /* 1 to 256 */
} TgaKitPicture;

typedef struct TgaKitSaveOptions {
    int32_t bitsPerPixel;          /* 8 (colour-mapped), 16, 24 or 32; 0 picks tgaKitDefaultSaveDepth's */
    const TgaExtension *extension; /* appended with the footer when not null; its attributesType is the
                                        save's (alpha or none, as the file holds) */
    TgaKitQuantizer quantizer;     /* for 8 bits and more than 256 colours; null refuses such pictures */
    void *quantizerContext;
} TgaKitSaveOptions;

typedef struct TgaKitSaveResult {
    int32_t bitsPerPixel;   /* the depth written */
    int32_t alphaBits;      /* the attribute bits declared: 0, 1 (16 bits) or 8 (32 bits) */
    int32_t colors;         /* 8 bits: the colour map's meaningful entries */
    int32_t quantized;      /* 1 when the quantizer chose them */
    int32_t distinctColors; /* with quantized: how many colours the picture held */
    int32_t widthLimit;     /* the module's widest row at the depth asked for (TGA_MAX_WIDTH) */
    int32_t fittingDepths;  /* of 8, 16, 24, 32 the depths whose limit the width keeps: bits 0 to 3 */
    int32_t tooWide;        /* 1 when the width or height is refused before anything is written */
    int64_t fileSize;       /* bytes written, the extension area included */
    char message[256];      /* why the save failed, in words; empty on success */
} TgaKitSaveResult;

/* The depth a save takes when none is asked for: 32 for pictures with alpha,
 * 8 for gray and indexed ones, else 24. */
TGAKIT_API int32_t tgaKitDefaultSaveDepth(int32_t format);

/* Whether a picture of width x height fits a file the module reads back at
 * bitsPerPixel: TGAKIT_OK, or RESULT_FAIL with tooWide, widthLimit,
 * fittingDepths and message set in result (may be null). RESULT_BAD_BPP for a
 * depth other than 8, 16, 24 and 32. */
TGAKIT_API int32_t tgaKitSaveFits(int32_t width, int32_t height, int32_t bitsPerPixel, TgaKitSaveResult *result);

/* Writes picture through module's fltSave into output (begun, not yet
 * committed): the rows converted to the depth (16 bits: each channel to the
 * nearest 5-bit level, rounding (v x 31 + 127) / 255, and bit 15 set for alpha
 * of 128 or more; 8 bits: a gray ramp for gray pictures, the palette for
 * indexed ones, the exact colours of one of at most 256, else the
 * quantizer's), alpha declared in the descriptor at 16 and 32 bits, the
 * extension area appended, the size checked, all through output's descriptor.
 * The caller then commits or abandons output. TGAKIT_OK, or the module's, the
 * kit's or a callback's code with the reason in result->message (result may
 * be null). The module's writes are gathered (kernelGatherWrites, on for the
 * call, the caller's setting given back); a gathered write the system refused
 * fails the save with RESULT_WRITE_FAILED and the system's reason. A gathering
 * failure the calling thread had kept before the call is dropped: a host that
 * gathers its own files asks for it (kernelTakeGatherFailure) first. */
TGAKIT_API int32_t tgaKitSave(const TgaModule *module, const TgaKitPicture *picture, const TgaKitSaveOptions *options,
                              TgaKitOutput *output, TgaKitSaveResult *result);

#ifdef __cplusplus
}
#endif

#endif /* TGAHOSTKIT_H */
