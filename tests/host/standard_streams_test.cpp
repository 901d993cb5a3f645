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

}  // namespace
