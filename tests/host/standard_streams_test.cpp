// SPDX-License-Identifier: MIT
// tgahost's standard input and output through memory files (files go
// through the kit's safe output, tested in tests/hostkit).
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::string readText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeText(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class StandardStreamsTest : public ::testing::Test {
protected:
    void SetUp() override {
        work = fs::path(HOST_TEST_WORK_DIR) /
               (std::string("StandardStreamsTest.") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(work);
        fs::create_directories(work);
    }
    std::string path(const std::string &name) const { return (work / name).string(); }
    fs::path work;
};

// Standard output written by name goes through a memory file, copied out at
// the commit; standard input comes back through a name the module can open.
TEST_F(StandardStreamsTest, StandardStreamsThroughMemoryFiles) {
    int savedOut = dup(STDOUT_FILENO);
    int captured = open(path("stdout").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(captured, 0);
    fflush(stdout);
    dup2(captured, STDOUT_FILENO);
    OutputOptions options;
    options.byName = true;
    OutputFile output;
    std::string error;
    bool begun = tgahost::beginOutput("-", options, output, error);
    bool named = begun && output.stream == nullptr && !output.path.empty();
    if (begun) {
        FILE *byName = fopen(output.path.c_str(), "wb");
        if (byName != nullptr) {
            fputs("through memory", byName);
            fclose(byName);
        }
    }
    bool committed = begun && tgahost::commitOutput(output, error);
    fflush(stdout);
    dup2(savedOut, STDOUT_FILENO);
    close(savedOut);
    close(captured);
    ASSERT_TRUE(begun) << error;
    EXPECT_TRUE(named);
    EXPECT_TRUE(committed) << error;
    EXPECT_EQ(readText(work / "stdout"), "through memory");

    writeText(work / "stdin", std::string(100000, 'x') + "end");
    int savedIn = dup(STDIN_FILENO);
    int source = open(path("stdin").c_str(), O_RDONLY);
    ASSERT_GE(source, 0);
    dup2(source, STDIN_FILENO);
    close(source);
    clearerr(stdin);
    tgahost::StandardInput input;
    bool spooled = tgahost::spoolStandardInput(input, error);
    dup2(savedIn, STDIN_FILENO);
    close(savedIn);
    clearerr(stdin);
    ASSERT_TRUE(spooled) << error;
    EXPECT_EQ(readText(input.path), std::string(100000, 'x') + "end");
    tgahost::releaseStandardInput(input);
    EXPECT_EQ(input.descriptor, -1);
}

// A spool holds its bytes in memory up to the budget and goes on in an
// unlinked temporary file past it, in $TMPDIR, else /tmp: every byte read
// back through the name the module opens, and no file left in the folder.
TEST_F(StandardStreamsTest, SpoolPastTheBudgetGoesOnInAnUnlinkedTemporaryFile) {
    std::string bytes;
    for (int i = 0; i < 300000; ++i) bytes.push_back(char(i * 31 + i / 977));
    writeText(work / "input", bytes);
    fs::create_directories(work / "tmp");
    struct Case {
        const char *budget, *tmpdir;
        const char *where;  // the start of the spool's link in /proc/self/fd
    } cases[] = {
        {"1000000", "tmp", "/memfd:"},   // within the budget
        {"100000", "tmp", "tmp/"},       // past it
        {"0", "tmp", "tmp/"},            // a budget of nothing spills at the first bytes
        {"100000", "missing", "/tmp/"},  // no such $TMPDIR: /tmp
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.budget) + " " + c.tmpdir);
        setenv("TGAHOST_SPOOL_MEMORY", c.budget, 1);
        setenv("TMPDIR", path(c.tmpdir).c_str(), 1);
        FILE *from = fopen(path("input").c_str(), "rb");
        ASSERT_NE(from, nullptr);
        tgahost::StandardInput spool;
        std::string error;
        bool spooled = tgahost::spoolStream(from, "the input", spool, error);
        fclose(from);
        unsetenv("TGAHOST_SPOOL_MEMORY");
        unsetenv("TMPDIR");
        ASSERT_TRUE(spooled) << error;
        char link[4096] = "";
        ssize_t length = readlink(spool.path.c_str(), link, sizeof link - 1);
        ASSERT_GT(length, 0);
        link[length] = '\0';
        std::string where = c.where[0] == '/' ? c.where : path(c.where);
        EXPECT_EQ(std::string(link).compare(0, where.size(), where), 0) << link;
        EXPECT_EQ(readText(spool.path), bytes);
        EXPECT_TRUE(fs::is_empty(work / "tmp"));
        tgahost::releaseStandardInput(spool);
    }
}

}  // namespace
