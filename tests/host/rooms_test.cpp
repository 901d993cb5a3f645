// SPDX-License-Identifier: MIT
// tgahost's rooms where their logic lives: a batch's output names and the
// clashes it refuses, the command word and the nearest command, the
// reporter's held lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch.h"
#include "command_line.h"
#include "folder_walk.h"
#include "reporter.h"

namespace {

using tgahost::FileFormat;

struct NameCase {
    const char *outDir, *in;
    FileFormat format;
    const char *out;
};

TEST(BatchOutputName, TakesTheLastPartAndTheFormatsExtension) {
    const NameCase cases[] = {
        {"out", "a/b/photo.tga", FileFormat::Png, "out/photo.png"},
        {"out/", "photo.tga", FileFormat::Pam, "out/photo.pam"},
        {"out", "archive.tar.tga", FileFormat::Png, "out/archive.tar.png"},
        {"out", ".hidden", FileFormat::Png, "out/.hidden.png"},  // a leading dot is the name, not an extension
        {"out", "noextension", FileFormat::Tga, "out/noextension.tga"},
        {"out", "-", FileFormat::Png, "out/stdin.png"},
        {"out", "dir.v2/name", FileFormat::Png, "out/name.png"},  // a dot in a folder is no extension
        {"out", "J\xC3\xBCrgen.tga", FileFormat::Png, "out/J\xC3\xBCrgen.png"},
    };
    for (const NameCase &c : cases) EXPECT_EQ(tgahost::batchOutputName(c.outDir, c.in, c.format), c.out) << c.in;
}

TEST(PlanBatch, ConvertsTheFirstOfAClashAndReportsTheLaterOnes) {
    std::vector<tgahost::BatchFile> files =
        tgahost::planBatch({"a/x.tga", "b/x.tga", "c/y.tga", "d/x.tga"}, "out", FileFormat::Png);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_FALSE(files[0].skipped);
    EXPECT_FALSE(files[2].skipped);
    for (size_t later : {size_t(1), size_t(3)}) {
        EXPECT_TRUE(files[later].skipped) << later;
        EXPECT_EQ(files[later].messages,
                  "tgahost: " + files[later].in + ": not converted: its output out/x.png is that of a/x.tga too\n");
    }
    EXPECT_EQ(files[2].out, "out/y.png");
    // One output by two spellings of its folder is one output too.
    files = tgahost::planBatch({"x.tga", "y/x.tga"}, "out/../out", FileFormat::Pam);
    EXPECT_TRUE(files[1].skipped);
    EXPECT_FALSE(tgahost::planBatch({"p/x.tga", "q/x.tga"}, "./o", FileFormat::Tga)[0].skipped);
}

// A walked file's output lies in its subfolder of the batch's folder; the
// same path under two folders given is one output.
TEST(PlanBatch, WalkedInputsKeepTheirSubfolders) {
    std::vector<tgahost::BatchFile> files = tgahost::planWalkedBatch(
        std::vector<tgahost::BatchInput>{{"r1/a/b/x.TGA", "a/b/"}, {"r2/a/b/x.tga", "a/b/"}, {"r2/x.tga", ""}}, "out/",
        FileFormat::Png);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].out, "out/a/b/x.png");
    EXPECT_FALSE(files[0].skipped);
    EXPECT_TRUE(files[1].skipped);
    EXPECT_EQ(files[1].messages,
              "tgahost: r2/a/b/x.tga: not converted: its output out/a/b/x.png is that of r1/a/b/x.TGA too\n");
    EXPECT_EQ(files[2].out, "out/x.png");
    EXPECT_FALSE(files[2].skipped);
}

// The extensions a walk takes, in any case; the pictures only for TGA output.
TEST(FolderWalk, TakesTheExtensionsConvertReads) {
    struct Case {
        const char *name;
        bool toOther, toTga;
    } cases[] = {
        {"a.tga", true, true},  {"a.TGA", true, true},  {"a.Icb", true, true},       {"a.vda", true, true},
        {"a.VST", true, true},  {"a.png", false, true}, {"a.PAM", false, true},      {"a.pnm", false, true},
        {"a.ppm", false, true}, {"a.pgm", false, true}, {"a.pbm", false, true},      {"a.txt", false, false},
        {"tga", false, false},  {".tga", false, false}, {"a.tga.bak", false, false}, {"a.jpg", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tgahost::takenByWalk(c.name, false), c.toOther) << c.name;
        EXPECT_EQ(tgahost::takenByWalk(c.name, true), c.toTga) << c.name;
    }
}

