// SPDX-License-Identifier: MIT
// fltInfo on arbitrary bytes, served from memory by the test kernel.
//
// Input: the file's bytes, then 2 option bytes: the handle's position before
// the call, and bit 0 set to make the header read fail. Every result is
// compared with an independent reading of the header.
#include <string.h>

#include "fuzz_common.h"
#include "tgafilter.h"
#include "tgakernel.h"

using fuzzsupport::Header;

namespace {

const size_t kOptionBytes = 2;
const char kFileName[] = "mem:info.tga";

uint32_t widthLimit(uint8_t depth) {
    switch (depth) {
    case 8: return 64000;
    case 16: return 32000;
    case 24: return 20000;
    case 32: return 16000;
    default: return 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzzsupport::Input input = fuzzsupport::splitInput(data, size, kOptionBytes);
    fuzzsupport::beginRun();
    testkernel::addFile(kFileName, input.body);
    int32_t handle = kernelOpen(kFileName, OPEN_BINARY, PERMIT_READ);
    FUZZ_CHECK(handle >= 0);
    kernelSeek(handle, input.u8(0), SEEK_FROM_START);
    bool readFails = (input.u8(1) & 1) != 0;
    if (readFails) testkernel::failCall(testkernel::failableCalls() + 1);
    int callsBefore = static_cast<int>(testkernel::calls().size());

    ImageInfo info;
    memset(&info, 0xCD, sizeof info);
    ImageInfo untouched = info;
    InfoRequest request = {0x1234, handle, &info};
    int32_t result = fltInfo(&request);
    FUZZ_CHECK(request.hostReserved == 0x1234 && request.file == handle && request.info == &info);

    // The query seeks to 0 and reads the header; it allocates and opens nothing.
    std::vector<testkernel::Call> log = testkernel::calls();
    for (size_t i = static_cast<size_t>(callsBefore); i < log.size(); ++i)
        FUZZ_CHECK(log[i].op == testkernel::Op::Seek || log[i].op == testkernel::Op::Read);

    int32_t expected = RESULT_OK;
    Header header = {};
    if (readFails || input.body.size() < 18) {
        expected = RESULT_FAIL;
    } else {
        header = fuzzsupport::readHeader(input.body.data());
        uint32_t limit = widthLimit(header.pixelDepth);
        if (!fuzzsupport::acceptedHeader(header))
            expected = RESULT_BAD_FORMAT;
        else if (limit == 0 || header.width > limit)
            expected = RESULT_FAIL;
    }
    FUZZ_CHECK(result == expected);

    if (result != RESULT_OK) {
        FUZZ_CHECK(memcmp(&info, &untouched, sizeof info) == 0);
    } else {
        FUZZ_CHECK(kernelSeek(handle, 0, SEEK_FROM_CURRENT) == 18);
        FUZZ_CHECK(info.formatId == TGA_FORMAT_ID);
        FUZZ_CHECK(info.width == header.width && info.height == header.height);
        FUZZ_CHECK(info.bitsPerPixel == header.pixelDepth);
        uint32_t rowBytes = ((header.width * static_cast<uint32_t>(header.pixelDepth) + 31) / 32) * 4;
        FUZZ_CHECK(info.imageSize == rowBytes * header.height);
        bool indexed = header.colorMapType == 1 && header.colorMapLength > 0 && header.pixelDepth <= 8;
        FUZZ_CHECK(info.colorOrder == (indexed ? COLORORDER_INDEXED : COLORORDER_STORED));
        // The top-down bit alone decides; right to left is the host's to apply.
        FUZZ_CHECK(info.orientation == ((header.descriptor & 0x20) ? ORIENT_TOP_DOWN : ORIENT_BOTTOM_UP));
        if (fuzzsupport::runLength(header))
            FUZZ_CHECK(memcmp(info.compression, "Run Length", 11) == 0 &&
                       memcmp(info.compression + 11, untouched.compression + 11, sizeof info.compression - 11) == 0);
        else
            FUZZ_CHECK(memcmp(info.compression, untouched.compression, sizeof info.compression) == 0);
    }

    kernelClose(handle);
    fuzzsupport::endRun();
    return 0;
}
