// SPDX-License-Identifier: MIT
// The output-file primitive every tgahost writer uses: a temporary beside the
// target that replaces it only at the commit, and standard input and output
// through memory files.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "output_file.h"

namespace {

namespace fs = std::filesystem;
using tgahost::OutputFile;
using tgahost::OutputOptions;

// A file that cannot be opened reads as an empty string, so a missing output fails the comparison
// with its expected text instead of throwing.
std::string readText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeText(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Directory order is unspecified, so the names are sorted to compare equal to a literal list.
// Every entry counts, hidden ones too, so a temporary left behind makes the comparison fail.
std::vector<std::string> namesIn(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class OutputFileTest : public ::testing::Test {
protected:
    // Each test works in a folder named after itself. It is emptied first, because a file left by
    // an earlier run would upset the namesIn comparisons and the tests of absent targets.
    void SetUp() override {
        work = fs::path(HOST_TEST_WORK_DIR) /
               (std::string("OutputFileTest.") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(work);
        fs::create_directories(work);
    }
    std::string path(const std::string &name) const { return (work / name).string(); }
    fs::path work;
};

TEST_F(OutputFileTest, CommitReplacesTheTargetAndAbortLeavesItAsItWas) {
    writeText(work / "t.out", "old");
    OutputFile output;
    std::string error;
    ASSERT_TRUE(tgahost::beginOutput(path("t.out"), OutputOptions(), output, error)) << error;
    ASSERT_NE(output.stream, nullptr);
    // In the target's own folder the temporary is on the same file system, where one name can be
    // renamed over the other.
    EXPECT_EQ(fs::path(output.path).parent_path(), work);
    fputs("new", output.stream);
    // Without the flush the text could still sit in the stdio buffer, and the next check would
    // pass even if the stream wrote straight into the target.
    fflush(output.stream);
    EXPECT_EQ(readText(work / "t.out"), "old");  // not before the commit
    ASSERT_TRUE(tgahost::commitOutput(output, error)) << error;
    EXPECT_EQ(readText(work / "t.out"), "new");
    EXPECT_EQ(namesIn(work), std::vector<std::string>{"t.out"});

    // The same OutputFile is begun again after its commit, so one object must serve several
    // outputs in turn.
    ASSERT_TRUE(tgahost::beginOutput(path("t.out"), OutputOptions(), output, error)) << error;
    fputs("half", output.stream);
    tgahost::abortOutput(output);
    tgahost::abortOutput(output);  // harmless twice
    EXPECT_EQ(readText(work / "t.out"), "new");
    EXPECT_EQ(namesIn(work), std::vector<std::string>{"t.out"});
    // After the abort nothing is left to commit, so a late commit has to report failure and not
    // success.
    EXPECT_FALSE(tgahost::commitOutput(output, error));
}

TEST_F(OutputFileTest, WriterByNameGetsAnEmptyTemporary) {
    OutputOptions options;
    options.byName = true;
    OutputFile output;
    std::string error;
    ASSERT_TRUE(tgahost::beginOutput(path("named.out"), options, output, error)) << error;
    // A writer by name gets no stream: it opens output.path itself, as writeText does below, and
    // the commit then takes whatever that file holds.
    EXPECT_EQ(output.stream, nullptr);
    ASSERT_TRUE(fs::exists(output.path));
    EXPECT_EQ(fs::file_size(output.path), 0u);
    writeText(output.path, "by name");
    ASSERT_TRUE(tgahost::commitOutput(output, error)) << error;
    EXPECT_EQ(readText(work / "named.out"), "by name");
    EXPECT_EQ(namesIn(work), std::vector<std::string>{"named.out"});
}

TEST_F(OutputFileTest, NoClobberRefusesAnExistingTargetAlsoOneThatAppearsMeanwhile) {
    OutputOptions options;
    options.noClobber = true;
    writeText(work / "there", "kept");
    OutputFile output;
    std::string error;
    EXPECT_FALSE(tgahost::beginOutput(path("there"), options, output, error));
    EXPECT_TRUE(output.clobberRefused);
    EXPECT_EQ(error, "exists already; left alone (--no-clobber)");

    ASSERT_TRUE(tgahost::beginOutput(path("later"), options, output, error)) << error;
    fputs("mine", output.stream);
    // The target was absent when the output began, so only a check made at the commit can notice
    // this file.
    writeText(work / "later", "theirs");  // another program was quicker
    EXPECT_FALSE(tgahost::commitOutput(output, error));
    EXPECT_TRUE(output.clobberRefused);
    EXPECT_EQ(readText(work / "later"), "theirs");
    // The refused commit must also remove its own temporary: only the two targets remain.
    EXPECT_EQ(namesIn(work), (std::vector<std::string>{"later", "there"}));
}

TEST_F(OutputFileTest, ReplacedFileKeepsItsModeAndALinkStaysALink) {
    writeText(work / "real", "old");
    // 0640 differs from the 0644 a new file gets under the common umask 022 and from the 0600 of
    // mkstemp, so the mode check below cannot pass by accident.
    chmod(path("real").c_str(), 0640);
    // The link's text is relative and resolves against the link's folder, not the test's current
    // directory.
    fs::create_symlink("real", work / "link");
    OutputFile output;
    std::string error;
    ASSERT_TRUE(tgahost::beginOutput(path("link"), OutputOptions(), output, error)) << error;
    fputs("new", output.stream);
    ASSERT_TRUE(tgahost::commitOutput(output, error)) << error;
    EXPECT_TRUE(fs::is_symlink(work / "link"));
    EXPECT_EQ(readText(work / "real"), "new");
    struct stat status;
    ASSERT_EQ(stat(path("real").c_str(), &status), 0);
    // The mask drops the file type bits: a regular file's 0100640 becomes 0640.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(OutputFileTest, MissingFolderFailsAtTheBeginningWithTheReason) {
    OutputFile output;
    std::string error;
    EXPECT_FALSE(tgahost::beginOutput(path("no/such/folder/x"), OutputOptions(), output, error));
    EXPECT_EQ(error, "the file could not be created: No such file or directory");
    EXPECT_FALSE(output.active);
}

// Standard output written by name goes through a memory file, copied out at
// the commit; standard input comes back through a name the module can open.
TEST_F(OutputFileTest, StandardStreamsThroughMemoryFiles) {
    // Keeps the real standard output under another descriptor, since dup2 below closes what
    // STDOUT_FILENO refers to.
    int savedOut = dup(STDOUT_FILENO);
    int captured = open(path("stdout").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(captured, 0);
    // Text already buffered in stdout would otherwise be written into the captured file and spoil
    // the comparison.
    fflush(stdout);
    dup2(captured, STDOUT_FILENO);
    OutputOptions options;
    options.byName = true;
    OutputFile output;
    std::string error;
    bool begun = tgahost::beginOutput("-", options, output, error);
    // While standard output is redirected, results are only stored. A failing ASSERT here would
    // return before the descriptor is restored and print its message into the captured file.
    bool named = begun && output.stream == nullptr && !output.path.empty();
    if (begun) {
        FILE *byName = fopen(output.path.c_str(), "wb");
        if (byName != nullptr) {
            fputs("through memory", byName);
            fclose(byName);
        }
    }
    bool committed = begun && tgahost::commitOutput(output, error);
    // Pushes out anything still buffered while descriptor 1 is the captured file; after the next
    // line it would go to the real output.
    fflush(stdout);
    dup2(savedOut, STDOUT_FILENO);
    close(savedOut);
    close(captured);
    ASSERT_TRUE(begun) << error;
    EXPECT_TRUE(named);
    EXPECT_TRUE(committed) << error;
    EXPECT_EQ(readText(work / "stdout"), "through memory");

    // 100003 bytes are more than a 64 KiB buffer holds, so a copy that stops after one such read
    // loses the "end" marker.
    writeText(work / "stdin", std::string(100000, 'x') + "end");
    int savedIn = dup(STDIN_FILENO);
    int source = open(path("stdin").c_str(), O_RDONLY);
    ASSERT_GE(source, 0);
    dup2(source, STDIN_FILENO);
    // Descriptor 0 keeps the file open after this close.
    close(source);
    // The end-of-file and error flags belong to the FILE, not to the descriptor, so dup2 does not
    // reset them.
    clearerr(stdin);
    tgahost::StandardInput input;
    bool spooled = tgahost::spoolStandardInput(input, error);
    // Standard input is restored before the first assertion that can return early.
    dup2(savedIn, STDIN_FILENO);
    close(savedIn);
    clearerr(stdin);
    ASSERT_TRUE(spooled) << error;
    EXPECT_EQ(readText(input.path), std::string(100000, 'x') + "end");
    tgahost::releaseStandardInput(input);
    EXPECT_EQ(input.descriptor, -1);
}

}  // namespace
