// SPDX-License-Identifier: MIT
// tgahost's failure table on its own: a load's failure keeps the result word
// it was made from (so that load's JSON result and its line agree), reads the
// file's view for the case, and always shows its code.
#include <errno.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "error_text.h"
#include "tgahostkit.h"

namespace {

using tgahost::Failure;
using tgahost::FailureKind;

// Builds the view with the kit's own parser, so a test states a file as bytes. viewOf({}) passes a
// length of 0 with a data pointer that may be null.
TgaHeaderView viewOf(const std::vector<uint8_t> &bytes) {
    // Zeroed first, so a field the parser leaves alone reads as 0 and not as an indeterminate
    // value.
    TgaHeaderView view = {};
    tgaKitParseHeader(bytes.data(), int32_t(bytes.size()), &view);
    return view;
}

// An 18-byte header of a 2 x 2 picture of image type and depth.
std::vector<uint8_t> headerOf(uint8_t imageType, uint8_t depth) {
    std::vector<uint8_t> bytes(18, 0);
    bytes[2] = imageType;
    // Low bytes of the little-endian width and height; bytes 13 and 15 stay 0, so both are 2.
    bytes[12] = bytes[14] = 2;
    bytes[16] = depth;
    return bytes;
}

// The first four rows share RESULT_READ_FAILED and differ in their view, so the view has to pick
// the kind. The last two share the kind Module, so there the code has to pick the words.
TEST(FailureTable, LoadFailuresKeepTheirCodeAndNameTheCase) {
    TgaHeaderView whole = viewOf(headerOf(2, 24));
    TgaHeaderView cut = whole;
    // 2 x 2 pixels of 3 bytes are 12, and 18 + 12 gives the 30 bytes in the expected message; 21
    // leaves just 3 bytes of pixels. The copy is edited after parsing, so holdsPixels has to be
    // cleared by hand to match.
    cut.fileSize = 21;  // 12 bytes of pixels are needed after the header
    cut.holdsPixels = 0;
    struct Case {
        const char *name;
        int32_t code;
        TgaHeaderView view;
        FailureKind kind;
        const char *text;
    } cases[] = {
        {"empty", RESULT_READ_FAILED, viewOf({}), FailureKind::Empty, "the file is empty, not a TGA file"},
        {"short", RESULT_READ_FAILED, viewOf({0, 0, 2}), FailureKind::ShortHeader,
         "not a TGA file: 3 bytes, shorter than the 18-byte header"},
        {"cut", RESULT_READ_FAILED, cut, FailureKind::Truncated,
         "the file is truncated: 21 bytes, where its header asks for at least 30"},
        {"unreadable", RESULT_READ_FAILED, whole, FailureKind::ReadFailed,
         "the file is truncated or could not be read"},
        {"refused", RESULT_BAD_FORMAT, viewOf(headerOf(7, 24)), FailureKind::NotTga,
         "not a TGA file the module accepts"},
        {"memory", RESULT_NO_MEMORY, whole, FailureKind::NoMemory, "out of memory"},
        {"reader", RESULT_FAIL, whole, FailureKind::NoReadBuffer,
         "no read buffer could be had for the run-length reader"},
        {"changed", TGAKIT_FILE_CHANGED, whole, FailureKind::Changed, "the file changed while it was read"},
        {"depth", RESULT_BAD_BPP, whole, FailureKind::Module, "unsupported bits per pixel"},
        {"unknown", 12345, whole, FailureKind::Module, "stopped with an unknown result"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Failure failure = tgahost::loadFailure(c.code, c.view);
        EXPECT_EQ(failure.kind, c.kind);
        EXPECT_EQ(failure.code, c.code);
        EXPECT_EQ(failure.text(), c.text);
        // The expected code text comes from codeText itself, so this checks how line() joins
        // reason and code, not how a code is spelled.
        EXPECT_EQ(failure.line(), std::string(c.text) + " (" + tgahost::codeText(c.code) + ")");
    }
    // Success yields a Failure that has not failed, so a result can be passed in without testing
    // it first.
    EXPECT_FALSE(tgahost::loadFailure(RESULT_OK, whole).failed());
}

// Pins the edges: 17 bytes is one short of a header, and depth 17 is refused where depth 15
// passes. The accepted rows hold no pixel bytes either, so a missing picture is no reason for
// headerFailure to refuse.
TEST(FailureTable, HeadersConvertCannotReadAreRefusedAndOthersAreNot) {
    struct Case {
        std::vector<uint8_t> bytes;
        FailureKind kind;  // None: convert reads it
    } cases[] = {
        {{}, FailureKind::Empty},
        {std::vector<uint8_t>(17, 0), FailureKind::ShortHeader},
        {headerOf(7, 24), FailureKind::NotTga},
        {headerOf(2, 17), FailureKind::Unsupported},
        {headerOf(2, 15), FailureKind::None},
        {headerOf(2, 24), FailureKind::None},
        {headerOf(3, 8), FailureKind::None},
    };
    for (const Case &c : cases) {
        // Bytes 2 and 16 are read just for an 18-byte row; the empty row has neither, so the size
        // test has to come before the indexing.
        SCOPED_TRACE(c.bytes.size() == 18
                         ? "type " + std::to_string(c.bytes[2]) + ", depth " + std::to_string(c.bytes[16])
                         : std::to_string(c.bytes.size()) + " bytes");
        TgaHeaderView view = viewOf(c.bytes);
        Failure failure = tgahost::headerFailure(view);
        EXPECT_EQ(failure.kind, c.kind);
        // Two functions answer one question and must agree: convertible holds exactly where
        // headerFailure finds nothing.
        EXPECT_EQ(tgahost::convertible(view), c.kind == FailureKind::None);
    }
}

TEST(FailureTable, OpenFailuresNameTheSystemsReason) {
    // Error number 2 adds the system's words after a colon; 0 leaves out both colon and reason.
    // The expected words come from errorText, so the test does not depend on the platform's
    // wording.
    EXPECT_EQ(tgahost::openFailure(2).line(),
              "the file could not be opened: " + tgahost::errorText(2) + " (code -10, RESULT_OPEN_FAILED)");
    EXPECT_EQ(tgahost::openFailure(0).line(), "the file could not be opened (code -10, RESULT_OPEN_FAILED)");
}

// Every writer's reason becomes one of three lines; errno names a save's
// write failure only where it is a write's.
TEST(FailureTable, OutputReasonsBecomeOneLineEach) {
    // The reason's words pick the code: a failed creation gives -14, a failed write or rename -5.
    // They are also evened out: "could not be written completely" gains "the file" in front, and
    // the standard output reason turns into that same sentence, with its system text kept after
    // the colon.
    struct Case {
        Failure failure;
        std::string line;
    } cases[] = {
        {tgahost::outputFailure("the file could not be created: Is a directory"),
         "not saved: the file could not be created: Is a directory (code -14, RESULT_CREATE_FAILED)"},
        {tgahost::outputFailure("could not be written completely: File too large"),
         "not saved: the file could not be written completely: File too large (code -5, RESULT_WRITE_FAILED)"},
        {tgahost::outputFailure("standard output could not be written: No space left on device"),
         "not saved: the file could not be written completely: No space left on device (code -5, "
         "RESULT_WRITE_FAILED)"},
        {tgahost::outputFailure("the finished output could not be renamed over it: Permission denied"),
         "not saved: the finished output could not be renamed over it: Permission denied (code -5, "
         "RESULT_WRITE_FAILED)"},
        {tgahost::saveFailure(RESULT_WRITE_FAILED, "the file could not be written completely", EFBIG),
         "not saved: the file could not be written completely: " + tgahost::errorText(EFBIG) +
             " (code -5, RESULT_WRITE_FAILED)"},
        // ENOENT is no write's reason: a stale errno is not shown.
        {tgahost::saveFailure(RESULT_WRITE_FAILED, "the file could not be written completely", ENOENT),
         "not saved: the file could not be written completely (code -5, RESULT_WRITE_FAILED)"},
        {tgahost::saveFailure(RESULT_BAD_CONVERSION, "the picture's rows were refused", 0),
         "not saved: the picture's rows were refused (code -28, RESULT_BAD_CONVERSION)"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.failure.line(), c.line);
}

// The picture readers' reasons that the TGA path shares take its words and
// code; the formats' own stay as the reader gave them.
TEST(FailureTable, PictureReadersShareTheCommonFailures) {
    // A shared phrase counts when it ends the reason or a colon follows. "the file is truncated:
    // its header promises 64 samples" is shared and keeps its detail, while "the file is truncated
    // or holds a sample..." starts alike but stays the reader's own.
    struct Case {
        const char *reason;
        const char *line;  // null: the reader's own
    } cases[] = {
        {"out of memory", "out of memory (code -1, RESULT_NO_MEMORY)"},
        {"out of memory: 12 samples", "out of memory: 12 samples (code -1, RESULT_NO_MEMORY)"},
        {"the file is truncated", "the file is truncated (code -7, RESULT_READ_FAILED)"},
        {"the file is truncated: its header promises 64 samples",
         "the file is truncated: its header promises 64 samples (code -7, RESULT_READ_FAILED)"},
        {"cannot be opened: Permission denied",
         "the file could not be opened: Permission denied (code -10, RESULT_OPEN_FAILED)"},
        {"could not be read", "the file is truncated or could not be read (code -7, RESULT_READ_FAILED)"},
        {"the file is truncated or holds a sample other than 0 and 1 (sample 3)", nullptr},
        {"not a PNG file that can be read: invalid IHDR chunk size", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        Failure failure = tgahost::readerFailure(c.reason);
        EXPECT_EQ(failure.failed(), c.line != nullptr);
        // A null line must not reach EXPECT_EQ, which would compare a std::string with a null
        // pointer.
        if (c.line != nullptr) {
            EXPECT_EQ(failure.line(), c.line);
        }
    }
}

}  // namespace
