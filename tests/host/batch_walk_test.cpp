// SPDX-License-Identifier: MIT
// convert -r and -L over small trees made here: which files a walk takes,
// where their outputs go, in what order, which links it follows, and how a
// loop, an unreadable folder and a clash across two folders are reported.
// Also large inputs through a pipe, spooled past the memory budget.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_test_support.h"
#include "tga_files.h"

namespace {

namespace fs = std::filesystem;
using namespace hosttest;

// One of a tree's entries: a picture file (its pixels told apart by seed),
// a file of text, a folder or a symbolic link.
struct Entry {
    enum Kind { Picture, Text, Folder, Link } kind;
    const char *path;
    int seed = 0;                  // a picture's
    const char *target = nullptr;  // a link's
};

Entry picture(const char *path, int seed) { return {Entry::Picture, path, seed}; }
Entry text(const char *path) { return {Entry::Text, path}; }
Entry folder(const char *path) { return {Entry::Folder, path}; }
Entry link(const char *path, const char *target) { return {Entry::Link, path, 0, target}; }

// A 3 x 2 true-colour TGA whose pixels depend on seed.
Bytes tgaPicture(int seed) {
    Bytes stored;
    for (int i = 0; i < 3 * 2 * 3; ++i) stored.push_back(uint8_t(seed * 37 + i * 11));
    return tgatest::tgaFile(header(2, 3, 2, 24, 0x20), {}, {}, stored);
}

class BatchWalkTest : public ::testing::Test {
protected:
    void SetUp() override { work = makeWorkFolder(); }

    Outcome host(const std::string &arguments) {
        return runIn(work, std::string("'") + TGAHOST_PATH + "' " + arguments);
    }

    // Makes the entries under the work folder. A picture whose name ends in
    // .pam (any case) is written as tgahost converts its TGA.
    void make(const std::vector<Entry> &tree) {
        for (const Entry &entry : tree) {
            fs::path path = work / entry.path;
            fs::create_directories(path.parent_path());
            switch (entry.kind) {
            case Entry::Picture: {
                std::string ending = path.extension().string();
                std::transform(ending.begin(), ending.end(), ending.begin(), ::tolower);
                writeBytes(path, tgaPicture(entry.seed));
                if (ending == ".pam") {
                    fs::path source = work / "pam-source.tga";
                    fs::rename(path, source);
                    Outcome made = host("convert pam-source.tga '" + path.string() + "'");
                    ASSERT_EQ(made.status, 0) << made.err;
                    fs::remove(source);
                }
                break;
            }
            case Entry::Text: writeBytes(path, Bytes{'h', 'i', '\n'}); break;
            case Entry::Folder: fs::create_directories(path); break;
            case Entry::Link: fs::create_symlink(entry.target, path); break;
            }
        }
    }

