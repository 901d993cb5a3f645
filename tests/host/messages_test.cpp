// SPDX-License-Identifier: MIT
// tgahost's messages: one line per failure, the same under info, load and
// convert (single and batch), with the same code in the JSON lines; and what
// -q/--quiet and -v/--verbose leave on standard output and error.
#include <stdint.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_test_support.h"
#include "tga_files.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tgatest::Bytes;

using namespace hosttest;

struct MessagesTest : public ::testing::Test {
    void SetUp() override { work = makeWorkFolder(); }

    Outcome run(const std::string &command) { return runIn(work, command); }
    std::string tgahost() const { return std::string("'") + TGAHOST_PATH + "'"; }
    Outcome host(const std::string &arguments) { return run(tgahost() + " " + arguments); }
    // tgahost behind a shell prefix (another user, a memory limit).
    Outcome runCommand(const std::string &prefix, const std::string &arguments) {
        return run(prefix + tgahost() + " " + arguments);
    }
    fs::path file(const std::string &name) const { return work / name; }

    fs::path work;
};

// The commands every input failure is tried under; %s is the input.
enum CommandMask : unsigned {
    kInfo = 1,
    kLoad = 2,
    kToPng = 4,
    kToTga = 8,
    kBatch = 16,
    kJson = 32,  // info --json and load --json: result and message as the line says
    kEvery = 63,
};

struct CommandCase {
    CommandMask which;
    const char *arguments;  // IN stands for the input
};

const CommandCase kCommands[] = {
    {kInfo, "info IN"},
    {kLoad, "load IN"},
    {kToPng, "convert IN out.png"},
    {kToTga, "convert IN out.tga"},
    {kBatch, "convert -j 2 --out-dir out --to pam IN"},
};

std::string withInput(const std::string &arguments, const std::string &input) {
    std::string text = arguments;
    text.replace(text.find("IN"), 2, input);
    return text;
}

// Runs every command of mask on input and checks that each fails with
// exactly line (after "tgahost: INPUT: ") and, under --json, gives code and
// the line's text.
void expectOneLine(MessagesTest &test, const std::string &prefix, const std::string &input, const std::string &line,
                   int code, unsigned mask) {
    std::string expected = "tgahost: " + input + ": " + line + "\n";
    for (const CommandCase &command : kCommands) {
        if ((mask & command.which) == 0) continue;
        std::string arguments = withInput(command.arguments, input);
        SCOPED_TRACE(arguments);
        Outcome result = test.runCommand(prefix, arguments);
        EXPECT_EQ(result.status, 1);
        // The failure's line, then at most notes on what to do instead (-q leaves them out).
        EXPECT_EQ(result.err.substr(0, expected.size()), expected);
        std::string rest = result.err.substr(std::min(expected.size(), result.err.size()));
        const std::string note = "tgahost: " + input + ": note: ";
        for (size_t start = 0; start < rest.size(); start = rest.find('\n', start) + 1)
            EXPECT_EQ(rest.compare(start, note.size(), note), 0) << rest;
        EXPECT_EQ(test.runCommand(prefix, arguments + " -q").err, expected);
    }
    if ((mask & kJson) == 0) return;
    std::string text = line.substr(0, line.rfind(" (code "));
    for (const char *command : {"info --json IN", "load --json IN"}) {
        std::string arguments = withInput(command, input);
        SCOPED_TRACE(arguments);
        Outcome result = test.runCommand(prefix, arguments);
        EXPECT_EQ(result.err, expected);
        std::vector<json> lines = jsonLines(result.out);
        ASSERT_EQ(lines.size(), 1u) << result.out;
        EXPECT_EQ(lines[0]["result"], code);
        EXPECT_EQ(lines[0]["message"], text);
    }
}

struct FailureCase {
    const char *name;
    Bytes bytes;       // the input's content; written unless the case makes it otherwise
    const char *line;  // after "tgahost: NAME: "
    int code;
    unsigned commands;  // where the input fails (the others read it)
};

