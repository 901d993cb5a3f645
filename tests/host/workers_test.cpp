// SPDX-License-Identifier: MIT
// The default worker count: the processors this process may run on, not
// every processor online; thread starts that fail, in the workers and in a
// batch.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "batch.h"
#include "workers.h"

namespace {

// Runs check with the process's affinity narrowed to count processors of the
// ones it has, then gives the mask back.
template <typename Check>
void withProcessors(int count, Check check) {
    cpu_set_t original;
    CPU_ZERO(&original);
    ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
    if (CPU_COUNT(&original) < count) GTEST_SKIP() << "fewer than " << count << " processors to narrow to";
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
        if (CPU_ISSET(cpu, &original)) {
            CPU_SET(cpu, &narrowed);
            ++taken;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof narrowed, &narrowed), 0);
    check();
    ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
}

TEST(UsableProcessors, FollowTheAffinityMask) {
    for (int count : {1, 2}) withProcessors(count, [count] { EXPECT_EQ(tgathreads::usableProcessors(), count); });
}

TEST(UsableProcessors, NeverExceedTheMask) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    int usable = tgathreads::usableProcessors();
    EXPECT_GE(usable, 1);
    EXPECT_LE(usable, CPU_COUNT(&mask));
}

void countRun(void *context) { ++*static_cast<std::atomic<int> *>(context); }

// Starts the system refuses end the group's starting: the threads started
// run, and a group none of whose threads started is null.
TEST(StartWorkers, RunsTheThreadsThatCouldStart) {
    for (int allowed : {0, 1, 3}) {
        SCOPED_TRACE(allowed);
        std::atomic<int> runs{0};
        tgathreads::setThreadStartsAllowed(allowed);
        tgathreads::WorkerGroup *group = tgathreads::startWorkers(4, countRun, &runs);
        tgathreads::setThreadStartsAllowed(-1);
        EXPECT_EQ(group == nullptr, allowed == 0);
        tgathreads::joinWorkers(group);
        EXPECT_EQ(runs.load(), allowed);
    }
}

namespace fs = std::filesystem;

// Every file under top, hidden ones (temporaries) included.
std::vector<std::string> filesUnder(const fs::path &top) {
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(top))
        if (!entry.is_directory()) names.push_back(fs::relative(entry.path(), top).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A batch whose worker threads cannot all start, or none: the files are
// converted all the same (on this thread when no worker started, with a
// note), into their subfolders, and no temporary is left.
TEST(RunBatch, ThreadsThatCannotStartLeaveTheirFilesToTheOthers) {
    TgaModule module;
    char error[512];
    ASSERT_EQ(tgaKitOpenModule(TGAFILTER_MODULE_PATH, &module, error, sizeof error), TGAKIT_OK) << error;
    fs::path work = fs::path(HOST_TEST_WORK_DIR) / "RunBatch.ThreadsThatCannotStart";
    fs::remove_all(work);
    fs::create_directories(work / "in");
    std::vector<tgahost::BatchInput> inputs;
    for (int i = 0; i < 3; ++i) {
        std::string name = (work / "in" / ("p" + std::to_string(i) + ".tga")).string();
        // 2 x 1 gray pixels, uncompressed.
        unsigned char bytes[20] = {0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 8, 0, (unsigned char)i, 200};
        FILE *file = fopen(name.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(bytes, 1, sizeof bytes, file);
        fclose(file);
        inputs.push_back({name, i == 0 ? std::string() : "sub" + std::to_string(i) + "/"});
    }
    for (int allowed : {0, 1}) {
        SCOPED_TRACE(allowed);
        fs::remove_all(work / "out");
        fs::create_directories(work / "out");
        tgahost::Batch batch;
        batch.settings = {&module, 0, 3, tgahost::alphaRuleOf("auto"), false, false, tgahost::Verbosity::Normal};
        batch.outFormat = tgahost::FileFormat::Pam;
        batch.outDir = (work / "out").string();
        batch.files = tgahost::planWalkedBatch(inputs, batch.outDir, batch.outFormat);
        for (tgahost::BatchFile &file : batch.files) file.openName = file.in;
        batch.signal = tgathreads::makeSignal();
        ASSERT_NE(batch.signal, nullptr);
        std::string held;
        tgahost::Reporter reporter;
        reporter.held = &held;
        int worst = tgahost::kExitOk;
        tgathreads::setThreadStartsAllowed(allowed);
        size_t converted = tgahost::runBatch(batch, 3, false, reporter, worst);
        tgathreads::setThreadStartsAllowed(-1);
        tgathreads::freeSignal(batch.signal);
        EXPECT_EQ(converted, 3u);
        EXPECT_EQ(worst, tgahost::kExitOk);
        EXPECT_EQ(held.find("no worker thread could be started") != std::string::npos, allowed == 0) << held;
        EXPECT_EQ(filesUnder(work / "out"), (std::vector<std::string>{"p0.pam", "sub1/p1.pam", "sub2/p2.pam"}));
    }
    tgaKitCloseModule(&module);
}

}  // namespace
