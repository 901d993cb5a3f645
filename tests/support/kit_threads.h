// SPDX-License-Identifier: MIT
// The kit's threads for a test's scope: tgaKitSetThreads(threads) on the way
// in; on the way out the setting before, and thread starts allowed again
// (a test may have refused them with tgathreads::setThreadStartsAllowed).
#ifndef TGA_TEST_KIT_THREADS_H
#define TGA_TEST_KIT_THREADS_H

#include <stdint.h>

#include "tgahostkit.h"
#include "workers.h"

struct KitThreads {
    explicit KitThreads(int32_t threads) : before(tgaKitSetThreads(threads)) {}
    ~KitThreads() {
        tgaKitSetThreads(before);
        tgathreads::setThreadStartsAllowed(-1);
    }
    KitThreads(const KitThreads &) = delete;
    KitThreads &operator=(const KitThreads &) = delete;
    int32_t before;
};

#endif
