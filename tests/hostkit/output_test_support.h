// SPDX-License-Identifier: MIT
// What the tests of the kit's safe output and save share: work folders,
// whole-file reads and writes, and the output's system calls failed on
// demand through its seam.
#ifndef TGA_TESTS_OUTPUT_TEST_SUPPORT_H
#define TGA_TESTS_OUTPUT_TEST_SUPPORT_H

#include <errno.h>
#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kittest {

namespace fs = std::filesystem;

std::string readText(const fs::path &path);
std::vector<uint8_t> readBytes(const fs::path &path);
void writeText(const fs::path &path, const std::string &text);
std::vector<std::string> namesIn(const fs::path &folder);  // sorted; hidden names too
unsigned modeOf(const std::string &path);                  // permission bits

// An empty folder of the test's own under the build tree.
fs::path freshWorkFolder(const std::string &suite);

class WorkFolderTest : public ::testing::Test {
protected:
    void SetUp() override { work = freshWorkFolder("OutputFileTest"); }
    std::string path(const std::string &name) const { return (work / name).string(); }
    fs::path work;
};

enum class SystemCall { Open, WriteAt, Sync, ChangeMode, Rename, Link, Close };
const SystemCall kEveryCall[] = {SystemCall::Open,   SystemCall::WriteAt, SystemCall::Sync, SystemCall::ChangeMode,
                                 SystemCall::Rename, SystemCall::Link,    SystemCall::Close};
const char *callName(SystemCall call);

// While it lives, the number-th call of one kind fails (with error, EIO
// unless told; a close closes first, as a failing close does).
class FailingCalls {
public:
    FailingCalls(SystemCall call, int number, int error = EIO);
    ~FailingCalls();
    bool failed() const;  // the call came and was failed
    void restore();       // the system's calls again
};

}  // namespace kittest

#endif
