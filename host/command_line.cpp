// SPDX-License-Identifier: MIT
// The command word and the nearest command (see command_line.h).
#include "command_line.h"

#include <algorithm>

namespace tgahost {

// Works on the command line as plain text, by three independent functions that share no state. The
// first scan starts after the program name and steps over options, and "--" ends it: the argument
// after that is the word even if it begins with a dash. A word can then be matched against a list
// of commands, by prefix first and by edit distance otherwise. Sizes are parsed separately, and a
// refused one leaves the caller's value untouched.
std::string commandWord(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--") return i + 1 < argc ? argv[i + 1] : "";
        if (argument == "--module") {
            ++i;  // its value
            continue;
        }
        if (!argument.empty() && argument[0] == '-') continue;
        return argument;
    }
    return "";
}

namespace {

// The Levenshtein distance of two short words.
size_t editDistance(const std::string &a, const std::string &b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            // Left to right, row[j] still holds the previous row, row[j - 1] this one, and
            // diagonal the overwritten cell: "lod" to "load" gives 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string nearestCommand(const std::string &word, const std::vector<std::string> &commands) {
    std::string nearest;
    size_t best = 3;  // more than two edits is no typing slip
    for (const std::string &command : commands) {
        // A prefix wins at once, so list order decides between two commands that share it.
        if (!word.empty() && command.compare(0, word.size(), word) == 0) return command;
        size_t distance = editDistance(word, command);
        if (distance < best) {
            best = distance;
            nearest = command;
        }
    }
    return nearest;
}

bool parseMemorySize(const std::string &text, int64_t &bytes) {
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // 18 digits stay below 2^63, so stoll cannot throw out of range.
    if (digits == 0 || digits > 18) return false;
    int shift = 0;
    if (digits < text.size()) {
        if (digits + 1 != text.size()) return false;
        switch (text[digits]) {
        case 'K':
        case 'k': shift = 10; break;
        case 'M':
        case 'm': shift = 20; break;
        case 'G':
        case 'g': shift = 30; break;
        default: return false;
        }
    }
    int64_t number = std::stoll(text.substr(0, digits));
    const int64_t kMost = int64_t(1) << 62;
    // Comparing before the shift avoids overflow: with G the limit is 2^32, and "4G" gives
    // 4294967296.
    if (number == 0 || number > (kMost >> shift)) return false;
    bytes = number << shift;
    return true;
}

}  // namespace tgahost
