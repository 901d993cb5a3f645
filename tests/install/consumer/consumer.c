/* Describes a TGA file through the installed headers and libraries: plain C. */
#include <stdio.h>
#include <string.h>

#include "tgafilter.h"
#include "tgakernel.h"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    ImageInfo info;
    memset(&info, 0, sizeof info);
    InfoRequest request = {0, kernelOpen(argv[1], OPEN_BINARY, PERMIT_READ), &info};
    if (request.file < 0) return 3;
    int32_t result = fltInfo(&request);
    kernelClose(request.file);
    if (result != RESULT_OK) return 4;
    printf("%dx%d %d %s\n", info.width, info.height, info.bitsPerPixel, info.compression);
    return 0;
}