    // The files under folder, by their paths below it ("a/b/x.png").
    std::vector<std::string> filesUnder(const fs::path &top) {
        std::vector<std::string> names;
        std::error_code failure;
        if (!fs::is_directory(top)) return names;
        for (auto entry = fs::recursive_directory_iterator(top, failure); entry != fs::recursive_directory_iterator();
             entry.increment(failure))
            if (!entry->is_directory()) names.push_back(fs::relative(entry->path(), top).string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The output tgahost writes for a single conversion of source to format.
    Bytes convertedAlone(const std::string &source, const std::string &extension) {
        // Without the extension area, whose date stamp would differ across a second's tick.
        Outcome alone = host("convert --no-extension '" + source + "' alone." + extension);
        EXPECT_EQ(alone.status, 0) << alone.err;
        Bytes bytes = readBytes(work / ("alone." + extension));
        fs::remove(work / ("alone." + extension));
        return bytes;
    }

    fs::path work;
};

struct TreeCase {
    const char *what;
    std::vector<Entry> tree;
    const char *arguments;                       // after "convert --out-dir o"
    std::map<std::string, std::string> outputs;  // every file under o, by the input it comes from
    int status;
    std::vector<std::string> messages;        // each on standard error
    std::vector<std::string> noFolders = {};  // folders that must not be made under o
};

TEST_F(BatchWalkTest, TreesGiveTheirFilesOutputsInTheSameFolders) {
    const TreeCase cases[] = {
        {"nested folders, mixed and upper-case extensions",
         {picture("t/one.tga", 1), picture("t/a/b/X.TGA", 2), picture("t/c/two.Vda", 3), picture("t/c/d/three.icb", 4),
          picture("t/c/d/four.VST", 5), picture("t/c/p.pam", 6), text("t/c/notes.txt"), text("t/c/e/only.txt"),
          folder("t/empty")},
         "-r t",
         {{"one.png", "t/one.tga"},
          {"a/b/X.png", "t/a/b/X.TGA"},
          {"c/two.png", "t/c/two.Vda"},
          {"c/d/three.png", "t/c/d/three.icb"},
          {"c/d/four.png", "t/c/d/four.VST"}},
         0,
         {"converted 5 of 5"},
         {"empty", "c/e"}},
        {"--to tga takes the pictures convert turns into TGA too",
         {picture("t/one.tga", 1), picture("t/c/p.PAM", 6), text("t/c/notes.txt")},
         "-r --to tga t",
         {{"one.tga", "t/one.tga"}, {"c/p.tga", "t/c/p.PAM"}},
         0,
         {"converted 2 of 2"}},
        {"a link to a folder without -L is left with a note",
         {picture("t/a/x.tga", 1), link("t/b", "a")},
         "-r t",
         {{"a/x.png", "t/a/x.tga"}},
         0,
         {"t/b: note: a link to a folder, not followed (-L follows it)"},
         {"b"}},
        {"a link to a folder with -L is walked like a folder",
         {picture("t/a/x.tga", 1), link("t/b", "a"), link("t/y.tga", "a/x.tga")},
         "-r -L t",
         {{"a/x.png", "t/a/x.tga"}, {"b/x.png", "t/a/x.tga"}, {"y.png", "t/a/x.tga"}},
         0,
         {"converted 3 of 3"}},
        {"a loop of links is reported once and the rest converted",
         {picture("t/a/x.tga", 1), link("t/a/up", ".."), picture("t/z.tga", 2)},
         "-r -L t",
         {{"a/x.png", "t/a/x.tga"}, {"z.png", "t/z.tga"}},
         1,
         {"t/a/up: a symbolic link back to a folder it lies in (a loop); not walked again", "converted 2 of 2"},
         {"a/up"}},
        {"the same path below two folders given clashes; the first is converted",
         {picture("r1/a/x.tga", 1), picture("r2/a/x.tga", 2), picture("r2/a/y.tga", 3)},
         "-r r1 r2",
         {{"a/x.png", "r1/a/x.tga"}, {"a/y.png", "r2/a/y.tga"}},
         1,
         {"r2/a/x.tga: not converted: its output o/a/x.png is that of r1/a/x.tga too", "converted 2 of 3"}},
        {"two names of one output in a folder: the first in byte order is converted",
         {picture("t/x.TGA", 1), picture("t/x.tga", 2)},
         "-r t",
         {{"x.png", "t/x.TGA"}},
         1,
         {"t/x.tga: not converted: its output o/x.png is that of t/x.TGA too"}},
        {"a folder given without -r is refused naming -r; the files given go on",
         {picture("t/x.tga", 1), picture("y.tga", 2)},
         "t y.tga",
         {{"y.png", "y.tga"}},
         1,
         {"tgahost: t: is a directory, not a file (code -10, RESULT_OPEN_FAILED)\n"
          "tgahost: t: note: -r (--recursive) converts the files in it\n",
          "converted 1 of 1"}},
        {"a file that fails leaves no folder made for it",
         {text("t/bad/broken.tga"), picture("t/good/x.tga", 1)},
         "-r t",
         {{"good/x.png", "t/good/x.tga"}},
         1,
         {"t/bad/broken.tga", "converted 1 of 2"},
         {"bad"}},
    };
    for (const TreeCase &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(work);
        fs::create_directories(work);
        make(c.tree);
        Outcome outcome = host(std::string("convert --no-extension -j 3 --out-dir o ") + c.arguments);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        for (const std::string &message : c.messages)
            EXPECT_NE((outcome.err + outcome.out).find(message), std::string::npos) << message << "\n" << outcome.err;
        std::vector<std::string> expected;
        for (const auto &output : c.outputs) expected.push_back(output.first);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(filesUnder(work / "o"), expected);
        for (const auto &output : c.outputs) {
            std::string extension = fs::path(output.first).extension().string().substr(1);
            EXPECT_EQ(readBytes(work / "o" / output.first), convertedAlone(output.second, extension)) << output.first;
        }
        for (const std::string &absent : c.noFolders) EXPECT_FALSE(fs::exists(work / "o" / absent)) << absent;
    }
}

// Files are converted, and their messages written, in byte order of the
// names at every level (upper case before lower case, "B/" before "Z.tga"
// before "a/"), folders given in the order given.
TEST_F(BatchWalkTest, NamesAreWalkedInByteOrder) {
    make({text("t/a/bad.tga"), text("t/Z.tga"), text("t/B/bad.tga"), text("t/B/A.tga"), text("u/0.tga")});
    Outcome outcome = host("convert -j 4 --out-dir o -r u t");
    EXPECT_EQ(outcome.status, 1);
    std::vector<size_t> places;
    for (const char *name : {"u/0.tga", "t/B/A.tga", "t/B/bad.tga", "t/Z.tga", "t/a/bad.tga"}) {
        places.push_back(outcome.err.find(std::string("tgahost: ") + name + ":"));
        ASSERT_NE(places.back(), std::string::npos) << name << "\n" << outcome.err;
    }
    EXPECT_TRUE(std::is_sorted(places.begin(), places.end())) << outcome.err;
    EXPECT_FALSE(fs::exists(work / "o" / "B"));
}

// A folder the user may not read gets one message; the other folders are
// walked and the exit status says a failure happened. Root reads every
// folder, so root runs the walk as nobody.
TEST_F(BatchWalkTest, UnreadableFolderIsReportedAndTheOthersGoOn) {
    std::string asUser;
    if (geteuid() == 0) {
        if (!haveCommand("setpriv --reuid=65534 --regid=65534 --clear-groups true"))
            GTEST_SKIP() << "running as root, and setpriv cannot run a command as nobody";
        asUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    make({picture("t/a/x.tga", 1), picture("t/locked/y.tga", 2), picture("t/z/w.tga", 3)});
    for (const fs::path &path : {work, work / "t", work / "t/a", work / "t/z"}) fs::permissions(path, fs::perms::all);
    fs::permissions(work / "t/locked", fs::perms::none);
    Outcome outcome = runIn(work, asUser + "'" + TGAHOST_PATH + "' convert --out-dir o -r t");
    fs::permissions(work / "t/locked", fs::perms::owner_all);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(outcome.err.find("tgahost: t/locked: the folder cannot be read: Permission denied"), std::string::npos)
        << outcome.err;
    EXPECT_EQ(filesUnder(work / "o"), (std::vector<std::string>{"a/x.png", "z/w.png"}));
}

// An output folder inside the folder walked holds outputs, not inputs: it
// is passed over with a note (a second run would convert the first's
// outputs into themselves).
TEST_F(BatchWalkTest, OutputFolderInsideTheWalkIsNotWalked) {
    make({picture("t/x.tga", 1), picture("t/o/old.tga", 2)});
    Bytes old = readBytes(work / "t/o/old.tga");
    Outcome outcome = host("convert --out-dir t/o -r --to tga t");
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("tgahost: t/o: note: the output folder, not walked"), std::string::npos) << outcome.err;
    EXPECT_EQ(filesUnder(work / "t/o"), (std::vector<std::string>{"old.tga", "x.tga"}));
    EXPECT_EQ(readBytes(work / "t/o/old.tga"), old);
}

// -r and -L at their edges: each a usage error before anything is done.
TEST_F(BatchWalkTest, RecursiveAndFollowNeedWhatTheyApplyTo) {
    make({picture("t/x.tga", 1)});
    struct Case {
        const char *arguments, *message;
    } cases[] = {
        {"convert -r t out.png", "--recursive: needs --out-dir DIR to convert into"},
        {"convert --out-dir o -L t", "--follow: applies with -r only"},
    };
    for (const Case &c : cases) {
        Outcome outcome = host(c.arguments);
        EXPECT_EQ(outcome.status, 2) << c.arguments;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
        EXPECT_FALSE(fs::exists(work / "o"));
    }
    Outcome single = host("convert t out.png");
    EXPECT_EQ(single.status, 1);
    EXPECT_NE(single.err.find("tgahost: t: is a directory, not a file (code -10, RESULT_OPEN_FAILED)\n"
                              "tgahost: t: note: --out-dir DIR -r converts the files in it\n"),
              std::string::npos)
        << single.err;
}

// An input through a pipe larger than the spool's memory budget goes on in
// an unlinked temporary file: the pixels come out whole, and nothing is
// left in the temporary folder. Standard input and a FIFO alike.
TEST_F(BatchWalkTest, PipeLargerThanTheSpoolBudgetConvertsWhole) {
    const int width = 700, height = 500;
    Bytes stored;
    for (int i = 0; i < width * height * 3; ++i) stored.push_back(uint8_t(i * 7 + i / 5000));
    writeBytes(work / "big.tga", tgatest::tgaFile(header(2, width, height, 24, 0x20), {}, {}, stored));
    ASSERT_EQ(host("convert big.tga alone.pam").status, 0);
    Bytes expected = readBytes(work / "alone.pam");
    fs::create_directories(work / "tmp");
    ASSERT_EQ(mkfifo((work / "fifo").c_str(), 0600), 0);
    std::string budget = "TMPDIR='" + (work / "tmp").string() + "' TGAHOST_SPOOL_MEMORY=100000 ";
    struct Case {
        const char *what;
        std::string command;
    } cases[] = {
        {"standard input", "cat big.tga | " + budget + "'" + TGAHOST_PATH + "' convert - out.pam"},
        {"a FIFO", "{ cat big.tga > fifo & } ; " + budget + "'" + TGAHOST_PATH + "' convert fifo out.pam"},
        {"the budget not reached",
         "cat big.tga | TGAHOST_SPOOL_MEMORY=100000000 '" + std::string(TGAHOST_PATH) + "' convert - out.pam"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(work / "out.pam");
        Outcome outcome = runIn(work, c.command);
        ASSERT_EQ(outcome.status, 0) << outcome.err;
        EXPECT_EQ(readBytes(work / "out.pam"), expected);
        EXPECT_TRUE(fs::is_empty(work / "tmp"));
    }
}

}  // namespace
