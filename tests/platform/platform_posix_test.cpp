// SPDX-License-Identifier: MIT
// The POSIX thread-local slots behave as the module expects of TlsAlloc,
// TlsGetValue, TlsSetValue and TlsFree, and the thread-exit hook fires.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform.h"

namespace {

// Checks the thread-local slot calls, the thread-exit hook and lstrcpyA. Slots are a limited
// resource shared by the whole process, so the tests give theirs back with TlsFree. The hook takes
// no arguments, so countExit gets its slot and reports its findings through atomics at namespace
// scope.
TEST(PosixPlatform, NewSlotsReadNullOnEveryThread) {
    TlsIndex slot = TlsAlloc();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    int value = 0;
    EXPECT_EQ(TlsGetValue(slot), nullptr);
    TlsSetValue(slot, &value);
    EXPECT_EQ(TlsGetValue(slot), &value);
    // Starting from a non-null pointer makes the later null check prove that the other thread
    // really read the slot.
    void *seenByOther = &value;
    std::thread([&] { seenByOther = TlsGetValue(slot); }).join();
    EXPECT_EQ(seenByOther, nullptr) << "values are per thread";

    // A slot given back and reserved again reads null, also where a thread
    // stored a value under the earlier reservation.
    TlsFree(slot);
    // The new index may or may not equal the old one. If it does, the value stored above must not
    // show through.
    TlsIndex again = TlsAlloc();
    ASSERT_NE(again, TLS_OUT_OF_INDEXES);
    EXPECT_EQ(TlsGetValue(again), nullptr);
    TlsFree(again);
}

TEST(PosixPlatform, SlotsRunOut) {
    std::vector<TlsIndex> taken;
    for (;;) {
        TlsIndex slot = TlsAlloc();
        if (slot == TLS_OUT_OF_INDEXES) break;
        taken.push_back(slot);
        // The bound ends the test if TlsAlloc never reports exhaustion.
        ASSERT_LT(taken.size(), 10000u);
    }
    EXPECT_FALSE(taken.empty());
    for (TlsIndex slot : taken) TlsFree(slot);
    TlsIndex slot = TlsAlloc();
    EXPECT_NE(slot, TLS_OUT_OF_INDEXES);
    TlsFree(slot);
}

std::atomic<int> exits{0};
std::atomic<TlsIndex> hookSlot{0};
std::atomic<void *> valueAtExit{nullptr};

// Runs on the ending thread, so TlsGetValue reads that thread's own value. hookSlot has to be set
// before the hook is installed.
void countExit() {
    ++exits;
    valueAtExit = TlsGetValue(hookSlot);
}

TEST(PosixPlatform, ThreadExitHookFiresWhileValuesAreReadable) {
    TlsIndex slot = TlsAlloc();
    ASSERT_NE(slot, TLS_OUT_OF_INDEXES);
    hookSlot = slot;
    platformSetThreadExitHook(countExit);
    static int marker;
    std::thread([&] { TlsSetValue(slot, &marker); }).join();
    // join returns only after the thread has ended, so the hook's writes are visible here.
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(valueAtExit.load(), &marker);
    std::thread([] {}).join();
    EXPECT_EQ(exits.load(), 1) << "threads that stored nothing are not reported";
    platformSetThreadExitHook(nullptr);
    std::thread([&] { TlsSetValue(slot, &marker); }).join();
    EXPECT_EQ(exits.load(), 1) << "no hook after it was removed";
    TlsFree(slot);
}

TEST(PosixPlatform, LstrcpyCopiesTheTerminator) {
    char area[16];
    memset(area, 'x', sizeof area);
    EXPECT_EQ(lstrcpyA(area, "Run Length"), area);
    EXPECT_STREQ(area, "Run Length");
    // The text has 10 characters and its terminator lands at index 10, so index 11 is the first
    // byte that must stay untouched.
    EXPECT_EQ(area[11], 'x');
}

}  // namespace
