// SPDX-License-Identifier: MIT
// Shared parts of the fuzz targets (see fuzz_common.h).
#include "fuzz_common.h"

#include "fake_platform.h"
#include "platform.h"
#include "tgafilter.h"
#include "thread_state.h"

namespace fuzzsupport {

void fail(const char *what, const char *file, int line) {
    fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    // abort need not flush open streams, so the message is pushed out first.
    fflush(stderr);
    abort();
}

Input splitInput(const uint8_t *data, size_t size, size_t optionBytes) {
    Input input;
    input.options.assign(optionBytes, 0);
    // With optionBytes 2, a 20-byte input gives an 18-byte body and takes bytes 18 and 19 as
    // options; a 1-byte input is all body.
    if (size >= optionBytes) {
        input.body.assign(data, data + size - optionBytes);
        for (size_t i = 0; i < optionBytes; ++i) input.options[i] = data[size - optionBytes + i];
    } else {
        input.body.assign(data, data + size);
    }
    return input;
}

Header readHeader(const uint8_t *b) {
    Header h;
    h.idLength = b[0];
    h.colorMapType = b[1];
    h.imageType = b[2];
    h.colorMapFirst = static_cast<uint16_t>(b[3] | (b[4] << 8));
    h.colorMapLength = static_cast<uint16_t>(b[5] | (b[6] << 8));
    h.colorMapEntrySize = b[7];
    // Bytes 8 to 11 hold the image origin, which Header leaves out.
    h.width = static_cast<uint16_t>(b[12] | (b[13] << 8));
    h.height = static_cast<uint16_t>(b[14] | (b[15] << 8));
    h.pixelDepth = b[16];
    h.descriptor = b[17];
    return h;
}

// Restates the rules of tgaHeaderAccepted in plain numbers instead of calling it, so a slip there
// shows up as a mismatch; a deliberate rule change has to be made in both.
bool acceptedHeader(const Header &h) {
    if (h.colorMapType > 1) return false;
    switch (h.imageType) {
    case 1:
    case 9: return h.colorMapType == 1 && h.pixelDepth == 8;
    case 2:
    case 3:
    case 10:
    case 11: return true;
    default: return false;
    }
}

void beginRun() {
    testkernel::reset();
    fakeplatform::reset();
    FUZZ_CHECK(fltReaderSlot() == -1);
}

void endRun() {
    // The detach comes before the block count because thread records still held would show up as
    // live blocks.
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    FUZZ_CHECK(fltReaderSlot() == -1);
    // No load may keep the shared fallback record once it has returned.
    FUZZ_CHECK(fltClaimFallbackReader());
    // The claim above took the record, so it is given back for the next run.
    fltReleaseFallbackReader();
    FUZZ_CHECK(testkernel::liveBlocks() == 0);
    FUZZ_CHECK(testkernel::openHandles() == 0);
    testkernel::reset();
}

bool isFailable(testkernel::Op op) {
    using testkernel::Op;
    return op == Op::Open || op == Op::Read || op == Op::Write || op == Op::Alloc || op == Op::AllocFlags;
}

// Seeks do not count: in a log of open, seek, read, the read is number 2. The result points into
// log, so the caller must keep that vector alive and unchanged while using it.
const testkernel::Call *failableCall(const std::vector<testkernel::Call> &log, int number) {
    int seen = 0;
    for (const testkernel::Call &call : log)
        if (isFailable(call.op) && ++seen == number) return &call;
    return nullptr;
}

}  // namespace fuzzsupport
