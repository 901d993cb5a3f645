// SPDX-License-Identifier: MIT
// A thread whose thread-local storage cannot be allocated: this program
// replaces malloc, calloc and realloc (an allocation hook for the whole
// process, the dynamic loader included) and, while a thread has armed it,
// refuses every allocation on that thread that does not come from the kernel
// library. The module must then not abort ("cannot allocate memory for
// thread-local data"): the thread's record cannot be kept, and the load runs
// on the fallback record. Once allocations work again, the thread gets a
// record of its own, which its end frees.
//
// Not built with sanitizers, which bring allocators of their own.
#include <string.h>

#include <atomic>
#include <thread>

#include "lifetime_common.h"
#include "tgakernel.h"

extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_calloc(size_t count, size_t size);
extern "C" void *__libc_realloc(void *block, size_t size);

namespace {

lifetime::CodeRange kernelCode;
__thread bool refusing = false;  // the executable's own: static, never allocated
std::atomic<int> refused{0};

bool refuse(void *caller) {
    if (!refusing) return false;
    if (kernelCode.holds(caller)) return false;
    ++refused;
    return true;
}

}  // namespace

extern "C" void *malloc(size_t size) { return refuse(__builtin_return_address(0)) ? nullptr : __libc_malloc(size); }
extern "C" void *calloc(size_t count, size_t size) {
    return refuse(__builtin_return_address(0)) ? nullptr : __libc_calloc(count, size);
}
extern "C" void *realloc(void *block, size_t size) {
    return refuse(__builtin_return_address(0)) ? nullptr : __libc_realloc(block, size);
}

using namespace lifetime;

int main() {
    uint64_t expected = 0;
    std::string path = writeRunLengthFile(&expected);
    void *module = nullptr;
    LoadFunction load = openModule(&module);
    kernelCode = findCode("libtgakernel");
    int32_t baseline = kernelLiveBlocks();  // the loading thread's record
    bool starvedLoad = false, ownLoad = false;
    int32_t blocksWhileStarved = -1, blocksWithOwnRecord = -1;
    std::thread worker([&] {
        refusing = true;
        starvedLoad = loadMatches(load, path, expected);
        refusing = false;
        blocksWhileStarved = kernelLiveBlocks();
        ownLoad = loadMatches(load, path, expected);
        blocksWithOwnRecord = kernelLiveBlocks();
    });
    worker.join();
    unlink(path.c_str());
    printf("refused %d allocations; starved load %s, then %s; live blocks %d, %d, %d after the thread\n",
           refused.load(), starvedLoad ? "matched" : "failed", ownLoad ? "matched" : "failed", blocksWhileStarved,
           blocksWithOwnRecord, kernelLiveBlocks());
    if (refused.load() == 0) fail("no allocation was refused: the hook did not reach the module");
    if (!starvedLoad) fail("the load without thread-local storage did not deliver the image (fallback)");
    if (blocksWhileStarved != baseline) fail("a record was left behind by the starved thread");
    if (!ownLoad || blocksWithOwnRecord != baseline + 1) fail("the thread did not get its own record afterwards");
    if (kernelLiveBlocks() != baseline) fail("the thread's end did not free its record");
    dlclose(module);
    return 0;
}
