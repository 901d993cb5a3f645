// SPDX-License-Identifier: MIT
// tgahost's messages on standard error: failures, warnings, notes and (with
// --verbose) what was written, one line each behind "tgahost: ", cleared of
// the progress bar first; a batch holds each file's lines until its turn, so
// that messages come in input order. --quiet leaves the failures alone.
#ifndef TGAHOST_REPORTER_H
#define TGAHOST_REPORTER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "error_text.h"

namespace tgahost {

// How much a run says: -q (failures only), the default, -v (a line per file
// written too).
enum class Verbosity { Quiet, Normal, Verbose };

struct Reporter {
    bool barShown = false;
    std::string *held = nullptr;  // a batch file's lines, kept until its turn
    Verbosity verbosity = Verbosity::Normal;

    bool quiet() const { return verbosity == Verbosity::Quiet; }
    bool verbose() const { return verbosity == Verbosity::Verbose; }

    void clearBar();
    void fail(const std::string &subject, const std::string &reason);
    void fail(const std::string &subject, const std::string &reason, int32_t code);
    // A failure of the table, with its code.
    void fail(const std::string &subject, const Failure &failure);
    // Lines that are no failure, held like one in a batch; -q hides them.
    void warn(const std::string &subject, const std::string &text);
    void note(const std::string &subject, const std::string &text);
    // What was written, with -v only: "wrote out/a.png: PNG, 3 x 2, 87 bytes".
    void wrote(const std::string &subject, const std::string &what);
    // Lines kept for a file, written out in their turn.
    void release(const std::string &lines);
    void progress(size_t done, size_t total, const std::string &name);

private:
    void say(const std::string &subject, const std::string &text);
};

}  // namespace tgahost

#endif
