// SPDX-License-Identifier: MIT
// Text from files made safe for a terminal: control characters and bytes
// that are not UTF-8 escaped, everything printable kept as written.
#include <gtest/gtest.h>

#include "terminal_text.h"

namespace {

struct SafeCase {
    const char *name;
    // Built from plain literals, which end at the first NUL, so a case with a NUL byte inside
    // needs an explicit length.
    std::string in, out;
};

TEST(TerminalSafe, EscapesWhatCouldSteerTheTerminalAndKeepsTheRest) {
    // Some literals are split because a hex escape takes in every hex digit after it: unsplit,
    // \x07 followed by b would read as \x07b.
    const SafeCase cases[] = {
        {"plain ASCII", "Jane Doe, 1.0", "Jane Doe, 1.0"},
        {"UTF-8 in other scripts", "J\xC3\xBCrgen \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80",
         "J\xC3\xBCrgen \xE6\x9D\xB1\xE4\xBA\xAC \xF0\x9F\x98\x80"},
        {"a colour escape sequence", "\x1b[31mred", "\\x1b[31mred"},
        {"BEL, CR, LF, TAB",
         "a\x07"
         "b\rc\nd\te",
         "a\\x07b\\x0dc\\x0ad\\x09e"},
        {"DEL", "x\x7Fy", "x\\x7fy"},
        {"a C1 control (CSI as UTF-8)",
         "\xC2\x9B"
         "2J",
         "\\u009b2J"},
        {"a lone continuation byte", "a\x80z", "a\\x80z"},
        {"a truncated sequence at the end", "ok\xE6\x9D", "ok\\xe6\\x9d"},
        {"an overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
        {"a UTF-16 surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"backslashes kept (Windows names)", "C:\\pictures\\a.tga", "C:\\pictures\\a.tga"},
        {"empty", "", ""},
    };
    for (const SafeCase &c : cases) EXPECT_EQ(tgahost::terminalSafe(c.in), c.out) << c.name;
}

}  // namespace