HeaderFields depthHeader(uint8_t depth) { return header(2, 2, 2, depth); }

}  // namespace

// Every input failure: one line, the same under every command that fails on it.
TEST_F(MessagesTest, EachFailureReadsAlikeUnderEveryCommand) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png.resize(30, 'x');
    const std::vector<FailureCase> cases = {
        {"empty.tga", {}, "the file is empty, not a TGA file (code -7, RESULT_READ_FAILED)", -7, kEvery},
        {"short.tga",
         {0, 0, 2},
         "not a TGA file: 3 bytes, shorter than the 18-byte header (code -7, RESULT_READ_FAILED)",
         -7,
         kEvery},
        {"missing.tga",
         {},
         "the file could not be opened: No such file or directory (code -10, RESULT_OPEN_FAILED)",
         -10,
         kEvery},
        {"folder.tga", {}, "is a directory, not a file (code -10, RESULT_OPEN_FAILED)", -10, kEvery},
        {"type7.tga", tgatest::tgaFile(header(7, 2, 2, 24), {}, {}, Bytes(12, 1)),
         "not a TGA file the module accepts (code -9, RESULT_BAD_FORMAT)", -9, kEvery},
        {"png.tga", png,
         "not a TGA file: a PNG file (tgahost convert png.tga OUT.tga turns it into one) (code -9, RESULT_BAD_FORMAT)",
         -9, kInfo | kLoad | kJson},
        // 4 rows of 2 pixels of 3 bytes need 24 bytes after the header; 5 are there.
        {"cut.tga", tgatest::tgaFile(header(2, 2, 4, 24), {}, {}, Bytes(5, 9)),
         "the file is truncated: 23 bytes, where its header asks for at least 42 (code -7, RESULT_READ_FAILED)", -7,
         kLoad | kToPng | kToTga | kBatch},
        // fltLoad delivers 17-bit rows as stored; nothing converts them.
        {"depth17.tga", tgatest::tgaFile(depthHeader(17), {}, {}, Bytes(12, 1)),
         "unsupported TGA file: a true-colour file of 17 bits per pixel (code -9, RESULT_BAD_FORMAT)", -9,
         kInfo | kToPng | kToTga | kBatch},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        if (name == "folder.tga")
            fs::create_directory(file(name));
        else if (name != "missing.tga")
            writeBytes(file(name), c.bytes);
        expectOneLine(*this, "", name, c.line, c.code, c.commands);
    }
    // Where a command reads the input, it succeeds: info describes the cut
    // file's header, load delivers the 17-bit rows.
    EXPECT_EQ(host("info cut.tga").status, 0);
    EXPECT_EQ(host("load depth17.tga").status, 0);
    // No command left an output of a failed input.
    EXPECT_FALSE(fs::exists(file("out.png")));
    EXPECT_FALSE(fs::exists(file("out.tga")));
    EXPECT_TRUE(fs::is_empty(file("out")));
}

// A file the user may not read: as this user, or (for root, who reads
// everything) as nobody.
TEST_F(MessagesTest, AnUnreadableFileReadsAlikeUnderEveryCommand) {
    std::string prefix;
    if (geteuid() == 0) {
        if (run("command -v setpriv && setpriv --reuid=65534 --regid=65534 --clear-groups true").status != 0)
            GTEST_SKIP() << "running as root, and setpriv cannot run a command as nobody";
        prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        // nobody writes the outputs of the commands that get that far.
        fs::permissions(work, fs::perms::all);
    }
    writeBytes(file("locked.tga"), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3}));
    fs::permissions(file("locked.tga"), fs::perms::none);
    if (run(prefix + "cat locked.tga").status == 0) GTEST_SKIP() << "the file stays readable to " << prefix;
    expectOneLine(*this, prefix, "locked.tga",
                  "the file could not be opened: Permission denied (code -10, RESULT_OPEN_FAILED)", -10, kEvery);
}

