// SPDX-License-Identifier: MIT
// FreeLibrary while threads end: cycles of LoadLibrary, THREADS threads that
// each do one run-length load and end, and FreeLibrary as soon as every load
// has returned, while the threads are still ending (their thread detach
// races the process detach). No cycle may crash or hang, and after each
// cycle every record is freed: the unload (reserved null) frees those of
// threads not yet detached.
//
//   lifetime_freelibrary.exe [CYCLES [THREADS]]
#include "lifetime_win32.h"
#include "tgakernel.h"

using namespace lifetime;

namespace {

struct Work {
    LoadFunction load;
    const std::string *path;
    uint64_t expected;
    volatile LONG *returned;
    volatile LONG *matched;
};

DWORD WINAPI loadOnce(void *context) {
    Work *work = static_cast<Work *>(context);
    if (loadMatches(work->load, *work->path, work->expected)) InterlockedIncrement(work->matched);
    InterlockedIncrement(work->returned);  // every export has returned on this thread: it now ends
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    int cycles = argc > 1 ? atoi(argv[1]) : 200;
    int threadCount = argc > 2 ? atoi(argv[2]) : 4;
    uint64_t expected = 0;
    std::string path = writeRunLengthFile("freelibrary", &expected);
    int32_t baseline = kernelLiveBlocks();
    for (int cycle = 0; cycle < cycles; ++cycle) {
        HMODULE module = nullptr;
        LoadFunction load = openModule(&module);
        volatile LONG returned = 0, matched = 0;
        Work work = {load, &path, expected, &returned, &matched};
        std::vector<HANDLE> threads;
        for (int t = 0; t < threadCount; ++t) {
            HANDLE thread = CreateThread(nullptr, 0, loadOnce, &work, 0, nullptr);
            if (thread == nullptr) fail("CreateThread");
            threads.push_back(thread);
        }
        while (returned < threadCount) SwitchToThread();
        if (!FreeLibrary(module)) fail("FreeLibrary");
        if (WaitForMultipleObjects(DWORD(threads.size()), threads.data(), TRUE, 10000) != WAIT_OBJECT_0)
            fail("the threads did not end");
        for (HANDLE thread : threads) CloseHandle(thread);
        if (matched != threadCount) fail("a load failed");
        if (kernelLiveBlocks() != baseline) {
            fprintf(stderr, "cycle %d: %d blocks left\n", cycle, int(kernelLiveBlocks() - baseline));
            fail("records left after FreeLibrary");
        }
    }
    DeleteFileA(path.c_str());
    printf("%d cycles of %d threads: no crash, no record left\n", cycles, threadCount);
    return 0;
}
