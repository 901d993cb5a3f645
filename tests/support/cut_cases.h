// SPDX-License-Identifier: MIT
// Small files of several kinds that the desktop loaders' tests cut at every
// byte: a cut before the end of the pixel data must fail, a longer one (only
// developer bytes after the pixels lost) must give the whole file's pixels.
// One table, so that the gdk-pixbuf loader and the Qt plugin meet the same
// files.
#ifndef TGA_TESTS_CUT_CASES_H
#define TGA_TESTS_CUT_CASES_H

#include <stddef.h>

#include <vector>

#include "tga_files.h"

namespace tgatest {

struct CutCase {
    const char *what;
    Bytes file;
    size_t pixelEnd;  // where the pixel data end: every shorter cut fails
};

inline std::vector<CutCase> cutCases() {
    std::vector<CutCase> cases;
    {
        HeaderFields h = mappedHeader(3, 20, 15, 4, 3);
        h.imageType = 9;
        Bytes data = rleEncode({3, 3, 3, 4, 5, 6, 7, 8, 8, 8, 9, 10}, 1);
        cases.push_back({"colour-mapped run-length, 15-bit map, image ID",
                         tgaFile(h, noise(9, 15), noise(40, 16), data), 18 + 9 + 40 + data.size()});
    }
    {
        HeaderFields h = imageHeader(10, 24, 5, 4);
        Bytes pixels = noise(5 * 4 * 3, 17);
        for (int i = 0; i < 15; ++i) pixels[i] = pixels[i % 3];  // a run across the first row
        Bytes file = tgaFile(h, {}, {}, rleEncode(pixels, 3));
        size_t end = file.size();
        file.insert(file.end(), 30, 0xAB);  // developer bytes after the pixels
        cases.push_back({"true colour run-length, bottom-up, developer bytes after", file, end});
    }
    {
        HeaderFields h = imageHeader(10, 32, 5, 4);
        h.descriptor = 0x28;  // top-down, 8 alpha bits
        Bytes file = tgaFile(h, {}, {}, rleEncode(noise(5 * 4 * 4, 17), 4));
        size_t end = file.size();
        file.insert(file.end(), 20, 0xAB);
        cases.push_back({"32-bit run-length, top-down, developer bytes after", file, end});
    }
    for (uint8_t descriptor : {0x31, 0x11}) {  // right-to-left, 1 attribute bit; top-down, then bottom-up
        HeaderFields h = imageHeader(2, 16, 3, 3);
        h.descriptor = descriptor;
        Bytes file = wholeFile(h);
        cases.push_back({descriptor & 0x20 ? "16-bit top-down right-to-left" : "16-bit bottom-up right-to-left", file,
                         file.size()});
    }
    {
        Bytes file = tgaFile(imageHeader(11, 8, 6, 2), {}, {}, rleEncode(noise(12, 18), 1));
        cases.push_back({"gray run-length", file, file.size()});
    }
    return cases;
}

}  // namespace tgatest

#endif