// Out of memory under an address-space limit: a run-length file whose
// packets really hold 65535 x 10000 gray pixels, converted to TGA (a whole
// picture in memory), alone and in a batch.
TEST_F(MessagesTest, OutOfMemoryReadsAlikeAloneAndInABatch) {
    const std::string limit = "ulimit -v 400000 && ";
    if (run(limit + tgahost() + " --version").status != 0)
        GTEST_SKIP() << "tgahost does not start under a 400 MB address-space limit (a sanitizer build?)";
    writeBytes(file("rle.tga"), grayRunLengthBomb());
    const std::string line = "tgahost: rle.tga: out of memory (code -1, RESULT_NO_MEMORY)\n";
    for (const char *arguments : {"convert rle.tga out.tga", "convert --out-dir out --to tga rle.tga"}) {
        SCOPED_TRACE(arguments);
        Outcome result = run(limit + tgahost() + " " + arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, line);
    }
    EXPECT_FALSE(fs::exists(file("out.tga")));
}

namespace {

struct VerbosityCase {
    std::string arguments;
    int status;
    std::string out;  // standard output exactly; "*": not checked (the rows, the file itself)
    std::string err;  // standard error exactly; {NAME} stands for the byte size of file NAME
};

// Standard error with each {NAME} replaced by that file's size.
std::string withSizes(const std::string &text, const fs::path &folder) {
    std::string result = text;
    for (size_t open = result.find('{'); open != std::string::npos; open = result.find('{', open)) {
        size_t close = result.find('}', open);
        std::string name = result.substr(open + 1, close - open - 1);
        std::error_code failure;
        uintmax_t size = fs::file_size(folder / name, failure);
        std::string shown = failure ? "(no " + name + ")" : std::to_string(size);
        result.replace(open, close - open + 1, shown);
        open += shown.size();
    }
    return result;
}

}  // namespace

