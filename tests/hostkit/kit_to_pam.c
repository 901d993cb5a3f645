/* SPDX-License-Identifier: MIT */
/* Converts TGA files to RGBA PAM files through the shipped kit and module,
 * for comparisons with tgahost and the corpus references:
 *   kit_to_pam BAND_HEIGHT IN OUT.pam [IN OUT.pam ...]
 * BAND_HEIGHT 0 lets the kit choose. Each failure is a line on standard
 * error; the exit status is 1 when any file failed. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tgahostkit.h"

typedef struct Rows {
    int32_t width, height;
    uint8_t *rgba;
} Rows;

static int32_t keepRow(void *context, const TgaRowConverter *converter, int32_t pictureRow, const uint8_t *pixels) {
    Rows *rows = (Rows *)context;
    if (rows->rgba == NULL) {
        rows->width = converter->width;
        rows->rgba = (uint8_t *)calloc((size_t)rows->width * (size_t)rows->height * 4 + 1, 1);
        if (rows->rgba == NULL) return RESULT_NO_MEMORY;
    }
    memcpy(rows->rgba + (size_t)pictureRow * (size_t)rows->width * 4, pixels, (size_t)rows->width * 4);
    return 1;
}

static int convert(const TgaModule *module, int32_t bandHeight, const char *in, const char *out) {
    TgaHeaderView view;
    if (tgaKitReadHeaderOfFile(in, &view) != TGAKIT_OK) {
        fprintf(stderr, "%s: %s\n", in, tgaKitRefusalText(&view));
        return 0;
    }
    Rows rows = {view.width, view.height, NULL};
    TgaKitLoadOptions options = {TGAKIT_FORMAT_RGBA, TGAKIT_ALPHA_AUTO, bandHeight, 0};
    TgaKitLoadResult result;
    int32_t code = tgaKitLoad(module, in, &options, keepRow, &rows, &result);
    int good = code == TGAKIT_OK;
    if (!good) fprintf(stderr, "%s: %s (%d)\n", in, tgaKitResultText(code), (int)code);
    FILE *file = good ? fopen(out, "wb") : NULL;
    if (good && file == NULL) good = 0;
    if (file != NULL) {
        fprintf(file, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n", (int)view.width,
                (int)view.height);
        size_t bytes = (size_t)view.width * (size_t)view.height * 4;
        if (bytes > 0 && (rows.rgba == NULL || fwrite(rows.rgba, 1, bytes, file) != bytes)) good = 0;
        if (fclose(file) != 0) good = 0;
    }
    free(rows.rgba);
    return good;
}

int main(int argc, char **argv) {
    if (argc < 4 || argc % 2 != 0) {
        fprintf(stderr, "usage: kit_to_pam BAND_HEIGHT IN OUT.pam [IN OUT.pam ...]\n");
        return 2;
    }
    TgaModule module;
    char error[1024];
    memset(&module, 0, sizeof module);
    if (tgaKitOpenModule(NULL, &module, error, sizeof error) != TGAKIT_OK) {
        fprintf(stderr, "%s\n", error);
        return 1;
    }
    int32_t bandHeight = atoi(argv[1]);
    int allGood = 1;
    for (int i = 2; i + 1 < argc; i += 2) allGood &= convert(&module, bandHeight, argv[i], argv[i + 1]);
    tgaKitCloseModule(&module);
    return allGood ? 0 : 1;
}
