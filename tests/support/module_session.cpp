// SPDX-License-Identifier: MIT
// Module lifecycle for unit tests (see module_session.h).
#include "module_session.h"

#include "fake_platform.h"
#include "platform.h"
#include "test_kernel.h"
#include "tgafilter.h"
#include "thread_state.h"

namespace tgatest {
namespace {

// Every kernel reset first detaches a module left attached, so records are
// freed through the module and not behind its back.
void detachLeftover() {
    if (fltReaderSlot() != -1) DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
}

const bool hookInstalled = (testkernel::onReset(detachLeftover), true);

}  // namespace

void ModuleTest::SetUp() {
    (void)hookInstalled;
    testkernel::reset();
    fakeplatform::reset();
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    baselineBlocks = testkernel::liveBlocks();
    testkernel::clearLog();
}

void ModuleTest::TearDown() {
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    EXPECT_EQ(testkernel::liveBlocks(), 0) << "blocks left allocated";
    EXPECT_EQ(testkernel::openHandles(), 0) << "handles left open";
    testkernel::reset();
}

}  // namespace tgatest
