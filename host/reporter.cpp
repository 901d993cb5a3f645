// SPDX-License-Identifier: MIT
// tgahost's messages on standard error (see reporter.h).
#include "reporter.h"

#include <stdio.h>

#include "host_common.h"

namespace tgahost {

// Ends each message with a newline and either appends it to the held string or prints it to
// stderr, erasing a drawn progress bar first. Warnings, notes and written-file lines pass a
// verbosity check before they reach say; failures do not. progress sets barShown and clearBar
// resets it.
void Reporter::clearBar() {
    if (barShown) fputs(kClearLine, stderr);
    barShown = false;
}

void Reporter::say(const std::string &subject, const std::string &text) {
    std::string line = "tgahost: " + subject + ": " + text + "\n";
    // Nothing is printed on this path, so the bar stays as it is.
    if (held != nullptr) {
        held->append(line);
        return;
    }
    clearBar();
    fputs(line.c_str(), stderr);
}

void Reporter::fail(const std::string &subject, const std::string &reason) { say(subject, reason); }

void Reporter::fail(const std::string &subject, const std::string &reason, int32_t code) {
    say(subject, reason + " (" + codeText(code) + ")");
}

void Reporter::fail(const std::string &subject, const Failure &failure) { say(subject, failure.line()); }

void Reporter::warn(const std::string &subject, const std::string &text) {
    if (!quiet()) say(subject, "warning: " + text);
}

void Reporter::note(const std::string &subject, const std::string &text) {
    if (!quiet()) say(subject, "note: " + text);
}

void Reporter::wrote(const std::string &subject, const std::string &what) {
    if (verbose()) say(subject, "wrote " + what);
}

void Reporter::release(const std::string &lines) {
    if (lines.empty()) return;
    clearBar();
    fputs(lines.c_str(), stderr);
}

void Reporter::progress(size_t done, size_t total, const std::string &name) {
    const int kWidth = 30;
    // A total of 0 counts as full, which avoids dividing by zero; 5 of 20 gives 150 / 20 = 7 marks
    // and 23 dashes. done must not exceed total, or the dash count turns negative.
    int filled = total == 0 ? kWidth : int(done * kWidth / total);
    std::string bar(size_t(filled), '#');
    bar.append(size_t(kWidth - filled), '-');
    std::string shown = tailOfName(name, 40);
    fprintf(stderr, "%s[%s] %zu/%zu %s", kClearLine, bar.c_str(), done, total, shown.c_str());
    fflush(stderr);
    barShown = true;
}

}  // namespace tgahost
