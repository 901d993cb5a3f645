// SPDX-License-Identifier: MIT
// tgahost's failures in words: one table gives every failure of an input
// its text and the code its message shows, so that one file fails with the
// same line under info, load and convert; and the system's text for an
// error number, safe on any thread (strerror is not).
#ifndef TGAHOST_ERROR_TEXT_H
#define TGAHOST_ERROR_TEXT_H

#include <stdint.h>

#include <string>

#include "tgahostkit.h"

namespace tgahost {

std::string errorText(int code);

// A code as a message shows it: "code -7, RESULT_READ_FAILED". A bare "(0)"
// would read like success.
std::string codeText(int32_t code);

// Each failure of an input, the result code its message shows and its text.
// A failure's detail, when it has one, follows the text after ": " (or is the
// whole text, where the table has none).
#define TGAHOST_FAILURES(X)                                                                          \
  X(CannotOpen, RESULT_OPEN_FAILED, "the file could not be opened")                                  \
  X(Directory, RESULT_OPEN_FAILED, "is a directory, not a file")                                     \
  X(Empty, RESULT_READ_FAILED, "the file is empty, not a TGA file")                                  \
  X(ShortHeader, RESULT_READ_FAILED, "not a TGA file")                                               \
  X(NotTga, RESULT_BAD_FORMAT, "not a TGA file the module accepts")                                  \
  X(OtherFormat, RESULT_BAD_FORMAT, "not a TGA file")                                                \
  X(Unsupported, RESULT_BAD_FORMAT, "unsupported TGA file")                                          \
  X(Truncated, RESULT_READ_FAILED, "the file is truncated")                                          \
  X(ReadFailed, RESULT_READ_FAILED, "the file is truncated or could not be read")                    \
  X(NoMemory, RESULT_NO_MEMORY, "out of memory")                                                     \
  X(NoReadBuffer, RESULT_FAIL, "no read buffer could be had for the run-length reader")              \
  X(Changed, TGAKIT_FILE_CHANGED, "the file changed while it was read")                              \
  X(Band, RESULT_READ_FAILED, "") /* load's band outside the picture: the detail says which rows */  \
  X(NotCreated, RESULT_CREATE_FAILED, "not saved: the file could not be created")                    \
  X(NotWritten, RESULT_WRITE_FAILED, "not saved: the file could not be written completely")          \
  X(NotSaved, RESULT_WRITE_FAILED, "not saved") /* the commit's other failures; a save's own code */ \
  X(Module, RESULT_FAIL, "")                    /* any other result word: the kit's text and the word's own code */

enum class FailureKind {
#define TGAHOST_FAILURE_KIND(kind, code, text) kind,
    TGAHOST_FAILURES(TGAHOST_FAILURE_KIND)
#undef TGAHOST_FAILURE_KIND
        None  // no failure
};

// One failure: its kind, the code shown (the table's; the result word's
// own for Module) and what names the case ("No such file or directory").
struct Failure {
    FailureKind kind = FailureKind::None;
    int32_t code = RESULT_OK;
    std::string detail;

    bool failed() const { return kind != FailureKind::None; }
    // "the file could not be opened: No such file or directory": as the JSON
    // lines' message shows it.
    std::string text() const;
    // The text and the code, as standard error shows it: "... (code -10,
    // RESULT_OPEN_FAILED)".
    std::string line() const;
};

Failure failureOf(FailureKind kind, const std::string &detail = std::string());

// An input that cannot be opened, by the system's error number.
Failure openFailure(int systemError);

// Why convert cannot read a TGA file of this view (its header too short,
// refused by the module, or of a kind the kit does not convert); None when
// it can. The view is one tgaKitReadHeader filled.
Failure headerFailure(const TgaHeaderView &view);

// Whether convert reads a file of this view: the module loads its header and
// the kit converts its pixels.
bool convertible(const TgaHeaderView &view);

// The failure of a load that ended with code (the module's or the kit's
// result word), sharpened by the file's view where the word covers several
// cases (an empty file, a short header, pixels the file cannot hold); reason
// names the system's cause where the kit's temporary failed.
Failure loadFailure(int32_t code, const TgaHeaderView &view, const std::string &reason = std::string());

// The failure of an output, from the reason its writer or the safe output
// gave ("the file could not be created: ...", "could not be written
// completely: ...", "the finished output could not be renamed over it:
// ..."): the same words and code for every output kind.
Failure outputFailure(const std::string &reason);

// The failure a picture reader's reason (PNG, PAM, PBM, PGM, PPM) shares
// with the TGA path: out of memory, a file cut short, one that cannot be
// opened or read, so that it shows the same words and code. None for a
// reason of the format's own (a bad chunk, an unknown tuple type): that
// reads as the reader gave it.
Failure readerFailure(const std::string &reason);

// The failure of a TGA save that ended with the module's (or the kit's)
// code, with the system's reason where a write failed for one it names
// (errno after the save: a full disk, a file too large, a quota).
Failure saveFailure(int32_t code, const std::string &reason, int systemError);

// Why the view's file is too short for its pixels ("its pixels need at
// least 48 bytes after byte 18; it holds 3"), or empty when it is not known
// to be.
std::string truncationText(const TgaHeaderView &view);

}  // namespace tgahost

#endif
