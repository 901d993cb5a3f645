// SPDX-License-Identifier: MIT
// fltLoad's own memory: the line buffer and one read buffer, whatever the
// image's height. Measured with the test kernel's high-water mark on a file of
// 16384 rows, against the same load of a 16-row file.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "module_session.h"
#include "tga_files.h"
#include "test_kernel.h"
#include "tgafilter.h"
#include "tgakernel.h"

using namespace tgatest;
using testkernel::Op;

namespace {

const uint16_t kWidth = 20;
const int kPixelBytes = 3;

struct MemoryCase {
    const char *what;
    bool runLength;
    int32_t bufferSizeHint;
    uint64_t readBufferBytes;  // the uncompressed read buffer, or the reader's
};

void PrintTo(const MemoryCase &c, std::ostream *os) { *os << c.what; }

// A 24-bit file of kWidth x height: noise with stretches of one colour, so
// that the run-length stream has packets of both kinds and across row ends.
Bytes makeFile(bool runLength, uint16_t height, Bytes *stored) {
    *stored = noise(static_cast<size_t>(kWidth) * kPixelBytes * height, height);
    for (size_t i = 0; i + 64 < stored->size(); i += 256)
        for (size_t j = 0; j < 64; ++j) (*stored)[i + j] = (*stored)[i + j % kPixelBytes];
    HeaderFields h;
    h.imageType = runLength ? 10 : 2;
    h.pixelDepth = 24;
    h.width = kWidth;
    h.height = height;
    return tgaFile(h, {}, {}, runLength ? rleEncode(*stored, kPixelBytes) : *stored);
}

class LoadMemory : public ModuleTest, public ::testing::WithParamInterface<MemoryCase> {
protected:
    // Loads a file of `height` rows and returns the load's high-water mark
    // above what was allocated before it; checks every row arrived intact.
    uint64_t loadPeak(uint16_t height) {
        const MemoryCase &c = GetParam();
        Bytes stored;
        testkernel::addFile("mem:tall.tga", makeFile(c.runLength, height, &stored));
        BitmapDesc bitmap = targetBitmap(kWidth, 24);
        Collector collector;
        collector.rowBytes = static_cast<size_t>(kWidth) * kPixelBytes;
        LoadRequest request = loadRequest("mem:tall.tga", &bitmap, &collector, c.bufferSizeHint, 0, height);

        uint64_t before = testkernel::liveBytes();
        // The high-water mark only grows, so it must not already stand above
        // what is live, or it would hide the load's own peak.
        EXPECT_EQ(testkernel::peakBytes(), before);
        int allocsBefore = testkernel::count(Op::Alloc) + testkernel::count(Op::AllocFlags);
        EXPECT_EQ(fltLoad(&request), RESULT_OK);
        allocations = testkernel::count(Op::Alloc) + testkernel::count(Op::AllocFlags) - allocsBefore;
        EXPECT_EQ(testkernel::liveBytes(), before) << "the load left memory allocated";

        EXPECT_EQ(collector.rows.size(), height);
        for (size_t r = 0; r < collector.rows.size(); ++r) {
            Bytes expected(stored.begin() + r * collector.rowBytes, stored.begin() + (r + 1) * collector.rowBytes);
            if (collector.rows[r].bytes != expected) {
                ADD_FAILURE() << "row " << r << " differs";
                break;
            }
        }
        return testkernel::peakBytes() - before;
    }

    int allocations = 0;
};

TEST_P(LoadMemory, LineBufferAndOneReadBufferWhateverTheHeight) {
    const MemoryCase &c = GetParam();
    const uint64_t lineBufferBytes = (kWidth + 4) * kPixelBytes;

    uint64_t shortPeak = loadPeak(16);
    int shortAllocations = allocations;
    // A fresh session, so that the high-water mark starts again from what is live.
    ModuleTest::TearDown();
    ModuleTest::SetUp();
    uint64_t tallPeak = loadPeak(16384);

    EXPECT_EQ(tallPeak, lineBufferBytes + c.readBufferBytes) << c.what;
    EXPECT_EQ(allocations, c.readBufferBytes > 0 ? 2 : 1) << c.what << ": allocations during the load";
    // Nothing grows with the rows.
    EXPECT_EQ(tallPeak, shortPeak) << c.what;
    EXPECT_EQ(allocations, shortAllocations) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Table, LoadMemory,
                         ::testing::Values(MemoryCase{"uncompressed, 64 KiB read buffer", false, 65536, 65536},
                                           MemoryCase{"uncompressed, no read buffer", false, 0, 0},
                                           MemoryCase{"run-length, 8 KiB reader buffer", true, 65536, 8192},
                                           MemoryCase{"run-length, 2 KiB reader buffer", true, 0, 2048}),
                         [](const ::testing::TestParamInfo<MemoryCase> &info) {
                             std::string name = info.param.what;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
