// SPDX-License-Identifier: MIT
// The test kernel's guard bytes: a store just outside a block stops the test
// binary at the block's kernelFree or at the next reset, so that a plain test
// run catches an overrun that AddressSanitizer would. Under AddressSanitizer
// the guards are poisoned: the store itself stops the binary, as a load from
// a guard does.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "test_kernel.h"
#include "tgakernel.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
#  define GUARDS_POISONED 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define GUARDS_POISONED 1
#  endif
#endif

// What stops the binary: the test kernel's message, or AddressSanitizer's
// report of the access to a poisoned guard.
std::string stopMessage(const std::string &kernelMessage) {
#if defined(GUARDS_POISONED)
    (void)kernelMessage;
    return "AddressSanitizer: (use-after-poison|unknown-crash)";  // unknown-crash: a wide store that reaches into a guard
#else
    return kernelMessage;
#endif
}

class TestKernelGuards : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        testkernel::reset();
    }
    void TearDown() override { testkernel::reset(); }
};

// The block's bytes, as the module sees them; volatile, so that the stores
// below are made as written.
volatile uint8_t *bytesOf(void *block) { return static_cast<volatile uint8_t *>(block); }

TEST_F(TestKernelGuards, EveryByteOfTheBlockIsFreeToWrite) {
    for (uint32_t size : {0u, 1u, 13u, 16u, 417u}) {
        void *block = kernelAllocFlags(size, KERNEL_ALLOC_ZEROED);
        ASSERT_NE(block, nullptr);
        if (size > 0) memset(block, 0x5A, size);
        kernelFree(block);
    }
    EXPECT_EQ(testkernel::liveBlocks(), 0);
}

TEST_F(TestKernelGuards, OneBytePastTheEndStopsAtFree) {
    for (uint32_t size : {0u, 1u, 13u, 16u, 417u}) {
        EXPECT_DEATH(
            {
                void *block = kernelAlloc(size);
                bytesOf(block)[size] = 0;
                kernelFree(block);
            },
            stopMessage("kernelFree: the block .* of " + std::to_string(size) +
                        " bytes was written 1 byte\\(s\\) past its end"))
            << size;
    }
}

TEST_F(TestKernelGuards, ASixteenByteStoreReachingPastTheEndStopsAtFree) {
    EXPECT_DEATH(
        {
            uint8_t *block = static_cast<uint8_t *>(kernelAlloc(40));
            uint8_t wide[16] = {0};
            memcpy(block + 25, wide, sizeof wide);  // one byte beyond byte 39
            kernelFree(block);
        },
        stopMessage("of 40 bytes was written 1 byte\\(s\\) past its end"));
}

TEST_F(TestKernelGuards, OneByteBeforeTheStartStopsAtFree) {
    EXPECT_DEATH(
        {
            void *block = kernelAlloc(8);
            bytesOf(block)[-1] = 0;
            kernelFree(block);
        },
        stopMessage("of 8 bytes was written 1 byte\\(s\\) before its start"));
}

TEST_F(TestKernelGuards, ABlockLeftLiveIsCheckedAtReset) {
    EXPECT_DEATH(
        {
            void *block = kernelAlloc(5);
            bytesOf(block)[5 + 31] = 0;  // the guard's last byte
            testkernel::reset();
        },
        stopMessage("reset: the block .* of 5 bytes was written 32 byte\\(s\\) past its end"));
}

#if defined(GUARDS_POISONED)
// A load of one byte past the block's end or before its start.
TEST_F(TestKernelGuards, AReadOfAGuardStopsWhereItHappens) {
    EXPECT_DEATH(
        {
            void *block = kernelAlloc(13);
            volatile uint8_t past = bytesOf(block)[13];
            (void)past;
        },
        "AddressSanitizer: use-after-poison");
    EXPECT_DEATH(
        {
            void *block = kernelAlloc(13);
            volatile uint8_t before = bytesOf(block)[-1];
            (void)before;
        },
        "AddressSanitizer: use-after-poison");
}
#endif

}  // namespace
