// SPDX-License-Identifier: MIT
// The kernel's write gathering on its own, over a write-through that counts
// the system's writes, keeps their bytes and refuses one on demand: how many
// writes reach the system, that their bytes are the handle's in order, and
// that a refused or shortened one fails the handle for good and is kept for
// the thread that closes it.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "address_space.h"
#include "write_gather.h"

namespace {

using kerneltest::addressSpaceBytes;
using kerneltest::kSanitized;

using Bytes = std::vector<uint8_t>;

// The system as the gathering sees it: every write's size, the bytes taken,
// and the number-th write (from 1) taking at most `takes` bytes.
struct FakeSystem {
    std::vector<uint32_t> writes;
    Bytes disk;
    int refuse = 0;
    int32_t takes = 0;
    int why = 0;  // errno of the refused write; 0: none set
};
FakeSystem fake;

int32_t fakeWrite(int32_t /*fd*/, const void *buffer, uint32_t count) {
    fake.writes.push_back(count);
    uint32_t taken = count;
    if (int(fake.writes.size()) == fake.refuse) {
        taken = uint32_t(fake.takes) < count ? uint32_t(fake.takes) : count;
        errno = fake.why;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
    fake.disk.insert(fake.disk.end(), bytes, bytes + taken);
    return int32_t(taken);
}

const int32_t kFd = 7;
const uint32_t kCapacity = 1000;

class WriteGatherTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake = FakeSystem();
        kernelio::gatherTakeFailure();
        previous = kernelio::gatherForThread(1);
    }
    void TearDown() override {
        kernelio::gatherRelease(kFd);
        kernelio::gatherTakeFailure();
        kernelio::gatherForThread(previous);
    }
    int32_t previous = 0;
};

// count bytes numbered on from `from`, so that a byte out of place shows.
Bytes numbered(uint32_t count, uint32_t from) {
    Bytes bytes(count);
    for (uint32_t i = 0; i < count; ++i) bytes[i] = uint8_t((from + i) * 7 + (from + i) / 251);
    return bytes;
}

