// SPDX-License-Identifier: MIT
// Unloading the module while threads end: cycles of dlopen, THREADS threads
// that each do one run-length load and end, and dlclose as soon as every load
// has returned (a host may unload then), while the threads are still ending and
// running the module's thread detach. No cycle may crash, and memory stays
// flat: after the first cycle the live kernel blocks and the resident set do
// not grow.
//
// The race is narrow: an ending thread is inside the module's thread detach
// for microseconds. With DELAY (microseconds; not in sanitizer builds) this
// program's free() waits that long when a thread that has returned from its
// load frees a block from the module's code, which then only the thread
// detach does: the thread stays inside the module long enough for the
// dlclose to catch it there.
//
//   lifetime_dlclose CYCLES THREADS [DELAY]
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lifetime_common.h"
#include "tgakernel.h"

using namespace lifetime;

namespace {

__thread bool ending = false;  // the executable's own: static, never allocated
useconds_t freeDelay = 0;
CodeRange moduleCode;  // where the module is mapped in the current cycle

}  // namespace

#if !defined(LIFETIME_SANITIZED)
extern "C" void __libc_free(void *block);
extern "C" void free(void *block) {
    if (ending && freeDelay > 0 && block != nullptr && moduleCode.holds(__builtin_return_address(0))) usleep(freeDelay);
    __libc_free(block);
}
#endif

namespace {

long residentKilobytes() {
    FILE *status = fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    long kilobytes = 0;
    while (fgets(line, sizeof line, status) != nullptr)
        if (strncmp(line, "VmRSS:", 6) == 0) kilobytes = atol(line + 6);
    fclose(status);
    return kilobytes;
}

}  // namespace

int main(int argc, char **argv) {
    int cycles = argc > 1 ? atoi(argv[1]) : 200;
    int threadCount = argc > 2 ? atoi(argv[2]) : 4;
    freeDelay = argc > 3 ? useconds_t(atoi(argv[3])) : 0;
    uint64_t expected = 0;
    std::string path = writeRunLengthFile(&expected);
    int32_t blocksAfterFirst = -1;
    long residentAfterWarmUp = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        void *module = nullptr;
        LoadFunction load = openModule(&module);
        moduleCode = findCode("libtgafilter");
        std::atomic<int> returned{0}, matched{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t)
            threads.emplace_back([&] {
                if (loadMatches(load, path, expected)) ++matched;
                ending = true;
                ++returned;  // every export has returned on this thread: it now ends
            });
        while (returned.load() < threadCount) sched_yield();
        dlclose(module);
        for (auto &thread : threads) thread.join();
        if (matched.load() != threadCount) fail("a load failed");
        if (cycle == 0) blocksAfterFirst = kernelLiveBlocks();
        if (kernelLiveBlocks() != blocksAfterFirst) {
            fprintf(stderr, "cycle %d: %d live blocks, %d after the first\n", cycle, kernelLiveBlocks(),
                    blocksAfterFirst);
            fail("records pile up");
        }
        if (cycle == cycles / 10) residentAfterWarmUp = residentKilobytes();
    }
    long resident = residentKilobytes();
    unlink(path.c_str());
    // A record is about a hundred bytes and a cycle makes THREADS of them: a
    // leak over the cycles after the warm-up would show as hundreds of KiB.
    // (Sanitizer runtimes keep memory of their own for every thread ever run.)
    bool residentCounts = true;
#if defined(LIFETIME_SANITIZED)
    residentCounts = false;
#endif
    if (residentCounts && cycles >= 100 && resident > residentAfterWarmUp + 2048) {
        fprintf(stderr, "resident set %ld KiB after the warm-up, %ld KiB at the end\n", residentAfterWarmUp, resident);
        fail("memory grows over the cycles");
    }
    printf("%d cycles of %d threads: no crash, %d live blocks throughout, resident %ld -> %ld KiB\n", cycles,
           threadCount, blocksAfterFirst, residentAfterWarmUp, resident);
    return 0;
}
