// SPDX-License-Identifier: MIT
// tgahost's messages on standard error: failures and notes, one line each,
// cleared of the progress bar first; a batch holds each file's lines until
// its turn, so that messages come in input order.
#ifndef TGAHOST_REPORTER_H
#define TGAHOST_REPORTER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace tgahost {

struct Reporter {
    bool barShown = false;
    std::string *held = nullptr;  // a batch file's lines, kept until its turn

    void clearBar();
    void fail(const std::string &subject, const std::string &reason);
    void fail(const std::string &subject, const std::string &reason, int32_t code);
    // A line that is no failure, held like one in a batch.
    void note(const std::string &subject, const std::string &text);
    // Lines kept for a file, written out in their turn.
    void release(const std::string &lines);
    void progress(size_t done, size_t total, const std::string &name);
};

}  // namespace tgahost

#endif
