// SPDX-License-Identifier: MIT
// Shared parts of the lifetime programs (see lifetime_common.h).
#include "lifetime_common.h"

#include <fcntl.h>
#include <link.h>
#include <string.h>

#include <vector>

namespace lifetime {

namespace {

// Locates a loaded library's executable address range and writes the run-length image that the
// programs load. The search hands a CodeSearch to dl_iterate_phdr as its context pointer:
// findSegment fills the range on a name match, and findCode reads it once the walk is over.
// writeRunLengthFile generates the pixels, encodes them and hashes the unencoded bytes, so its
// caller gets a path and the checksum its rows must reach. The caller also has to unlink the file.
struct CodeSearch {
    const char *nameContains;
    CodeRange range;
};

int findSegment(dl_phdr_info *info, size_t, void *context) {
    CodeSearch *search = static_cast<CodeSearch *>(context);
    // Returning 0 moves dl_iterate_phdr on to the next object; the 1 at the end stops it at the
    // first name match.
    if (info->dlpi_name == nullptr || strstr(info->dlpi_name, search->nameContains) == nullptr) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[i];
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X)) {
            // p_vaddr is relative to the load base, so dlpi_addr turns it into a run-time address.
            // The end is exclusive, as holds() expects.
            search->range.start = info->dlpi_addr + segment.p_vaddr;
            search->range.end = search->range.start + segment.p_memsz;
        }
    }
    return 1;
}

}  // namespace

CodeRange findCode(const char *nameContains) {
    CodeSearch search{nameContains, CodeRange()};
    dl_iterate_phdr(findSegment, &search);
    // A start of 0 means nothing was found, because CodeRange begins zeroed.
    if (search.range.start == 0) fail("a library was not found among the loaded objects");
    return search.range;
}

std::string writeRunLengthFile(uint64_t *expected) {
    std::vector<uint8_t> pixels(size_t(kWidth) * kHeight * kPixelBytes);
    uint32_t state = 12345;
    for (size_t i = 0; i < pixels.size(); ++i) {
        // The fixed seed and unsigned wraparound give the same bytes in every run.
        state = state * 1103515245u + 12345u;
        pixels[i] = uint8_t(state >> 16);
    }
    for (size_t i = 0; i < pixels.size() / 2; ++i) pixels[i] = pixels[i % 8];  // long runs
    // Packets: runs of equal pixels, raw packets otherwise, at most 128 pixels each.
    std::vector<uint8_t> file = {0, 0,  10,  0, 0, 0, 0, 0, 0, 0, 0, 0, uint8_t(kWidth), 0, uint8_t(kHeight),
                                 0, 32, 0x20};
    size_t count = pixels.size() / kPixelBytes, at = 0;
    auto same = [&](size_t a, size_t b) { return memcmp(&pixels[a * 4], &pixels[b * 4], 4) == 0; };
    while (at < count) {
        size_t run = 1;
        while (at + run < count && run < 128 && same(at, at + run)) ++run;
        if (run > 1) {
            // The high bit marks a run and the low seven bits hold the length minus one: 3 pixels
            // give 0x82, 128 give 0xFF.
            file.push_back(uint8_t(0x80 | (run - 1)));
            file.insert(file.end(), &pixels[at * 4], &pixels[at * 4] + 4);
        } else {
            // The pixel at this position is already known to differ from its successor or to be
            // the last, so counting starts at 1. The packet ends before a pixel that equals its
            // own successor, leaving that pair to the next round.
            size_t raw = 1;
            while (at + raw < count && raw < 128 && !(at + raw + 1 < count && same(at + raw, at + raw + 1))) ++raw;
            file.push_back(uint8_t(raw - 1));
            file.insert(file.end(), &pixels[at * 4], &pixels[(at + raw) * 4]);
            run = raw;
        }
        at += run;
    }
    // mkstemp overwrites the X characters in place, so this must be a writable array; it then
    // holds the name that is returned.
    char pattern[] = "/tmp/tgafilter-lifetime-XXXXXX";
    int fd = mkstemp(pattern);
    if (fd < 0 || write(fd, file.data(), file.size()) != ssize_t(file.size()) || close(fd) != 0)
        fail("cannot write the run-length file");
    // Rows are delivered top-down (descriptor 0x20) from the start of pixels.
    *expected = mix(kChecksumStart, pixels.data(), pixels.size());
    return pattern;
}

}  // namespace lifetime
