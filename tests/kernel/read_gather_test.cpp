// SPDX-License-Identifier: MIT
// The kernel's read gathering on its own, over a system of the test's: a file
// in memory that counts the system's reads and seeks and can hold a bad
// stretch, fail one read or refuse seeks. Every script runs twice, once on a
// gathering handle and once on the same system unbuffered, and the two must
// answer every call alike with the same bytes; the counts show what the
// gathering saved.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "address_space.h"
#include "read_gather.h"
#include "tgakernel.h"

namespace {

using kerneltest::addressSpaceBytes;
using kerneltest::kSanitized;

using Bytes = std::vector<uint8_t>;

// count bytes numbered on from `from`, so that a byte out of place shows.
Bytes numbered(uint32_t count, uint32_t from) {
    Bytes bytes(count);
    for (uint32_t i = 0; i < count; ++i) bytes[i] = uint8_t((from + i) * 7 + (from + i) / 251);
    return bytes;
}

// The system as both handles see it. A read never passes badFrom (an
// unreadable stretch from there to badTo: a read starting in it gets
// nothing); the failRead-th system read (from 1) gets nothing once.
struct FakeSystem {
    Bytes file;
    int64_t position = 0;
    int64_t badFrom = -1, badTo = -1;
    int failRead = 0;
    bool refuseSeeks = false;
    bool regular = true;
    std::vector<uint32_t> reads;  // the size of every system read
    int seeks = 0;
};
FakeSystem fake;
// A handle that reads ahead reads on its own thread beside the script.
std::mutex fakeLock;

// The fake's read of count bytes at `at`: the bytes moved.
int32_t fakeReadFrom(int64_t at, void *buffer, uint32_t count) {
    fake.reads.push_back(count);
    if (int(fake.reads.size()) == fake.failRead) return 0;
    int64_t end = std::min<int64_t>(at + count, int64_t(fake.file.size()));
    if (fake.badFrom >= 0 && at < fake.badTo && end > fake.badFrom) end = std::max<int64_t>(at, fake.badFrom);
    if (end <= at) return 0;
    memcpy(buffer, fake.file.data() + at, size_t(end - at));
    return int32_t(end - at);
}

int32_t fakeRead(int32_t /*fd*/, void *buffer, uint32_t count) {
    std::lock_guard<std::mutex> hold(fakeLock);
    int32_t got = fakeReadFrom(fake.position, buffer, count);
    fake.position += got;
    return got;
}

int32_t fakeReadAt(int32_t /*fd*/, void *buffer, uint32_t count, int64_t offset) {
    std::lock_guard<std::mutex> hold(fakeLock);
    return fakeReadFrom(offset, buffer, count);
}

int64_t fakeSeek(int32_t /*fd*/, int64_t offset, int32_t origin) {
    std::lock_guard<std::mutex> hold(fakeLock);
    ++fake.seeks;
    if (fake.refuseSeeks) return -1;
    int64_t base = origin == SEEK_FROM_START     ? 0
                   : origin == SEEK_FROM_CURRENT ? fake.position
                   : origin == SEEK_FROM_END     ? int64_t(fake.file.size())
                                                 : -1;
    if (base < 0 || base + offset < 0) return -1;
    return fake.position = base + offset;
}

bool fakeRegular(int32_t /*fd*/) { return fake.regular; }

const kernelio::ReadSystem kFakeSystem = {fakeRegular, fakeRead, fakeSeek, nullptr};
const kernelio::ReadSystem kFakeSystemReadingAt = {fakeRegular, fakeRead, fakeSeek, fakeReadAt};
const int32_t kFd = 9;
const uint32_t kCapacity = 1000;

// One call of a script: a read of `count` bytes or a seek; `system` changes
// the system before the call (the file grows, a seek is refused).
struct Step {
    enum Kind { Read, Seek, Grow, RefuseSeeks, AllowSeeks } kind;
    int64_t count;  // the read's size, the seek's offset, the bytes the file grows by
    int32_t origin;
};

struct Outcome {
    std::vector<int64_t> answers;
    Bytes bytes;  // every read's bytes, one after the other
    std::vector<uint32_t> systemReads;
    int systemSeeks;
};

// Runs the script from a fresh position on the fake, gathered (reading ahead
// on a thread of the handle's own when `ahead`) or not.
Outcome run(const std::vector<Step> &script, bool gathered, const FakeSystem &start, uint32_t straightFrom = kCapacity,
            bool ahead = false) {
    fake = start;
    if (gathered) {
        kernelio::readGatherForThread(ahead ? kernelio::kReadAhead : 1);
        kernelio::readGatherOpened(kFd, true, ahead ? kFakeSystemReadingAt : kFakeSystem, kCapacity, straightFrom);
        EXPECT_TRUE(kernelio::readGathers(kFd));
    }
    Outcome outcome;
    for (const Step &step : script) {
        switch (step.kind) {
        case Step::Read: {
            Bytes into(size_t(step.count) + 1, 0xCC);
            int32_t got = -2;
            if (!gathered || !kernelio::readGatherRead(kFd, into.data(), uint32_t(step.count), got))
                got = fakeRead(kFd, into.data(), uint32_t(step.count));
            outcome.answers.push_back(got);
            EXPECT_EQ(into[size_t(std::max(got, 0))], 0xCC) << "a byte past the read's result was written";
            outcome.bytes.insert(outcome.bytes.end(), into.begin(), into.begin() + std::max(got, 0));
            break;
        }
        case Step::Seek: {
            int64_t at = -2;
            if (!gathered || !kernelio::readGatherSeek(kFd, step.count, step.origin, at))
                at = fakeSeek(kFd, step.count, step.origin);
            outcome.answers.push_back(at);
            break;
        }
        case Step::Grow: {
            std::lock_guard<std::mutex> hold(fakeLock);
            Bytes more = numbered(uint32_t(step.count), uint32_t(fake.file.size()));
            fake.file.insert(fake.file.end(), more.begin(), more.end());
            break;
        }
        case Step::RefuseSeeks: fake.refuseSeeks = true; break;
        case Step::AllowSeeks: fake.refuseSeeks = false; break;
        }
    }
    if (gathered) kernelio::readGatherRelease(kFd);
    EXPECT_FALSE(kernelio::readGathers(kFd));
    outcome.systemReads = fake.reads;
    outcome.systemSeeks = fake.seeks;
    return outcome;
}

class ReadGatherTest : public ::testing::Test {
protected:
    void SetUp() override { previous = kernelio::readGatherForThread(0); }
    void TearDown() override {
        kernelio::readGatherRelease(kFd);
        kernelio::readGatherForThread(previous);
    }
    int32_t previous = 0;
};

FakeSystem fileOf(uint32_t bytes) {
    FakeSystem system;
    system.file = numbered(bytes, 0);
    return system;
}

// `count` reads of `size` bytes.
std::vector<Step> reads(int count, int64_t size) { return std::vector<Step>(size_t(count), Step{Step::Read, size, 0}); }

TEST_F(ReadGatherTest, ReadsAroundTheBufferSizeAnswerAsUnbufferedInFewerSystemReads) {
    struct Case {
        const char *what;
        uint32_t fileBytes;
        std::vector<Step> script;
        std::vector<uint32_t> systemReads;  // gathered
    };
    // A file of 5 buffers and 37 bytes, read to its end and once more.
    const uint32_t kFile = 5 * kCapacity + 37;
    std::vector<Step> header = {{Step::Read, 18, 0}, {Step::Read, 768, 0}};
    for (Step step : reads(40, 120)) header.push_back(step);
    const Case cases[] = {
        // Past the end, each read asks the system again, as unbuffered.
        {"reads of 8 bytes", kFile, reads(631, 8), std::vector<uint32_t>(8, 1000)},
        {"a header, a colour map and rows", kFile, header, std::vector<uint32_t>(10, 1000)},
        {"one byte less than the buffer", kFile, reads(7, kCapacity - 1), {1000, 1000, 1000, 1000, 1000, 1000, 1000}},
        // The buffer's size and more go straight into the caller's memory.
        {"the buffer's size", kFile, reads(7, kCapacity), {1000, 1000, 1000, 1000, 1000, 1000, 1000}},
        {"one byte more than the buffer", kFile, reads(6, kCapacity + 1), std::vector<uint32_t>(6, kCapacity + 1)},
        {"a small read, then large ones",
         kFile,
         {{Step::Read, 10, 0}, {Step::Read, 2500, 0}, {Step::Read, 2500, 0}},
         {1000, 1510, 2500}},
        {"the whole file at once, asked for more", kFile, reads(2, 10000), {10000, 10000}},
        {"a file shorter than the read", 300, reads(3, 500), {1000, 1000, 1000}},
        {"an empty file", 0, reads(2, 8), {1000, 1000}},
        {"reads of nothing", kFile, {{Step::Read, 0, 0}, {Step::Read, 5, 0}, {Step::Read, 0, 0}}, {1000}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem start = fileOf(c.fileBytes);
        Outcome plain = run(c.script, false, start);
        Outcome gathered = run(c.script, true, start);
        EXPECT_EQ(gathered.answers, plain.answers);
        EXPECT_EQ(gathered.bytes, plain.bytes);
        EXPECT_EQ(gathered.systemReads, c.systemReads);
        EXPECT_LE(gathered.systemReads.size(), plain.systemReads.size());
        EXPECT_EQ(gathered.systemSeeks, 0);
    }
}

TEST_F(ReadGatherTest, LargeReadsTakeWhatIsBufferedAndReadTheRestStraight) {
    // Reads of 100 bytes or more pass a buffer of 1000 by.
    struct Case {
        const char *what;
        std::vector<Step> script;
        std::vector<uint32_t> systemReads;  // gathered
    };
    const Case cases[] = {
        {"large reads only", reads(4, 400), {400, 400, 400, 400}},
        {"a large read the buffer holds", {{Step::Read, 18, 0}, {Step::Read, 100, 0}, {Step::Read, 50, 0}}, {1000}},
        {"a large read beyond the buffer, then small ones",
         {{Step::Read, 18, 0}, {Step::Read, 1000, 0}, {Step::Read, 50, 0}, {Step::Read, 99, 0}},
         {1000, 18, 1000}},
        {"to the end", {{Step::Read, 10, 0}, {Step::Read, 6000, 0}, {Step::Read, 100, 0}}, {1000, 5010, 100}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem start = fileOf(5 * kCapacity + 37);
        Outcome plain = run(c.script, false, start);
        Outcome gathered = run(c.script, true, start, 100);
        EXPECT_EQ(gathered.answers, plain.answers);
        EXPECT_EQ(gathered.bytes, plain.bytes);
        EXPECT_EQ(gathered.systemReads, c.systemReads);
    }
}

TEST_F(ReadGatherTest, SeeksInsideTheBufferStayInItAndOthersMoveTheDescriptor) {
    struct Case {
        const char *what;
        std::vector<Step> script;  // after a first read of 100 bytes (the buffer holds 0 to 1000)
        int systemSeeks;           // gathered
        size_t systemReads;        // gathered, the first one included
    };
    const Case cases[] = {
        {"where the handle stands", {{Step::Seek, 0, SEEK_FROM_CURRENT}, {Step::Read, 10, 0}}, 0, 1},
        {"back inside", {{Step::Seek, -60, SEEK_FROM_CURRENT}, {Step::Read, 10, 0}}, 0, 1},
        {"to the start", {{Step::Seek, 0, SEEK_FROM_START}, {Step::Read, 100, 0}}, 0, 1},
        {"forward inside", {{Step::Seek, 800, SEEK_FROM_CURRENT}, {Step::Read, 50, 0}, {Step::Read, 200, 0}}, 0, 2},
        {"to the buffer's end", {{Step::Seek, 1000, SEEK_FROM_START}, {Step::Read, 10, 0}}, 0, 2},
        {"one past the buffer", {{Step::Seek, 1001, SEEK_FROM_START}, {Step::Read, 10, 0}}, 1, 2},
        {"far ahead", {{Step::Seek, 3500, SEEK_FROM_CURRENT}, {Step::Read, 10, 0}}, 1, 2},
        {"past the end of the file", {{Step::Seek, 9000, SEEK_FROM_START}, {Step::Read, 10, 0}}, 1, 2},
        {"from the end", {{Step::Seek, -5, SEEK_FROM_END}, {Step::Read, 10, 0}, {Step::Read, 10, 0}}, 1, 3},
        {"before the start", {{Step::Seek, -101, SEEK_FROM_CURRENT}, {Step::Read, 10, 0}}, 0, 1},
        {"an unknown origin", {{Step::Seek, 0, 3}, {Step::Read, 10, 0}}, 0, 1},
        {"refused by the system",
         {{Step::RefuseSeeks, 0, 0},
          {Step::Seek, 4000, SEEK_FROM_START},
          {Step::Seek, 0, SEEK_FROM_END},
          {Step::Read, 10, 0},
          {Step::AllowSeeks, 0, 0},
          {Step::Seek, 0, SEEK_FROM_CURRENT}},
         2,
         1},
        // 900 bytes from the first buffer and 50 of a second (1000 to 2000).
        {"inside after a refill",
         {{Step::Read, 950, 0}, {Step::Seek, -30, SEEK_FROM_CURRENT}, {Step::Read, 300, 0}},
         0,
         2},
        {"back to a byte an earlier buffer held",
         {{Step::Read, 950, 0}, {Step::Seek, 50, SEEK_FROM_START}, {Step::Read, 10, 0}},
         1,
         3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Step> script = {{Step::Read, 100, 0}};
        script.insert(script.end(), c.script.begin(), c.script.end());
        FakeSystem start = fileOf(5 * kCapacity + 37);
        Outcome plain = run(script, false, start);
        Outcome gathered = run(script, true, start);
        EXPECT_EQ(gathered.answers, plain.answers);
        EXPECT_EQ(gathered.bytes, plain.bytes);
        EXPECT_EQ(gathered.systemSeeks, c.systemSeeks);
        EXPECT_EQ(gathered.systemReads.size(), c.systemReads);
    }
}

TEST_F(ReadGatherTest, AFailedOrStoppedSystemReadAnswersAsUnbufferedAndLaterReadsGoOn) {
    struct Case {
        const char *what;
        int64_t badFrom, badTo;  // an unreadable stretch
        std::vector<Step> script;
    };
    std::vector<Step> pastTheBadStretch = reads(6, 300);
    pastTheBadStretch.push_back({Step::Seek, 2600, SEEK_FROM_START});
    for (Step step : reads(5, 300)) pastTheBadStretch.push_back(step);
    const Case cases[] = {
        {"a bad stretch inside the second buffer", 1450, 2000, reads(12, 300)},
        {"a bad stretch at a buffer's start", 2000, 2200, reads(12, 300)},
        {"stepped over by a seek", 1450, 2500, pastTheBadStretch},
        {"a bad stretch under a large read", 1450, 2000, reads(3, 1200)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem start = fileOf(5 * kCapacity + 37);
        start.badFrom = c.badFrom, start.badTo = c.badTo;
        Outcome plain = run(c.script, false, start);
        Outcome gathered = run(c.script, true, start);
        EXPECT_EQ(gathered.answers, plain.answers);
        EXPECT_EQ(gathered.bytes, plain.bytes);
    }

    // A system read that fails once: the handle's read that needed it gets
    // what was buffered and no more, and the next one goes on from the byte
    // after, none delivered twice or skipped. Reads of 300 from a file of
    // 3000: the buffer is filled at the handle's reads 1, 4 and 7.
    struct Once {
        int failRead;
        std::vector<int64_t> answers;
    };
    const Once onces[] = {
        {1, {0, 300, 300, 300, 300, 300, 300, 300, 300, 300, 300, 0}},
        {2, {300, 300, 300, 100, 300, 300, 300, 300, 300, 300, 200, 0}},
        {3, {300, 300, 300, 300, 300, 300, 200, 300, 300, 300, 100, 0}},
    };
    for (const Once &once : onces) {
        SCOPED_TRACE(once.failRead);
        FakeSystem start = fileOf(3 * kCapacity);
        start.failRead = once.failRead;
        Outcome gathered = run(reads(12, 300), true, start);
        EXPECT_EQ(gathered.answers, once.answers);
        EXPECT_EQ(gathered.bytes, start.file);
    }
}

TEST_F(ReadGatherTest, AFileThatGrowsAfterItsEndIsReadOnAsUnbuffered) {
    std::vector<Step> script = reads(3, 400);  // 1000 bytes: the end
    script.push_back({Step::Grow, 250, 0});
    for (Step step : reads(2, 400)) script.push_back(step);
    FakeSystem start = fileOf(1000);
    Outcome plain = run(script, false, start);
    Outcome gathered = run(script, true, start);
    EXPECT_EQ(gathered.answers, (std::vector<int64_t>{400, 400, 200, 250, 0}));
    EXPECT_EQ(gathered.answers, plain.answers);
    EXPECT_EQ(gathered.bytes, plain.bytes);
}

// A handle that reads ahead on a thread of its own answers every script as
// the unbuffered handle does: reads around the buffer's size, large reads,
// seeks inside and outside what it holds, a bad stretch, a file that grows
// after its end was met.
TEST_F(ReadGatherTest, ReadingAheadOnAThreadAnswersAsUnbuffered) {
    struct Case {
        const char *what;
        uint32_t fileBytes;
        std::vector<Step> script;
        uint32_t straightFrom;
        int64_t badFrom, badTo;
    };
    const uint32_t kFile = 5 * kCapacity + 37;
    auto then = [](std::vector<Step> first, const std::vector<Step> &more) {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    };
    const Case cases[] = {
        {"reads of 8 bytes to the end and past it", kFile, reads(631, 8), kCapacity, -1, -1},
        {"one byte less than the buffer", kFile, reads(7, kCapacity - 1), kCapacity, -1, -1},
        {"one byte more than the buffer", kFile, reads(6, kCapacity + 1), kCapacity, -1, -1},
        {"small and large reads", kFile, then(reads(30, 70), then(reads(2, 900), reads(40, 60))), 100, -1, -1},
        {"an empty file", 0, reads(2, 8), kCapacity, -1, -1},
        {"seeks inside and outside", kFile,
         then(reads(3, 400), {{Step::Seek, -30, SEEK_FROM_CURRENT},
                              {Step::Read, 300, 0},
                              {Step::Seek, 3500, SEEK_FROM_START},
                              {Step::Read, 700, 0},
                              {Step::Seek, 50, SEEK_FROM_START},
                              {Step::Read, 990, 0},
                              {Step::Seek, -5, SEEK_FROM_END},
                              {Step::Read, 10, 0},
                              {Step::Seek, 9000, SEEK_FROM_START},
                              {Step::Read, 10, 0},
                              {Step::Seek, -1, SEEK_FROM_START},
                              {Step::Seek, 2, SEEK_FROM_START},
                              {Step::Read, 500, 0}}),
         kCapacity, -1, -1},
        {"a bad stretch in the third buffer", kFile, reads(20, 300), kCapacity, 2450, 3000},
        {"a file that grows after its end", 1000, then(reads(3, 400), then({{Step::Grow, 2500, 0}}, reads(9, 400))),
         kCapacity, -1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeSystem start = fileOf(c.fileBytes);
        start.badFrom = c.badFrom, start.badTo = c.badTo;
        Outcome plain = run(c.script, false, start);
        Outcome ahead = run(c.script, true, start, c.straightFrom, true);
        EXPECT_EQ(ahead.answers, plain.answers);
        EXPECT_EQ(ahead.bytes, plain.bytes);
    }

    // The first buffer is read when asked for, the second ahead: a read
    // ahead that fails once is read again when its bytes are asked for, so
    // every byte comes, once and in order.
    FakeSystem start = fileOf(4 * kCapacity);
    start.failRead = 2;
    Outcome ahead = run(reads(15, 300), true, start, kCapacity, true);
    EXPECT_EQ(ahead.bytes, start.file);
    EXPECT_EQ(ahead.answers.back(), 0);
}

TEST_F(ReadGatherTest, OnlyReadOnlyRegularFilesOfAGatheringThreadGather) {
    fake = fileOf(100);
    kernelio::readGatherOpened(kFd, true, kFakeSystem, kCapacity);
    EXPECT_FALSE(kernelio::readGathers(kFd));  // the thread does not gather
    EXPECT_EQ(kernelio::readGatherForThread(7), 0);
    EXPECT_EQ(kernelio::readGatherForThread(1), 1);
    kernelio::readGatherOpened(kFd, false, kFakeSystem, kCapacity);
    EXPECT_FALSE(kernelio::readGathers(kFd));  // writable
    fake.regular = false;
    kernelio::readGatherOpened(kFd, true, kFakeSystem, kCapacity);
    EXPECT_FALSE(kernelio::readGathers(kFd));  // a pipe or a device
    int32_t got = 12345;
    int64_t at = 12345;
    EXPECT_FALSE(kernelio::readGatherRead(kFd, &got, 1, got));
    EXPECT_EQ(got, 12345);
    EXPECT_FALSE(kernelio::readGatherSeek(kFd, 0, SEEK_FROM_START, at));
    EXPECT_EQ(at, 12345);
    EXPECT_TRUE(fake.reads.empty());
    fake.regular = true;
    kernelio::readGatherOpened(kFd, true, kFakeSystem, kCapacity);
    EXPECT_TRUE(kernelio::readGathers(kFd));

    // The setting is the thread's own: another thread starts without it.
    int32_t otherThreads = -1;
    bool otherGathers = true;
    std::thread other([&] {
        otherThreads = kernelio::readGatherForThread(0);
        kernelio::readGatherOpened(kFd + 1, true, kFakeSystem, kCapacity);
        otherGathers = kernelio::readGathers(kFd + 1);
    });
    other.join();
    EXPECT_EQ(otherThreads, 0);
    EXPECT_FALSE(otherGathers);
}

TEST_F(ReadGatherTest, ADescriptorNumberOpenedAgainStartsAfresh) {
    // A descriptor closed without the kernel leaves its entry; the next open
    // of that number must not serve its bytes.
    kernelio::readGatherForThread(1);
    fake = fileOf(3000);
    kernelio::readGatherOpened(kFd, true, kFakeSystem, kCapacity);
    uint8_t stale[10];
    int32_t got = 0;
    ASSERT_TRUE(kernelio::readGatherRead(kFd, stale, 10, got));
    EXPECT_EQ(got, 10);
    fake = FakeSystem();
    fake.file = Bytes(500, 0x5A);
    kernelio::readGatherOpened(kFd, true, kFakeSystem, kCapacity);
    Bytes fresh(20);
    ASSERT_TRUE(kernelio::readGatherRead(kFd, fresh.data(), 20, got));
    EXPECT_EQ(got, 20);
    EXPECT_EQ(fresh, Bytes(20, 0x5A));
    int64_t at = 0;
    ASSERT_TRUE(kernelio::readGatherSeek(kFd, 0, SEEK_FROM_CURRENT, at));
    EXPECT_EQ(at, 20);
}

TEST_F(ReadGatherTest, AHandleWhoseBufferCannotBeAllocatedReadsThrough) {
    if (kSanitized) GTEST_SKIP() << "an address-space limit cannot hold under a sanitizer";
    rlim_t now = addressSpaceBytes();
    struct rlimit old;
    if (now == 0 || getrlimit(RLIMIT_AS, &old) != 0) GTEST_SKIP() << "the address space cannot be measured here";
    struct rlimit lowered = old;
    lowered.rlim_cur = now + (rlim_t(64) << 20);  // room for the test, not for a buffer of 512 MiB
    if (setrlimit(RLIMIT_AS, &lowered) != 0) GTEST_SKIP() << "the address space cannot be limited here";
    kernelio::readGatherForThread(1);
    fake = fileOf(100);
    kernelio::readGatherOpened(kFd, true, kFakeSystem, 512u << 20);
    bool gathered = kernelio::readGathers(kFd);
    setrlimit(RLIMIT_AS, &old);
    EXPECT_FALSE(gathered);
    int32_t got = 0;
    uint8_t byte;
    EXPECT_FALSE(kernelio::readGatherRead(kFd, &byte, 1, got));  // the kernel reads it through
    kernelio::readGatherRelease(kFd);
    // The same open with room for the buffer gathers.
    kernelio::readGatherOpened(kFd, true, kFakeSystem, 512u << 20);
    EXPECT_TRUE(kernelio::readGathers(kFd));
}

// Each descriptor's file and position, for threads reading at once.
struct ThreadFile {
    Bytes bytes;
    int64_t position = 0;
};
ThreadFile threadFiles[8];
const int32_t kFirstThreadFd = 100;

int32_t threadRead(int32_t fd, void *buffer, uint32_t count) {
    ThreadFile &file = threadFiles[fd - kFirstThreadFd];
    int64_t take = std::min<int64_t>(count, int64_t(file.bytes.size()) - file.position);
    if (take <= 0) return 0;
    memcpy(buffer, file.bytes.data() + file.position, size_t(take));
    file.position += take;
    return int32_t(take);
}

int64_t threadSeek(int32_t fd, int64_t offset, int32_t origin) {
    ThreadFile &file = threadFiles[fd - kFirstThreadFd];
    if (origin != SEEK_FROM_START || offset < 0) return -1;
    return file.position = offset;
}

TEST_F(ReadGatherTest, ConcurrentThreadsGatherTheirOwnHandles) {
    const kernelio::ReadSystem system = {fakeRegular, threadRead, threadSeek, nullptr};
    fake.regular = true;
    const int kThreads = 8;
    std::vector<Bytes> delivered(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threadFiles[t].bytes = numbered(20000 + uint32_t(t) * 777, uint32_t(t) * 5);
        threadFiles[t].position = 0;
        threads.emplace_back([t, &system, &delivered] {
            int32_t fd = kFirstThreadFd + t;
            kernelio::readGatherForThread(t % 2);  // half of them read through
            kernelio::readGatherOpened(fd, true, system, kCapacity);
            for (uint32_t read = 0;; ++read) {
                Bytes into(13 + (read * 29 + uint32_t(t)) % 400);
                int32_t got = 0;
                if (!kernelio::readGatherRead(fd, into.data(), uint32_t(into.size()), got))
                    got = threadRead(fd, into.data(), uint32_t(into.size()));
                if (got <= 0) break;
                delivered[t].insert(delivered[t].end(), into.begin(), into.begin() + got);
            }
            kernelio::readGatherRelease(fd);
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(delivered[t], threadFiles[t].bytes);
    }
}

}  // namespace
