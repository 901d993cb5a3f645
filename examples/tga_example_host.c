/* SPDX-License-Identifier: MIT */
/*
 * tga_example_host: a complete host of the TGA module in plain C.
 *
 *   tga_example_host IN.tga OUT.tga
 *
 * It opens the module (dlopen, through the host kit), describes IN with
 * fltInfo and the kit's header view, loads it into 8-bit RGBA with the kit
 * (whole, and for uncompressed files again in bands from the top, checking
 * that both agree), and saves the picture as a 32-bit OUT through fltSave's
 * conversion callbacks. Exit status 0 on success, 1 on any failure.
 *
 * Build: cc tga_example_host.c $(pkg-config --cflags --libs tgahostkit)
 * The module is found beside the kit library (or named by $TGAFILTER_MODULE,
 * or by TGA_EXAMPLE_MODULE at build time: pkg-config --variable=module tgafilter).
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tgafilter.h"
#include "tgahostkit.h"
#include "tgakernel.h"

#ifndef TGA_EXAMPLE_MODULE
#  define TGA_EXAMPLE_MODULE NULL /* the kit's search: $TGAFILTER_MODULE, beside the program, beside the kit */
#endif

/* A picture in memory: RGBA, top row first. */
typedef struct Picture {
    int32_t width, height;
    uint8_t *rgba;
} Picture;

/* -- describe ---------------------------------------------------------------- */

static int describe(const TgaModule *module, const char *fileName, TgaHeaderView *view) {
    ImageInfo info;
    memset(&info, 0, sizeof info); /* fltInfo writes compression only for run-length files */
    int32_t file = kernelOpen(fileName, OPEN_BINARY, PERMIT_READ);
    if (file < 0) {
        fprintf(stderr, "%s: %s\n", fileName, tgaKitResultText(RESULT_OPEN_FAILED));
        return 0;
    }
    InfoRequest request = {0, file, &info};
    int32_t result = module->info(&request);
    int32_t viewResult = tgaKitReadHeader(file, view); /* the facts fltInfo does not give */
    kernelClose(file);
    if (viewResult != TGAKIT_OK) {
        fprintf(stderr, "%s: %s\n", fileName, tgaKitRefusalText(view));
        return 0;
    }
    if (result == RESULT_OK) {
        printf("%s: %dx%d, %d bits, %s, %s\n", fileName, (int)info.width, (int)info.height, (int)info.bitsPerPixel,
               info.compression[0] != '\0' ? info.compression : "uncompressed",
               info.orientation == ORIENT_TOP_DOWN ? "top-down" : "bottom-up");
    } else if (view->loadable) {
        /* fltInfo describes 8, 16, 24 and 32 bits within the width limits;
         * fltLoad loads more (15 bits, wider rows): say why and go on. */
        printf("%s: %dx%d, %d bits (%s)\n", fileName, (int)view->width, (int)view->height, (int)view->pixelDepth,
               tgaKitRefusalText(view));
    } else {
        fprintf(stderr, "%s: %s (%s, %d)\n", fileName, tgaKitRefusalText(view), tgaKitResultName(result), (int)result);
        return 0;
    }
    int32_t alpha = tgaKitDeclaredAlpha(view, TGAKIT_ALPHA_AUTO);
    printf("  alpha %s%s\n",
           alpha == TGAKIT_ALPHA_NONE       ? "none"
           : alpha == TGAKIT_ALPHA_STRAIGHT ? "straight"
                                            : "premultiplied",
           view->extension.present ? " (from the extension area)" : "");
    for (uint32_t bit = 1; bit != 0 && bit <= view->warnings; bit <<= 1) {
        if (view->warnings & bit) printf("  warning: %s\n", tgaKitWarningText(bit));
    }
    return 1;
}

/* -- load, whole ------------------------------------------------------------- */

