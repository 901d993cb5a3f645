// SPDX-License-Identifier: MIT
// Module lifecycle for unit tests: a fixture that attaches the module on a
// fresh test kernel and fake platform, and checks that nothing is left after.
#ifndef TGA_TESTS_MODULE_SESSION_H
#define TGA_TESTS_MODULE_SESSION_H

#include <gtest/gtest.h>

namespace tgatest {

// Attaches (process attach: the slot and this thread's record) in SetUp,
// detaches in TearDown, then expects no live block and no open handle.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Blocks held by the module itself between loads: this thread's record.
    int baselineBlocks = 0;
};

}  // namespace tgatest

#endif
