// SPDX-License-Identifier: MIT
// The failure table and errorText on strerror_r (strerror_s on Windows).
#include "error_text.h"

#include <errno.h>
#include <string.h>

namespace tgahost {
namespace {

// The two strerror_r flavours: GNU's returns the text, POSIX's fills buffer.
[[maybe_unused]] std::string pickErrorText(const char *text, const char * /*buffer*/, int /*code*/) { return text; }
// Overload resolution on strerror_r's return type picks the flavour at compile time. Here a
// nonzero result means buffer may hold no message, so the number is shown instead, as in "error
// 5".
[[maybe_unused]] std::string pickErrorText(int result, const char *buffer, int code) {
    return result == 0 ? std::string(buffer) : "error " + std::to_string(code);
}

struct FailureRow {
    int32_t code;
    const char *text;
};

// The rows are found by position, so the list's order has to match the values of FailureKind.
const FailureRow kFailures[] = {
#define TGAHOST_FAILURE_ROW(kind, code, text) {code, text},
    TGAHOST_FAILURES(TGAHOST_FAILURE_ROW)
#undef TGAHOST_FAILURE_ROW
};

// kind indexes the table unchecked; both callers deal with None before they come here.
const FailureRow &rowOf(FailureKind kind) { return kFailures[size_t(kind)]; }

}  // namespace

std::string errorText(int code) {
    char buffer[256] = "";
#ifdef _WIN32
    if (strerror_s(buffer, sizeof buffer, code) != 0) return "error " + std::to_string(code);
    return buffer;
#else
    // GNU's version may return a fixed string and leave buffer untouched, so the returned value
    // has to be passed on as well.
    return pickErrorText(strerror_r(code, buffer, sizeof buffer), buffer, code);
#endif
}

std::string codeText(int32_t code) { return "code " + std::to_string(code) + ", " + tgaKitResultName(code); }

// Joins the kind's words and the detail with ": ", and leaves the colon out when either is empty.
std::string Failure::text() const {
    if (kind == FailureKind::None) return tgaKitResultText(RESULT_OK);
    // A result word of no row of its own speaks the kit's text.
    std::string text = kind == FailureKind::Module ? tgaKitResultText(code) : rowOf(kind).text;
    if (text.empty()) return detail;
    return detail.empty() ? text : text + ": " + detail;
}

std::string Failure::line() const { return text() + " (" + codeText(code) + ")"; }

// The code comes from the kind's row; callers that hold a more exact one overwrite it afterwards.
Failure failureOf(FailureKind kind, const std::string &detail) {
    Failure failure;
    failure.kind = kind;
    failure.code = kind == FailureKind::None ? RESULT_OK : rowOf(kind).code;
    failure.detail = detail;
    return failure;
}

// A systemError of 0 means no reason is known, and the detail stays empty rather than quoting the
// system's text for "no error".
Failure openFailure(int systemError) {
    return failureOf(FailureKind::CannotOpen, systemError != 0 ? errorText(systemError) : std::string());
}

// Asks the kit to prepare a converter and discards it: only whether that succeeds matters, and no
// pixel is read.
bool convertible(const TgaHeaderView &view) {
    if (view.bytesRead != tgaKitHeaderBytes() || !view.loadable) return false;
    TgaRowConverter converter;
    return tgaKitPrepareConverter(&converter, &view, TGAKIT_FORMAT_NATURAL, TGAKIT_ALPHA_NONE, nullptr, 0, -1) ==
           TGAKIT_OK;
}

namespace {

const char *className(const TgaHeaderView &view) {
    return view.imageClass == TGAKIT_CLASS_GRAY           ? "gray"
           : view.imageClass == TGAKIT_CLASS_COLOR_MAPPED ? "colour-mapped"
                                                          : "true-colour";
}

}  // namespace

// The order matters: an empty file is also shorter than the header, and the later checks need a
// whole header. By the time convertible is asked, its false can only mean that the kit has no
// converter for this pixel layout.
Failure headerFailure(const TgaHeaderView &view) {
    if (view.bytesRead == 0) return failureOf(FailureKind::Empty);
    if (view.bytesRead < tgaKitHeaderBytes())
        return failureOf(FailureKind::ShortHeader, std::to_string(view.bytesRead) + " bytes, shorter than the " +
                                                       std::to_string(tgaKitHeaderBytes()) + "-byte header");
    if (!view.loadable) return failureOf(FailureKind::NotTga);
    if (!convertible(view))
        return failureOf(FailureKind::Unsupported, std::string("a ") + className(view) + " file of " +
                                                       std::to_string(view.pixelDepth) + " bits per pixel");
    return Failure();
}

// Gives text only for a whole, loadable header whose pixels do not fit the file. With 20 bytes, a
// data offset of 18 and at least 12 data bytes it reads "20 bytes, where its header asks for at
// least 30".
std::string truncationText(const TgaHeaderView &view) {
    if (view.bytesRead != tgaKitHeaderBytes() || !view.loadable || view.holdsPixels || view.fileSize < 0) return {};
    return std::to_string(view.fileSize) + " bytes, where its header asks for at least " +
           std::to_string(view.pixelDataOffset + view.fewestDataBytes);
}

Failure loadFailure(int32_t code, const TgaHeaderView &view, const std::string &reason) {
    switch (code) {
    case RESULT_OK: return Failure();
    case RESULT_READ_FAILED: {
        // A read that failed within the header is told as an empty file or a short header, the
        // same words headerFailure gives elsewhere.
        if (view.bytesRead < tgaKitHeaderBytes()) return headerFailure(view);
        std::string truncation = truncationText(view);
        return truncation.empty() ? failureOf(FailureKind::ReadFailed) : failureOf(FailureKind::Truncated, truncation);
    }
    case RESULT_BAD_FORMAT: return failureOf(FailureKind::NotTga);
    case RESULT_NO_MEMORY: return failureOf(FailureKind::NoMemory);
    // fltLoad's RESULT_FAIL for a header it takes: its run-length reader's buffer.
    case RESULT_FAIL: return failureOf(FailureKind::NoReadBuffer);
    case TGAKIT_FILE_CHANGED: return failureOf(FailureKind::Changed);
    case TGAKIT_TEMPORARY_FAILED: {  // the kit's text; the reason says why
        Failure failure = failureOf(FailureKind::Module, reason);
        // text() looks up a Module failure's words by its code, so the code from the row has to be
        // replaced with the one the load returned.
        failure.code = code;
        return failure;
    }
    default: {
        // A code without a case here keeps its number and gets the kit's own words for it.
        Failure failure = failureOf(FailureKind::Module);
        failure.code = code;
        return failure;
    }
    }
}

namespace {

// reason without its leading words, when it starts with them; the whole
// reason (or nothing: the words alone) goes to rest.
bool startsWith(const std::string &reason, const char *words, std::string &rest) {
    size_t length = strlen(words);
    if (reason.compare(0, length, words) != 0) return false;
    rest = reason.substr(length);
    // "cannot be opened: Permission denied" leaves "Permission denied" in rest, since text() puts
    // the colon back.
    if (rest.compare(0, 2, ": ") == 0) rest.erase(0, 2);
    return true;
}

}  // namespace

// Sorts a reason by its opening words, so those strings must stay the same as the ones the output
// code produces. A reason that matches none is kept whole as the detail of NotSaved.
Failure outputFailure(const std::string &reason) {
    std::string rest;
    if (startsWith(reason, "the file could not be created", rest)) return failureOf(FailureKind::NotCreated, rest);
    for (const char *words : {"the file could not be written completely", "could not be written completely",
                              "standard output could not be written"}) {
        if (startsWith(reason, words, rest)) return failureOf(FailureKind::NotWritten, rest);
    }
    return failureOf(FailureKind::NotSaved, reason);
}

// A reason it does not recognise gives a Failure of no kind, and readInput then reports the reason
// as it stands.
Failure readerFailure(const std::string &reason) {
    std::string rest;
    if (startsWith(reason, "out of memory", rest)) return failureOf(FailureKind::NoMemory, rest);
    if (startsWith(reason, "cannot be opened", rest)) return failureOf(FailureKind::CannotOpen, rest);
    // Compared whole, so a longer reason with the same start is not cut down to these words.
    if (reason == "could not be read") return failureOf(FailureKind::ReadFailed);
    // "the file is truncated or holds a sample ..." is a sample's fault as much.
    if (reason == "the file is truncated" || reason.compare(0, 23, "the file is truncated: ") == 0) {
        // The match is already certain; the call is made for rest, which is empty when no detail
        // follows.
        startsWith(reason, "the file is truncated", rest);
        return failureOf(FailureKind::Truncated, rest);
    }
    return Failure();
}

// systemError has to be taken right after the save, as saveOutputTga does before abortOutput can
// change errno. For write and create failures the reason is dropped in favour of the system's
// text.
Failure saveFailure(int32_t code, const std::string &reason, int systemError) {
    if (code == RESULT_WRITE_FAILED || code == RESULT_CREATE_FAILED) {
        // errno is the write's only where it names a write's failure.
        bool named = systemError == ENOSPC || systemError == EFBIG || systemError == EIO;
#ifdef EDQUOT
        named = named || systemError == EDQUOT;
#endif
        // Any other errno may be left from an unrelated call, so no cause is given.
        return failureOf(code == RESULT_WRITE_FAILED ? FailureKind::NotWritten : FailureKind::NotCreated,
                         named ? errorText(systemError) : std::string());
    }
    Failure failure = failureOf(FailureKind::NotSaved, reason);
    // Keeps the code the save returned in place of the one in the NotSaved row, so that line()
    // shows it.
    failure.code = code;
    return failure;
}

}  // namespace tgahost