/* The kit hands rows top first, already converted to the asked format. */
static int32_t storeRow(void *context, const TgaRowConverter *converter, int32_t pictureRow, const uint8_t *pixels) {
    Picture *picture = (Picture *)context;
    memcpy(picture->rgba + (size_t)pictureRow * (size_t)picture->width * 4, pixels, (size_t)converter->width * 4);
    return 1;
}

static int loadWhole(const TgaModule *module, const char *fileName, const TgaHeaderView *view, Picture *picture,
                     TgaKitLoadResult *result) {
    picture->width = view->width;
    picture->height = view->height;
    picture->rgba = (uint8_t *)malloc((size_t)view->width * (size_t)view->height * 4 + 1);
    if (picture->rgba == NULL) return RESULT_NO_MEMORY;
    TgaKitLoadOptions options = {TGAKIT_FORMAT_RGBA, TGAKIT_ALPHA_AUTO, 0, 0};
    return tgaKitLoad(module, fileName, &options, storeRow, picture, result);
}

/* -- load, in bands from the top (uncompressed files) ------------------------ */

typedef struct BandLoad {
    const TgaHeaderView *view;
    const char *fileName;
    const TgaBand *band;
    int32_t alphaKind;
    int converterReady;
    TgaRowConverter converter;
    Picture *picture;
} BandLoad;

static int32_t TGA_CALL bandRow(TgaHostWord callbackContext, BitmapDesc *bitmap, uint8_t *lineBuffer, int32_t flags,
                                int32_t rowIndex, int32_t rowsInBuffer, TgaHostWord callbackParam) {
    BandLoad *load = (BandLoad *)callbackContext;
    (void)flags, (void)rowsInBuffer, (void)callbackParam;
    if (!load->converterReady) {
        /* The palette object is made before the first row; the kit reads a
         * 32-bit colour map's alpha from the file itself. */
        const uint8_t *entries = bitmap->palette != NULL ? kernelPaletteEntries(bitmap->palette) : NULL;
        int32_t colors = bitmap->palette != NULL ? kernelPaletteColors(bitmap->palette) : 0;
        int32_t file = kernelOpen(load->fileName, OPEN_BINARY, PERMIT_READ);
        int32_t prepared = tgaKitPrepareConverter(&load->converter, load->view, TGAKIT_FORMAT_RGBA, load->alphaKind,
                                                  entries, colors, file);
        if (file >= 0) kernelClose(file);
        if (prepared != TGAKIT_OK) return prepared;
        load->converterReady = 1;
    }
    /* A bottom-up file delivers a band's bottom row first. */
    int32_t row = tgaKitPictureRow(load->view, load->band, rowIndex);
    Picture *picture = load->picture;
    tgaKitConvertRow(&load->converter, lineBuffer, picture->rgba + (size_t)row * (size_t)picture->width * 4);
    return 1;
}

static int32_t loadInBands(const TgaModule *module, const char *fileName, const TgaHeaderView *view, int32_t alphaKind,
                           int32_t bandHeight, Picture *picture) {
    BandLoad load;
    memset(&load, 0, sizeof load);
    load.view = view;
    load.fileName = fileName;
    load.alphaKind = alphaKind;
    load.picture = picture;
    int32_t result = RESULT_OK;
    int32_t bands = tgaKitBandCount(view, bandHeight);
    for (int32_t index = 0; index < bands && result == RESULT_OK; ++index) {
        TgaBand band = tgaKitBand(view, bandHeight, index);
        BitmapDesc bitmap;
        memset(&bitmap, 0, sizeof bitmap);
        bitmap.width = view->width;
        bitmap.bitsPerPixel = view->pixelBytes * 8; /* 15-bit files load into 16 */
        LoadRequest request;
        memset(&request, 0, sizeof request);
        request.fileName = fileName;
        request.bitmap = &bitmap;
        request.rowCallback = bandRow;
        request.bufferSizeHint = 65536;
        request.firstRow = band.firstRow;
        request.rowCount = band.rowCount;
        request.callbackContext = (TgaHostWord)&load;
        load.band = &band;
        result = module->load(&request);
        /* The palette object is the host's, whatever the result. */
        if (bitmap.palette != NULL) kernelDestroyPalette(bitmap.palette);
    }
    return result;
}