TEST_F(WriteGatherTest, WritesReachTheSystemInBufferfulsWithTheirBytesInOrder) {
    struct Case {
        const char *what;
        std::vector<uint32_t> sizes;         // the handle's writes
        std::vector<uint32_t> systemWrites;  // what reaches the system
    };
    std::vector<uint32_t> rows(1, 18);
    for (int i = 0; i < 30; ++i) rows.push_back(120);
    const Case cases[] = {
        // 18 + 8 x 120 = 978 fit; the ninth row waits for the next buffer.
        {"a header and rows", rows, {978, 960, 960, 720}},
        {"nothing written", {}, {}},
        {"empty writes", {0, 0}, {}},
        {"the buffer filled exactly", {kCapacity - 1, 1}, {kCapacity}},
        {"one byte more than the buffer holds", {kCapacity - 1, 2}, {kCapacity - 1, 2}},
        // A write of the buffer's size or more goes through after what was gathered.
        {"a large write between small ones", {100, kCapacity, 100}, {100, kCapacity, 100}},
        {"a large write first", {3 * kCapacity + 5, 10}, {3 * kCapacity + 5, 10}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake = FakeSystem();
        kernelio::gatherOpened(kFd, true, fakeWrite, kCapacity);
        ASSERT_TRUE(kernelio::gathers(kFd));
        Bytes expected;
        for (uint32_t size : c.sizes) {
            Bytes bytes = numbered(size, uint32_t(expected.size()));
            int32_t result = -2;
            ASSERT_TRUE(kernelio::gatherWrite(kFd, bytes.data(), size, result));
            EXPECT_EQ(result, int32_t(size));
            expected.insert(expected.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(kernelio::gatherRelease(kFd), 0);
        EXPECT_FALSE(kernelio::gathers(kFd));
        EXPECT_EQ(fake.writes, c.systemWrites);
        EXPECT_EQ(fake.disk, expected);
    }
    EXPECT_EQ(kernelio::gatherTakeFailure(), 0);
}

TEST_F(WriteGatherTest, FlushBeforeAMoveWritesWhatIsGathered) {
    kernelio::gatherOpened(kFd, true, fakeWrite, kCapacity);
    Bytes bytes = numbered(300, 0);
    int32_t result = 0;
    ASSERT_TRUE(kernelio::gatherWrite(kFd, bytes.data(), 300, result));
    EXPECT_TRUE(fake.writes.empty());
    EXPECT_TRUE(kernelio::gatherFlush(kFd));
    EXPECT_EQ(fake.writes, std::vector<uint32_t>{300});
    EXPECT_TRUE(kernelio::gatherFlush(kFd));  // nothing gathered: no write
    EXPECT_EQ(fake.writes.size(), 1u);
    EXPECT_EQ(kernelio::gatherRelease(kFd), 0);
    EXPECT_EQ(fake.disk, bytes);
}

TEST_F(WriteGatherTest, ARefusedOrShortSystemWriteFailsTheHandleForGood) {
    struct Case {
        const char *what;
        int refuse;  // the system's write that comes up short
        int32_t takes;
        int why;
        int expected;   // the errno kept
        int failingAt;  // the handle's first write to return -1 (0: none, the close fails)
    };
    // Writes of 400 bytes into a buffer of 1000: the system sees 800 at the
    // third, fifth and seventh write of the handle, the last 400 at the close.
    const Case cases[] = {
        {"the first buffer refused", 1, 0, ENOSPC, ENOSPC, 3},
        {"the second buffer shortened", 2, 799, ENOSPC, ENOSPC, 5},
        {"a refusal without errno", 2, 0, 0, EIO, 5},
        {"the last flush, at the close", 4, 100, EFBIG, EFBIG, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fake = FakeSystem();
        fake.refuse = c.refuse, fake.takes = c.takes, fake.why = c.why;
        kernelio::gatherOpened(kFd, true, fakeWrite, kCapacity);
        Bytes bytes = numbered(400, 0);
        int firstFailure = 0;
        for (int write = 1; write <= 7; ++write) {
            int32_t result = 0;
            ASSERT_TRUE(kernelio::gatherWrite(kFd, bytes.data(), 400, result));
            if (firstFailure == 0 && result != 400) firstFailure = write;
            if (firstFailure != 0) {
                EXPECT_EQ(result, -1) << "write " << write;
            }
        }
        EXPECT_EQ(firstFailure, c.failingAt);
        size_t systemWrites = fake.writes.size();
        if (c.failingAt != 0) {
            EXPECT_FALSE(kernelio::gatherFlush(kFd));
        }
        EXPECT_EQ(kernelio::gatherRelease(kFd), c.expected);
        // Nothing more is tried once a write failed.
        if (c.failingAt != 0) {
            EXPECT_EQ(fake.writes.size(), systemWrites);
        }
        EXPECT_EQ(kernelio::gatherTakeFailure(), c.expected);
        EXPECT_EQ(kernelio::gatherTakeFailure(), 0);  // taken once
    }
}

TEST_F(WriteGatherTest, OnlyWritableFilesOfAGatheringThreadGather) {
    kernelio::gatherOpened(kFd, false, fakeWrite, kCapacity);
    EXPECT_FALSE(kernelio::gathers(kFd));
    int32_t result = 12345;
    EXPECT_FALSE(kernelio::gatherWrite(kFd, "x", 1, result));
    EXPECT_EQ(result, 12345);
    EXPECT_TRUE(kernelio::gatherFlush(kFd));
    EXPECT_EQ(kernelio::gatherRelease(kFd), 0);

    EXPECT_EQ(kernelio::gatherForThread(0), 1);
    kernelio::gatherOpened(kFd, true, fakeWrite, kCapacity);
    EXPECT_FALSE(kernelio::gathers(kFd));
    EXPECT_EQ(kernelio::gatherForThread(5), 0);
    EXPECT_EQ(kernelio::gatherForThread(1), 1);

    // The setting is the thread's own: another thread starts without it,
    // and its handles do not gather.
    int32_t otherThreads = -1;
    bool otherGathers = true;
    std::thread other([&] {
        otherThreads = kernelio::gatherForThread(0);
        kernelio::gatherOpened(kFd + 1, true, fakeWrite, kCapacity);
        otherGathers = kernelio::gathers(kFd + 1);
    });
    other.join();
    EXPECT_EQ(otherThreads, 0);
    EXPECT_FALSE(otherGathers);
}

TEST_F(WriteGatherTest, ADescriptorNumberOpenedAgainStartsAfresh) {
    // A descriptor closed without the kernel leaves its entry; the next open
    // of that number must not inherit its bytes or its failure.
    fake.refuse = 1, fake.why = ENOSPC;
    kernelio::gatherOpened(kFd, true, fakeWrite, kCapacity);
    int32_t result = 0;
    Bytes stale(2 * kCapacity, 0xEE);
    kernelio::gatherWrite(kFd, stale.data(), uint32_t(stale.size()), result);
    EXPECT_EQ(result, -1);
    fake = FakeSystem();
    kernelio::gatherOpened(kFd, true, fakeWrite, kCapacity);
    Bytes bytes = numbered(10, 0);
    ASSERT_TRUE(kernelio::gatherWrite(kFd, bytes.data(), 10, result));
    EXPECT_EQ(result, 10);
    EXPECT_EQ(kernelio::gatherRelease(kFd), 0);
    EXPECT_EQ(fake.disk, bytes);
}

TEST_F(WriteGatherTest, AHandleWhoseBufferCannotBeAllocatedWritesThrough) {
    if (kSanitized) GTEST_SKIP() << "an address-space limit cannot hold under a sanitizer";
    rlim_t now = addressSpaceBytes();
    struct rlimit old;
    if (now == 0 || getrlimit(RLIMIT_AS, &old) != 0) GTEST_SKIP() << "the address space cannot be measured here";
    struct rlimit lowered = old;
    lowered.rlim_cur = now + (rlim_t(64) << 20);  // room for the test, not for a buffer of 512 MiB
    if (setrlimit(RLIMIT_AS, &lowered) != 0) GTEST_SKIP() << "the address space cannot be limited here";
    kernelio::gatherOpened(kFd, true, fakeWrite, 512u << 20);
    bool gathered = kernelio::gathers(kFd);
    setrlimit(RLIMIT_AS, &old);
    EXPECT_FALSE(gathered);
    int32_t result = 0;
    EXPECT_FALSE(kernelio::gatherWrite(kFd, "abc", 3, result));  // the kernel writes it through
    EXPECT_EQ(kernelio::gatherRelease(kFd), 0);
    EXPECT_EQ(kernelio::gatherTakeFailure(), 0);
    // The same open with room for the buffer gathers.
    kernelio::gatherOpened(kFd, true, fakeWrite, 512u << 20);
    EXPECT_TRUE(kernelio::gathers(kFd));
}

// Each descriptor's bytes, for threads writing at once.
std::mutex disksLock;
std::map<int32_t, Bytes> disks;

int32_t lockedWrite(int32_t fd, const void *buffer, uint32_t count) {
    std::lock_guard<std::mutex> hold(disksLock);
    const uint8_t *bytes = static_cast<const uint8_t *>(buffer);
    disks[fd].insert(disks[fd].end(), bytes, bytes + count);
    return int32_t(count);
}

TEST_F(WriteGatherTest, ConcurrentThreadsGatherTheirOwnHandles) {
    const int kThreads = 8;
    std::vector<Bytes> expected(kThreads);
    std::vector<int> released(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &expected, &released] {
            int32_t fd = 100 + t;
            kernelio::gatherForThread(t % 2);  // half of them write through
            kernelio::gatherOpened(fd, true, lockedWrite, kCapacity);
            for (uint32_t write = 0; write < 200; ++write) {
                Bytes bytes = numbered(37 + (write * 13 + uint32_t(t)) % 300, uint32_t(expected[t].size()));
                int32_t result = 0;
                if (!kernelio::gatherWrite(fd, bytes.data(), uint32_t(bytes.size()), result))
                    result = lockedWrite(fd, bytes.data(), uint32_t(bytes.size()));
                if (result != int32_t(bytes.size())) return;
                expected[t].insert(expected[t].end(), bytes.begin(), bytes.end());
            }
            released[t] = kernelio::gatherRelease(fd);
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(released[t], 0);
        EXPECT_EQ(disks[100 + t], expected[t]);
    }
}

}  // namespace
