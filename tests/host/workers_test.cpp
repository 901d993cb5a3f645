// SPDX-License-Identifier: MIT
// The default worker count: the processors this process may run on, not
// every processor online.
#include <gtest/gtest.h>
#include <sched.h>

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
    for (int count : {1, 2}) withProcessors(count, [count] { EXPECT_EQ(tgahost::usableProcessors(), count); });
}

TEST(UsableProcessors, NeverExceedTheMask) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    int usable = tgahost::usableProcessors();
    EXPECT_GE(usable, 1);
    EXPECT_LE(usable, CPU_COUNT(&mask));
}

}  // namespace