/* -- save through the conversion callbacks ----------------------------------- */

typedef struct SaveJob {
    const Picture *picture;
    BitmapDesc converted;
    uint8_t *rowBuffer;
} SaveJob;

static int32_t TGA_CALL beginConversion(BitmapDesc *bitmap, BitmapDesc **convertedBitmap, int32_t bitsPerPixel,
                                        int32_t *conversionFlags, uint8_t **rowBuffer, int32_t one,
                                        TgaHostWord conversionArg1, TgaHostWord conversionArg2, uint8_t **colorTable) {
    SaveJob *job = (SaveJob *)conversionArg1;
    (void)bitmap, (void)conversionFlags, (void)one, (void)conversionArg2;
    if (bitsPerPixel != 32) return RESULT_BAD_BPP; /* this host writes 32 bits only */
    memset(&job->converted, 0, sizeof job->converted);
    job->converted.width = job->picture->width;
    job->converted.height = job->picture->height;
    job->converted.bitsPerPixel = 32;
    job->converted.orientation = ORIENT_TOP_DOWN;
    job->converted.colorOrder = COLORORDER_STORED;
    job->rowBuffer = (uint8_t *)malloc((size_t)job->picture->width * 4 + 4);
    if (job->rowBuffer == NULL) return RESULT_NO_MEMORY;
    *convertedBitmap = &job->converted;
    *rowBuffer = job->rowBuffer;
    *colorTable = NULL; /* 8-bit saves only: TGA_COLOR_TABLE_BYTES of blue, green, red, 0 */
    return 1;
}

/* row counts the source bitmap's rows; ours is top-down, so 0 is the top. */
static int32_t TGA_CALL getConvertedRow(BitmapDesc *bitmap, BitmapDesc *convertedBitmap, uint8_t *rowBuffer,
                                        int32_t row, int32_t one, int32_t conversionFlags, TgaHostWord conversionArg1,
                                        TgaHostWord conversionArg2, uint8_t *colorTable) {
    const SaveJob *job = (const SaveJob *)conversionArg1;
    (void)bitmap, (void)convertedBitmap, (void)one, (void)conversionFlags, (void)conversionArg2, (void)colorTable;
    if (row < 0 || row >= job->picture->height) return RESULT_FAIL;
    const uint8_t *rgba = job->picture->rgba + (size_t)row * (size_t)job->picture->width * 4;
    for (int32_t x = 0; x < job->picture->width; ++x) {
        rowBuffer[4 * x + 0] = rgba[4 * x + 2]; /* blue, green, red, alpha */
        rowBuffer[4 * x + 1] = rgba[4 * x + 1];
        rowBuffer[4 * x + 2] = rgba[4 * x + 0];
        rowBuffer[4 * x + 3] = rgba[4 * x + 3];
    }
    return 1;
}

/* Called once whenever beginConversion was, after the file is closed. */
static int32_t TGA_CALL endConversion(BitmapDesc *bitmap, BitmapDesc **convertedBitmap, int32_t *conversionFlags,
                                      uint8_t **rowBuffer, uint8_t **colorTable) {
    (void)bitmap, (void)convertedBitmap, (void)conversionFlags, (void)colorTable;
    free(*rowBuffer);
    *rowBuffer = NULL;
    return 1;
}