// Windows device names in any part of a path, whatever their case,
// extension and trailing dots or spaces; names that only look like them are
// ordinary. (The host refuses them on Windows only; the rule is the same.)
TEST(WindowsDeviceName, FindsTheDeviceInAnyPartOfAPath) {
    struct Case {
        const char *path, *device;
    } cases[] = {
        {"out/CON.png", "CON.png"},
        {"out/con", "con"},
        {"nul.tar.gz", "nul.tar.gz"},
        {"a/Aux.png", "Aux.png"},
        {"prn", "prn"},
        {"out/COM1.tga", "COM1.tga"},
        {"lpt9.pam", "lpt9.pam"},
        {"out/nul ./x.png", "nul ."},
        {"out/con .png", "con .png"},
        {"out\\NUL\\x.png", "NUL"},
        {"com0.png", ""},
        {"COM10.png", ""},
        {"lpt.png", ""},
        {"console.png", ""},
        {"xcon.png", ""},
        {"out/nul_/x.png", ""},
        {"", ""},
        {"a/b/c.png", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(tgahost::windowsDeviceName(c.path), c.device) << c.path;
}

TEST(CommandLineWords, FindTheCommandPastOptionsAndTheirValues) {
    struct WordCase {
        std::vector<std::string> arguments;
        const char *word;
    } cases[] = {
        {{"tgahost", "info", "a.tga"}, "info"}, {{"tgahost", "--module", "m.so", "convert", "a", "b"}, "convert"},
        {{"tgahost", "--version"}, ""},         {{"tgahost"}, ""},
        {{"tgahost", "--", "load"}, "load"},
    };
    for (WordCase &c : cases) {
        std::vector<char *> argv;
        for (std::string &argument : c.arguments) argv.push_back(&argument[0]);
        EXPECT_EQ(tgahost::commandWord(int(argv.size()), argv.data()), c.word);
    }
    const std::vector<std::string> commands = {"help", "info", "load", "convert"};
    EXPECT_EQ(tgahost::nearestCommand("conver", commands), "convert");
    EXPECT_EQ(tgahost::nearestCommand("cnovert", commands), "convert");
    EXPECT_EQ(tgahost::nearestCommand("lod", commands), "load");
    EXPECT_EQ(tgahost::nearestCommand("inf", commands), "info");
    EXPECT_EQ(tgahost::nearestCommand("frobnicate", commands), "");
}

TEST(CommandLineWords, MemorySizesInBytesOrWithTheirSuffix) {
    struct SizeCase {
        const char *text;
        bool valid;
        int64_t bytes;
    } cases[] = {
        {"1", true, 1},
        {"4096", true, 4096},
        {"64k", true, 64 << 10},
        {"64K", true, 64 << 10},
        {"256M", true, int64_t(256) << 20},
        {"2g", true, int64_t(2) << 30},
        {"4294967296G", true, int64_t(1) << 62},
        {"4294967297G", false, 0},
        {"0", false, 0},
        {"0M", false, 0},
        {"", false, 0},
        {"M", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"1.5M", false, 0},
        {"64MB", false, 0},
        {"64 M", false, 0},
        {"1T", false, 0},
        {"9999999999999999999", false, 0},
    };
    for (const SizeCase &c : cases) {
        int64_t bytes = -7;
        EXPECT_EQ(tgahost::parseMemorySize(c.text, bytes), c.valid) << c.text;
        EXPECT_EQ(bytes, c.valid ? c.bytes : -7) << c.text;
    }
}

TEST(Reporter, HoldsABatchFilesLinesInOrderUntilItsTurn) {
    std::string held;
    tgahost::Reporter reporter;
    reporter.held = &held;
    reporter.fail("a.tga", "first");
    reporter.note("a.tga", "second");
    reporter.fail("a.tga", "third", -7);
    EXPECT_EQ(held,
              "tgahost: a.tga: first\n"
              "tgahost: a.tga: note: second\n"
              "tgahost: a.tga: third (code -7, RESULT_READ_FAILED)\n");
}

}  // namespace
