// SPDX-License-Identifier: MIT
// The kit's safe output: a temporary beside the target that replaces it only
// at the commit, for any valid name, through symbolic links, over read-only
// files; and every system call of it failed once, leaving the target as it
// was and no temporary behind.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit_internal.h"
#include "output_test_support.h"
#include "tgahostkit.h"

namespace {

namespace fs = std::filesystem;
using namespace kittest;

class OutputFileTest : public WorkFolderTest {};

TEST_F(OutputFileTest, CommitReplacesTheTargetAndAbandonLeavesItAsItWas) {
    writeText(work / "t.out", "old");
    TgaKitOutput output;
    ASSERT_EQ(tgaKitOutputBegin(path("t.out").c_str(), 0, &output), TGAKIT_OK) << output.message;
    EXPECT_EQ(fs::path(output.path).parent_path(), work);
    ASSERT_EQ(write(output.descriptor, "new", 3), 3);
    EXPECT_EQ(readText(work / "t.out"), "old");  // not before the commit
    ASSERT_EQ(tgaKitOutputCommit(&output), TGAKIT_OK) << output.message;
    EXPECT_EQ(readText(work / "t.out"), "new");
    EXPECT_EQ(namesIn(work), std::vector<std::string>{"t.out"});

    ASSERT_EQ(tgaKitOutputBegin(path("t.out").c_str(), 0, &output), TGAKIT_OK) << output.message;
    ASSERT_EQ(write(output.descriptor, "half", 4), 4);
    tgaKitOutputAbandon(&output);
    tgaKitOutputAbandon(&output);  // harmless twice
    EXPECT_EQ(readText(work / "t.out"), "new");
    EXPECT_EQ(namesIn(work), std::vector<std::string>{"t.out"});
    EXPECT_EQ(tgaKitOutputCommit(&output), RESULT_WRITE_FAILED);
}

TEST_F(OutputFileTest, WriterByNameGetsAnEmptyTemporary) {
    TgaKitOutput output;
    ASSERT_EQ(tgaKitOutputBegin(path("named.out").c_str(), 0, &output), TGAKIT_OK) << output.message;
    ASSERT_TRUE(fs::exists(output.path));
    EXPECT_EQ(fs::file_size(output.path), 0u);
    writeText(output.path, "by name");
    ASSERT_EQ(tgaKitOutputCommit(&output), TGAKIT_OK) << output.message;
    EXPECT_EQ(readText(work / "named.out"), "by name");
    EXPECT_EQ(namesIn(work), std::vector<std::string>{"named.out"});
}

TEST_F(OutputFileTest, NoClobberRefusesAnExistingTargetAlsoOneThatAppearsMeanwhile) {
    writeText(work / "there", "kept");
    TgaKitOutput output;
    EXPECT_EQ(tgaKitOutputBegin(path("there").c_str(), TGAKIT_OUTPUT_NO_CLOBBER, &output), RESULT_CREATE_FAILED);
    EXPECT_EQ(output.clobberRefused, 1);
    EXPECT_STREQ(output.message, "exists already; left alone");

    ASSERT_EQ(tgaKitOutputBegin(path("later").c_str(), TGAKIT_OUTPUT_NO_CLOBBER, &output), TGAKIT_OK);
    ASSERT_EQ(write(output.descriptor, "mine", 4), 4);
    writeText(work / "later", "theirs");  // another program was quicker
    EXPECT_EQ(tgaKitOutputCommit(&output), RESULT_WRITE_FAILED);
    EXPECT_EQ(output.clobberRefused, 1);
    EXPECT_EQ(readText(work / "later"), "theirs");
    EXPECT_EQ(namesIn(work), (std::vector<std::string>{"later", "there"}));
}

TEST_F(OutputFileTest, ReplacedFileKeepsItsModeAndALinkStaysALink) {
    writeText(work / "real", "old");
    chmod(path("real").c_str(), 0640);
    fs::create_symlink("real", work / "link");
    TgaKitOutput output;
    ASSERT_EQ(tgaKitOutputBegin(path("link").c_str(), 0, &output), TGAKIT_OK) << output.message;
    ASSERT_EQ(write(output.descriptor, "new", 3), 3);
    ASSERT_EQ(tgaKitOutputCommit(&output), TGAKIT_OK) << output.message;
    EXPECT_TRUE(fs::is_symlink(work / "link"));
    EXPECT_EQ(readText(work / "real"), "new");
    EXPECT_EQ(modeOf(path("real")), 0640u);
}

// A link with nothing at its end is refused, as cp refuses it: creating its
// target would let a link planted in a shared folder steer the write. Also
// at the end of a chain of links; nothing is made anywhere.
TEST_F(OutputFileTest, DanglingLinkIsRefusedAndNothingIsMade) {
    fs::create_directories(work / "elsewhere");
    fs::create_symlink("elsewhere/made", work / "dangling");
    fs::create_symlink("dangling", work / "chain");
    for (const char *name : {"dangling", "chain"}) {
        TgaKitOutput output;
        EXPECT_EQ(tgaKitOutputBegin(path(name).c_str(), 0, &output), RESULT_CREATE_FAILED) << name;
        EXPECT_NE(std::string(output.message).find("symbolic link to a file that does not exist"), std::string::npos)
            << output.message;
        EXPECT_EQ(output.descriptor, -1);
    }
    EXPECT_TRUE(namesIn(work / "elsewhere").empty());
    EXPECT_EQ(namesIn(work), (std::vector<std::string>{"chain", "dangling", "elsewhere"}));
}

// A read-only file is replaced as mv replaces it, and keeps its mode; the
// temporary can be opened by name meanwhile.
TEST_F(OutputFileTest, ReadOnlyTargetIsReplacedAndStaysReadOnly) {
    writeText(work / "locked", "old");
    chmod(path("locked").c_str(), 0444);
    TgaKitOutput output;
    ASSERT_EQ(tgaKitOutputBegin(path("locked").c_str(), 0, &output), TGAKIT_OK) << output.message;
    int byName = open(output.path, O_WRONLY | O_TRUNC);
    ASSERT_GE(byName, 0) << strerror(errno);
    ASSERT_EQ(write(byName, "new", 3), 3);
    close(byName);
    ASSERT_EQ(tgaKitOutputCommit(&output), TGAKIT_OK) << output.message;
    EXPECT_EQ(readText(work / "locked"), "new");
    EXPECT_EQ(modeOf(path("locked")), 0444u);
}

// The temporary's name fits beside a target of the longest name a folder
// takes, and two outputs of that target at once get different ones.
TEST_F(OutputFileTest, LongestNameGetsAShorterUniqueTemporary) {
    std::string longest(255, 'n');
    TgaKitOutput first, second;
    ASSERT_EQ(tgaKitOutputBegin(path(longest).c_str(), 0, &first), TGAKIT_OK) << first.message;
    ASSERT_EQ(tgaKitOutputBegin(path(longest).c_str(), 0, &second), TGAKIT_OK) << second.message;
    EXPECT_LE(fs::path(first.path).filename().string().size(), 255u);
    EXPECT_STRNE(first.path, second.path);
    ASSERT_EQ(write(first.descriptor, "1", 1), 1);
    ASSERT_EQ(write(second.descriptor, "2", 1), 1);
    ASSERT_EQ(tgaKitOutputCommit(&first), TGAKIT_OK) << first.message;
    ASSERT_EQ(tgaKitOutputCommit(&second), TGAKIT_OK) << second.message;
    EXPECT_EQ(readText(work / longest), "2");
    EXPECT_EQ(namesIn(work), std::vector<std::string>{longest});
}

TEST_F(OutputFileTest, UnmakeableTargetsFailAtTheBeginningWithTheReason) {
    fs::create_directories(work / "folder");
    struct Case {
        std::string target;
        const char *message;
    } cases[] = {
        {path("no/such/folder/x"), "the file could not be created: No such file or directory"},
        {path("folder"), "the file could not be created: Is a directory"},
        {"", "no file name given: No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.target);
        TgaKitOutput output;
        EXPECT_EQ(tgaKitOutputBegin(c.target.c_str(), 0, &output), RESULT_CREATE_FAILED);
        EXPECT_STREQ(output.message, c.message);
        EXPECT_EQ(output.active, 0);
        EXPECT_EQ(output.descriptor, -1);
    }
    EXPECT_EQ(namesIn(work), std::vector<std::string>{"folder"});
}

// Each system call of the output fails once, at every call of its kind:
// the target is as it was and no temporary is left.
TEST_F(OutputFileTest, EveryFailedSystemCallLeavesTheTargetAndNoTemporary) {
    for (SystemCall call : kEveryCall) {
        for (int flags : {0, int(TGAKIT_OUTPUT_NO_CLOBBER)}) {
            for (int number = 1; number <= 3; ++number) {
                SCOPED_TRACE(std::string(callName(call)) + " #" + std::to_string(number) + " flags " +
                             std::to_string(flags));
                fs::remove_all(work);
                fs::create_directories(work);
                bool replacing = flags == 0;
                if (replacing) writeText(work / "target", "old");
                FailingCalls failing(call, number);
                TgaKitOutput output;
                int32_t code = tgaKitOutputBegin(path("target").c_str(), flags, &output);
                if (code == TGAKIT_OK) {
                    EXPECT_EQ(write(output.descriptor, "new", 3), 3);
                    code = tgaKitOutputCommit(&output);
                }
                bool failed = failing.failed();
                failing.restore();
                if (failed) {
                    EXPECT_NE(code, TGAKIT_OK);
                    EXPECT_NE(output.message[0], '\0');
                    EXPECT_EQ(namesIn(work),
                              replacing ? std::vector<std::string>{"target"} : std::vector<std::string>{});
                    if (replacing) {
                        EXPECT_EQ(readText(work / "target"), "old");
                    }
                } else {
                    EXPECT_EQ(code, TGAKIT_OK) << output.message;
                    EXPECT_EQ(readText(work / "target"), "new");
                    EXPECT_EQ(namesIn(work), std::vector<std::string>{"target"});
                }
            }
        }
    }
}

// Every kind of output, each system call it makes failed at each of its
// first calls: every call a kind makes is failed at least once (no row
// passes without its fault), the output fails with a message, an existing
// target is as it was and no temporary is left. The bytes go through the
// seam's write, as the kit's save writes them.
TEST_F(OutputFileTest, EveryKindOfOutputFailsCleanlyAtEachOfItsCalls) {
    enum class Kind { Replacing, NewNoClobber, InPlace, Device };
    struct Row {
        const char *what;
        Kind kind;
        int flags;
        std::vector<SystemCall> calls;  // what this kind calls, each failed in turn
    } rows[] = {
        {"replacing a file",
         Kind::Replacing,
         0,
         {SystemCall::Open, SystemCall::WriteAt, SystemCall::Sync, SystemCall::ChangeMode, SystemCall::Close,
          SystemCall::Rename}},
        {"a new file with no-clobber",
         Kind::NewNoClobber,
         int(TGAKIT_OUTPUT_NO_CLOBBER),
         {SystemCall::Open, SystemCall::WriteAt, SystemCall::ChangeMode, SystemCall::Close, SystemCall::Link}},
        {"in place",
         Kind::InPlace,
         int(TGAKIT_OUTPUT_IN_PLACE),
         {SystemCall::Open, SystemCall::WriteAt, SystemCall::Close}},
        {"a device through a link", Kind::Device, 0, {SystemCall::Open, SystemCall::WriteAt, SystemCall::Close}},
    };
    for (const Row &row : rows) {
        for (SystemCall call : row.calls) {
            bool everFailed = false;
            for (int number = 1; number <= 3; ++number) {
                SCOPED_TRACE(std::string(row.what) + ": " + callName(call) + " #" + std::to_string(number));
                fs::remove_all(work);
                fs::create_directories(work);
                std::vector<std::string> before;
                if (row.kind == Kind::Replacing || row.kind == Kind::InPlace) {
                    writeText(work / "target", "old");
                    before = {"target"};
                }
                if (row.kind == Kind::Device) {
                    fs::create_symlink("/dev/null", work / "target");
                    before = {"target"};
                }
                FailingCalls failing(call, number);
                TgaKitOutput output;
                int32_t code = tgaKitOutputBegin(path("target").c_str(), row.flags, &output);
                if (code == TGAKIT_OK) {
                    if (tgakit::outputCalls().writeAt(output.descriptor, "new", 3, 0) != 3) {
                        tgaKitOutputAbandon(&output);
                        code = RESULT_WRITE_FAILED;
                    } else {
                        code = tgaKitOutputCommit(&output);
                    }
                }
                bool failed = failing.failed();
                failing.restore();
                everFailed = everFailed || failed;
                EXPECT_EQ(namesIn(work),
                          failed || row.kind != Kind::NewNoClobber ? before : std::vector<std::string>{"target"});
                if (!failed) {
                    EXPECT_EQ(code, TGAKIT_OK) << output.message;
                    if (row.kind != Kind::Device) {
                        EXPECT_EQ(readText(work / "target"), "new");
                    }
                    continue;
                }
                if (call != SystemCall::WriteAt) {
                    EXPECT_NE(output.message[0], '\0');
                }
                EXPECT_NE(code, TGAKIT_OK);
                EXPECT_EQ(output.active, 0);
                if (row.kind == Kind::Replacing) {
                    EXPECT_EQ(readText(work / "target"), "old");
                }
            }
            EXPECT_TRUE(everFailed) << row.what << ": " << callName(call) << " was never called";
        }
    }
}

// A file system without hard links (link fails with EPERM or EOPNOTSUPP):
// no-clobber checks the target is still absent and renames into place.
TEST_F(OutputFileTest, NoClobberWithoutHardLinksRenamesIntoPlace) {
    for (int error : {EPERM, EOPNOTSUPP}) {
        SCOPED_TRACE(error);
        fs::remove_all(work);
        fs::create_directories(work);
        FailingCalls failing(SystemCall::Link, 1, error);
        TgaKitOutput output;
        ASSERT_EQ(tgaKitOutputBegin(path("target").c_str(), TGAKIT_OUTPUT_NO_CLOBBER, &output), TGAKIT_OK);
        ASSERT_EQ(write(output.descriptor, "new", 3), 3);
        EXPECT_EQ(tgaKitOutputCommit(&output), TGAKIT_OK) << output.message;
        EXPECT_TRUE(failing.failed());
        failing.restore();
        EXPECT_EQ(readText(work / "target"), "new");
        EXPECT_EQ(namesIn(work), std::vector<std::string>{"target"});
    }
}

}  // namespace

namespace {

using namespace kittest;

// A signal's removal while other threads begin outputs: each temporary is
// either removed or never made, and no output begins afterwards. It runs in
// child processes, as the removal ends what a process may write; each child
// is one try of the race, and a temporary left by any of them fails.
int removalRaceInChild(const fs::path &folder) {
    std::atomic<bool> stop{false};
    std::atomic<int> begun{0};
    auto beginAndAbandon = [&](int id) {
        std::string target = (folder / ("t" + std::to_string(id) + ".out")).string();
        while (!stop.load()) {
            TgaKitOutput output;
            if (tgaKitOutputBegin(target.c_str(), 0, &output) != TGAKIT_OK) return;
            begun.fetch_add(1);
            tgaKitOutputAbandon(&output);
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < 4; ++id) threads.emplace_back(beginAndAbandon, id);
    while (begun.load() < 40) std::this_thread::yield();
    tgaKitOutputRemoveAll();
    TgaKitOutput late;
    int32_t lateAnswer = tgaKitOutputBegin((folder / "late.out").string().c_str(), 0, &late);
    stop.store(true);
    for (std::thread &thread : threads) thread.join();
    if (lateAnswer == TGAKIT_OK) return 2;
    return namesIn(folder).empty() ? 0 : 3;
}

TEST(OutputRemovalTest, RemovalWhileOtherThreadsBeginOutputsLeavesNoTemporary) {
    fs::path work = freshWorkFolder("OutputRemovalTest");
    for (int child = 0; child < 24; ++child) {
        fs::path folder = work / std::to_string(child);
        fs::create_directories(folder);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(removalRaceInChild(folder));
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "child " << child << " (2: an output began after the removal, "
                                          << "3: a temporary was left)";
        std::vector<std::string> left = namesIn(folder);
        EXPECT_TRUE(left.empty()) << "child " << child << " left " << (left.empty() ? "" : left.front());
    }
}

}  // namespace
