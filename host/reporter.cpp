// SPDX-License-Identifier: MIT
// tgahost's messages on standard error (see reporter.h).
#include "reporter.h"

#include <stdio.h>

#include "host_common.h"

namespace tgahost {

void Reporter::clearBar() {
    if (barShown) fputs(kClearLine, stderr);
    barShown = false;
}

void Reporter::fail(const std::string &subject, const std::string &reason) {
    std::string line = "tgahost: " + subject + ": " + reason + "\n";
    if (held != nullptr) {
        held->append(line);
        return;
    }
    clearBar();
    fputs(line.c_str(), stderr);
}

void Reporter::fail(const std::string &subject, const std::string &reason, int32_t code) {
    fail(subject, reason + " (" + codeText(code) + ")");
}

void Reporter::note(const std::string &subject, const std::string &text) { fail(subject, "note: " + text); }

void Reporter::release(const std::string &lines) {
    if (lines.empty()) return;
    clearBar();
    fputs(lines.c_str(), stderr);
}

void Reporter::progress(size_t done, size_t total, const std::string &name) {
    const int kWidth = 30;
    int filled = total == 0 ? kWidth : int(done * kWidth / total);
    std::string bar(size_t(filled), '#');
    bar.append(size_t(kWidth - filled), '-');
    std::string shown = tailOfName(name, 40);
    fprintf(stderr, "%s[%s] %zu/%zu %s", kClearLine, bar.c_str(), done, total, shown.c_str());
    fflush(stderr);
    barShown = true;
}

}  // namespace tgahost