// What each command says with -q and -v: -q leaves the failures alone (no
// notes, warnings, progress or summary lines); -v adds a line for each file
// written, in input order on any number of threads.
TEST_F(MessagesTest, QuietAndVerboseLeaveWhatTheySay) {
    writeBytes(file("good.tga"), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3}));
    // 32 bits, alpha declared by the attribute bits, all of it 0: a note.
    writeBytes(file("zero.tga"), tgatest::tgaFile(header(2, 1, 1, 32, 0x28), {}, {}, {1, 2, 3, 0}));
    // Attribute bits a 24-bit depth cannot hold: a warning of info.
    writeBytes(file("warn.tga"), tgatest::tgaFile(header(2, 1, 1, 24, 0x08), {}, {}, {1, 2, 3}));
    // A run of 4 pixels: a band asked of it is a note of load.
    writeBytes(file("rle.tga"), tgatest::tgaFile(header(10, 2, 2, 24), {}, {}, {0x83, 1, 2, 3}));
    const std::string zeroNote =
        "tgahost: zero.tga: note: every alpha value is 0; written opaque (--alpha keep keeps it)\n";
    const std::string missing =
        "tgahost: missing.tga: the file could not be opened: No such file or directory (code -10, "
        "RESULT_OPEN_FAILED)\n";
    const std::string bandNote =
        "tgahost: rle.tga: note: --first and --count are ignored for run-length files: every row is delivered\n";
    const std::string warnDescription =
        "warn.tga: 1 x 1, true colour, 24 bits per pixel, uncompressed, origin bottom left\n"
        "  module: accepted, uncompressed, image size 4 bytes, format 4, bottom-up, stored colours\n"
        "  alpha none\n";
    const std::string warning = "  warning: the descriptor declares more attribute bits than the depth holds\n";
    const std::vector<VerbosityCase> cases = {
        {"info warn.tga", 0, (warnDescription + warning), ""},
        {"info -q warn.tga", 0, warnDescription, ""},
        {"info --quiet warn.tga missing.tga", 1, warnDescription, missing},
        {"load rle.tga --count 1 --json", 0, "*", bandNote},
        {"load -q rle.tga --count 1 --json", 0, "*", ""},
        {"load -q missing.tga", 1, "*", missing},
        {"convert zero.tga z.pam", 0, "zero.tga -> z.pam\n", zeroNote},
        {"convert -q zero.tga z.pam", 0, "", ""},
        {"convert -v zero.tga z.pam", 0, "zero.tga -> z.pam\n",
         (zeroNote + "tgahost: zero.tga: wrote z.pam: PAM, 1 x 1, {z.pam} bytes\n")},
        {"convert --verbose good.tga g.tga", 0, "good.tga -> g.tga\n",
         "tgahost: good.tga: wrote g.tga: TGA, 1 x 1, 24 bits per pixel, {g.tga} bytes\n"},
        {"convert -v good.tga - --to ppm", 0, "*", "tgahost: good.tga: wrote standard output: PPM, 1 x 1\n"},
        {"convert -q -v good.tga g.tga", 2, "",
         "tgahost: --quiet excludes --verbose\n"
         "Run 'tgahost help' for the commands, 'tgahost help COMMAND' for one.\n"},
        {"convert -j 3 --out-dir a --to pam zero.tga missing.tga good.tga", 1, "converted 2 of 3 files into a\n",
         (zeroNote + missing)},
        {"convert -q -j 3 --out-dir b --to pam zero.tga missing.tga good.tga", 1, "", missing},
        {"convert -v -j 3 --out-dir c --to pam zero.tga missing.tga good.tga", 1, "converted 2 of 3 files into c\n",
         (zeroNote + "tgahost: zero.tga: wrote c/zero.pam: PAM, 1 x 1, {c/zero.pam} bytes\n" + missing +
          "tgahost: good.tga: wrote c/good.pam: PAM, 1 x 1, {c/good.pam} bytes\n")},
    };
    for (const VerbosityCase &c : cases) {
        SCOPED_TRACE(c.arguments);
        Outcome result = host(c.arguments);
        EXPECT_EQ(result.status, c.status) << result.err;
        if (c.out != "*") {
            EXPECT_EQ(result.out, c.out);
        }
        EXPECT_EQ(result.err, withSizes(c.err, work));
    }
    // The sizes named are real files' sizes, not the placeholder's.
    EXPECT_GT(fs::file_size(file("c/zero.pam")), 0u);
}

// The help says what -q and -v do and the message rules; -v is convert's only.
TEST_F(MessagesTest, HelpDescribesQuietVerboseAndTheMessageRules) {
    struct HelpCase {
        const char *arguments;
        std::vector<std::string> words;
    } cases[] = {
        {"help", {"one line each behind 'tgahost: '", "(code -7,", "-q/--quiet", "-v/--verbose", "input order"}},
        {"help info", {"-q,--quiet", "JSON keeps its warnings"}},
        {"help load", {"-q,--quiet"}},
        {"help convert", {"-q,--quiet", "-v,--verbose", "wrote OUT: FORMAT, W x H, N bytes"}},
    };
    for (const HelpCase &c : cases) {
        SCOPED_TRACE(c.arguments);
        Outcome result = host(c.arguments);
        EXPECT_EQ(result.status, 0);
        for (const std::string &word : c.words) EXPECT_NE(result.out.find(word), std::string::npos) << word;
    }
    for (const char *arguments : {"info -v a.tga", "load --verbose a.tga"}) {
        SCOPED_TRACE(arguments);
        Outcome result = host(arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.err.compare(0, 9, "tgahost: "), 0) << result.err;
    }
}

