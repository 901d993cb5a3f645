/* SPDX-License-Identifier: MIT */
/* Describes a TGA file through the installed headers and libraries, plain C:
 * the module opened by path (the package's TGAFILTER_MODULE or the .pc
 * file's module variable), the kernel library and the kit linked. */
#include <stdio.h>
#include <string.h>

#include "tgafilter.h"
#include "tgahostkit.h"
#include "tgakernel.h"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    TgaModule module;
    char error[512];
    memset(&module, 0, sizeof module);
    if (tgaKitOpenModule(CONSUMER_MODULE, &module, error, sizeof error) != TGAKIT_OK) {
        fprintf(stderr, "%s\n", error);
        return 5;
    }
    ImageInfo info;
    memset(&info, 0, sizeof info);
    InfoRequest request = {0, kernelOpen(argv[1], OPEN_BINARY, PERMIT_READ), &info};
    if (request.file < 0) return 3;
    int32_t result = module.info(&request);
    kernelClose(request.file);
    tgaKitCloseModule(&module);
    if (result != RESULT_OK) return 4;
    printf("%dx%d %d %s\n", info.width, info.height, info.bitsPerPixel, info.compression);
    return 0;
}