static int32_t save(const TgaModule *module, const Picture *picture, const char *fileName) {
    SaveJob job = {picture, {0}, NULL};
    BitmapDesc source;
    memset(&source, 0, sizeof source);
    source.width = picture->width;
    source.height = picture->height;
    source.bitsPerPixel = 32;
    source.orientation = ORIENT_TOP_DOWN; /* the save writes the bottom row first */
    SaveRequest request;
    memset(&request, 0, sizeof request);
    request.fileName = fileName;
    request.bitmap = &source;
    request.bitsPerPixel = 32;
    request.conversionArg1 = (TgaHostWord)&job;
    request.beginConversion = beginConversion;
    request.endConversion = endConversion;
    request.getConvertedRow = getConvertedRow;
    return module->save(&request);
}

/* The module writes descriptor 0 (no attribute bits): a picture with alpha
 * declares its 8 alpha bits afterwards, so that readers keep them. */
static int32_t declareAlpha(const Picture *picture, const char *fileName) {
    size_t pixels = (size_t)picture->width * (size_t)picture->height, i;
    for (i = 0; i < pixels && picture->rgba[i * 4 + 3] == 255; ++i) {
    }
    if (i == pixels) return RESULT_OK;
    int32_t file = kernelOpen(fileName, OPEN_BINARY | OPEN_READ_WRITE, PERMIT_WRITE);
    if (file < 0) return RESULT_OPEN_FAILED;
    const uint8_t descriptor = 8;
    int written = kernelSeek(file, 17, SEEK_FROM_START) == 17 && kernelWrite(file, &descriptor, 1) == 1;
    if (kernelClose(file) != 0) written = 0;
    return written ? RESULT_OK : RESULT_WRITE_FAILED;
}

/* -- main -------------------------------------------------------------------- */

static int failed(const char *what, const char *fileName, int32_t result) {
    fprintf(stderr, "%s: %s: %s (%s, %d)\n", fileName, what, tgaKitResultText(result), tgaKitResultName(result),
            (int)result);
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: tga_example_host IN.tga OUT.tga\n");
        return 2;
    }
    const char *in = argv[1], *out = argv[2];
    TgaModule module;
    char error[1024];
    memset(&module, 0, sizeof module);
    if (tgaKitOpenModule(TGA_EXAMPLE_MODULE, &module, error, sizeof error) != TGAKIT_OK) {
        fprintf(stderr, "%s\n", error);
        return 1;
    }

    int status = 1;
    Picture whole = {0, 0, NULL}, banded = {0, 0, NULL};
    TgaHeaderView view;
    TgaKitLoadResult loaded;
    int32_t result;
    if (!describe(&module, in, &view)) goto done;
    result = loadWhole(&module, in, &view, &whole, &loaded);
    if (result != TGAKIT_OK) {
        failed("not loaded", in, result);
        goto done;
    }
    printf("  loaded %d rows as RGBA%s\n", (int)loaded.rowsDelivered,
           loaded.alphaAllZero ? " (every alpha was 0: written opaque)" : "");
    if (!view.runLength && view.height > 0) {
        size_t bytes = (size_t)view.width * (size_t)view.height * 4;
        banded = whole;
        banded.rgba = (uint8_t *)malloc(bytes + 1);
        if (banded.rgba == NULL) {
            failed("not loaded in bands", in, RESULT_NO_MEMORY);
            goto done;
        }
        result = loadInBands(&module, in, &view, loaded.converter.alphaKind, 16, &banded);
        if (result != RESULT_OK) {
            failed("not loaded in bands", in, result);
            goto done;
        }
        if (memcmp(banded.rgba, whole.rgba, bytes) != 0) {
            fprintf(stderr, "%s: the banded load differs from the whole one\n", in);
            goto done;
        }
        printf("  loaded again in %d bands of 16 rows: the same pixels\n", (int)tgaKitBandCount(&view, 16));
    }
    result = save(&module, &whole, out);
    if (result == RESULT_OK) result = declareAlpha(&whole, out);
    if (result != RESULT_OK) {
        failed("not saved", out, result);
        goto done;
    }
    printf("  saved %s\n", out);
    status = 0;

done:
    free(banded.rgba);
    free(whole.rgba);
    tgaKitCloseModule(&module);
    return status;
}