// On a terminal a batch draws its progress bar; -q draws none and leaves
// the failure alone on the terminal.
TEST_F(MessagesTest, QuietDrawsNoProgressBar) {
    if (!haveCommand("script --version")) GTEST_SKIP() << "script (util-linux) is not installed";
    writeBytes(file("good.tga"), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3}));
    const std::string missing =
        "tgahost: missing.tga: the file could not be opened: No such file or directory (code -10, RESULT_OPEN_FAILED)";
    struct TerminalCase {
        const char *flags;
        bool bar;
    } cases[] = {{"", true}, {"-v", true}, {"-q", false}};
    for (const TerminalCase &c : cases) {
        SCOPED_TRACE(c.flags);
        // script gives tgahost a terminal (its streams all end up in out.txt).
        Outcome result = run("script -qec \"" + tgahost() + " convert " + c.flags +
                             " --out-dir out good.tga missing.tga\" /dev/null");
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out.find("[###") != std::string::npos, c.bar) << result.out;
        EXPECT_NE(result.out.find(missing), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("converted 1 of 2") != std::string::npos, c.bar) << result.out;
    }
}

// An output that cannot be created or written fails with one line whatever
// writes it (the PNG and Netpbm writers, the module's save, load's raw rows,
// standard output), each with its code.
TEST_F(MessagesTest, EachOutputFailureReadsAlikeForEveryWriter) {
    // 256 x 256 noise: more than a 64 KiB file size limit in every format.
    writeBytes(file("big.tga"), tgatest::tgaFile(header(2, 256, 256, 24), {}, {}, tgatest::noise(256 * 256 * 3, 5)));
    const std::string notCreated =
        "not saved: the file could not be created: No such file or directory (code -14, RESULT_CREATE_FAILED)\n";
    const std::string tooLarge =
        "not saved: the file could not be written completely: File too large (code -5, RESULT_WRITE_FAILED)\n";
    const std::string full =
        "not saved: the file could not be written completely: No space left on device (code -5, RESULT_WRITE_FAILED)\n";
    // A file size limit of 64 KiB; SIGXFSZ ignored, so that writes fail with EFBIG.
    const std::string limit = "trap '' XFSZ; ulimit -f 64; ";
    struct OutputCase {
        std::string prefix;
        std::string arguments;
        std::string subject;  // the output the line names
        std::string line;
    } cases[] = {
        {"", "convert big.tga no/x.png", "no/x.png", notCreated},
        {"", "convert big.tga no/x.pam", "no/x.pam", notCreated},
        {"", "convert big.tga no/x.tga", "no/x.tga", notCreated},
        {"", "load big.tga --raw no/x.raw", "no/x.raw", notCreated},
        {limit, "convert big.tga x.png", "x.png", tooLarge},
        {limit, "convert big.tga x.ppm", "x.ppm", tooLarge},
        {limit, "convert big.tga x.tga", "x.tga", tooLarge},
        {limit, "convert --out-dir out --to pam big.tga", "out/big.pam", tooLarge},
        {limit, "load big.tga --raw x.raw", "x.raw", tooLarge},
        {"", "convert big.tga - --to png >/dev/full", "standard output", full},
        {"", "convert big.tga - --to tga >/dev/full", "standard output", full},
        {"", "convert big.tga - --to pam >/dev/full", "standard output", full},
    };
    for (const OutputCase &c : cases) {
        SCOPED_TRACE(c.arguments);
        // In braces: a redirection of the case's own wins over the capture's.
        Outcome result = run("{ " + c.prefix + tgahost() + " " + c.arguments + "; }");
        EXPECT_EQ(result.status, 1);
        // load's report goes to standard output; the failure is its only line on standard error.
        EXPECT_EQ(result.err, "tgahost: " + c.subject + ": " + c.line);
    }
    for (const auto &entry : fs::directory_iterator(work))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    EXPECT_FALSE(fs::exists(file("x.png")));
    EXPECT_FALSE(fs::exists(file("x.tga")));
}
