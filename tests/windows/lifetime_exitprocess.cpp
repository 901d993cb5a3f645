// SPDX-License-Identifier: MIT
// ExitProcess while threads are inside fltLoad: RUNS times, a child process
// (this program with "child") loads the module, starts THREADS threads that
// load a run-length file over and over, waits until each has done a load,
// and calls ExitProcess. The system stops the threads wherever they are and
// then delivers process detach with reserved non-null; the module must free
// nothing then (Windows' rule: the stopped threads may have left the heap
// half-changed). In even runs the threads loop over loads and are stopped
// anywhere; in odd runs they are parked inside a row callback, and the probe
// DLL (lifetime_probe.cpp), which the system detaches after the module,
// checks that the module's process detach freed no block, or ends the child
// with code 3. Every child must end with exit code 0 within 20 s.
//
//   lifetime_exitprocess.exe [RUNS [THREADS]]
#include "lifetime_probe.h"
#include "lifetime_win32.h"
#include "tgakernel.h"

using namespace lifetime;

namespace {

struct Work {
    LoadFunction load;
    const std::string *path;
    uint64_t expected;
    volatile LONG *started;
};

HANDLE parked = nullptr;  // set once a parked load is inside its row callback

// Parks the load inside its second row: the thread is inside fltLoad, its
// record open with a read buffer, when the process exits.
int32_t TGA_CALL park(TgaHostWord, BitmapDesc *, uint8_t *, int32_t, int32_t rowIndex, int32_t, TgaHostWord) {
    if (rowIndex == 1) {
        ReleaseSemaphore(parked, 1, nullptr);
        for (;;) Sleep(1000);
    }
    return 1;
}

DWORD WINAPI parkedLoad(void *context) {
    Work *work = static_cast<Work *>(context);
    BitmapDesc bitmap;
    memset(&bitmap, 0, sizeof bitmap);
    bitmap.width = kWidth;
    bitmap.bitsPerPixel = 32;
    LoadRequest request;
    memset(&request, 0, sizeof request);
    request.fileName = work->path->c_str();
    request.bitmap = &bitmap;
    request.rowCallback = park;
    request.bufferSizeHint = 4096;
    work->load(&request);
    return 0;
}

DWORD WINAPI loadForever(void *context) {
    Work *work = static_cast<Work *>(context);
    bool first = true;
    for (;;) {
        if (!loadMatches(work->load, *work->path, work->expected)) fail("a load failed");
        if (first) InterlockedIncrement(work->started);
        first = false;
    }
}

[[noreturn]] void child(const std::string &path, uint64_t expected, int threadCount, int run) {
    HMODULE module = nullptr;
    LoadFunction load = openModule(&module);
    static volatile LONG started = 0;
    static Work work = {load, &path, expected, &started};
    if (run % 2 == 1) {
        // Parked loads: the live blocks stay as they are until the exit, when
        // the probe DLL, detached after the module, counts them again.
        parked = CreateSemaphoreA(nullptr, 0, threadCount, nullptr);
        for (int t = 0; t < threadCount; ++t)
            if (parked == nullptr || CreateThread(nullptr, 0, parkedLoad, &work, 0, nullptr) == nullptr)
                fail("CreateThread");
        for (int t = 0; t < threadCount; ++t)
            if (WaitForSingleObject(parked, 10000) != WAIT_OBJECT_0) fail("a load did not reach its row callback");
        lifetimeProbeExpectAtExit(kernelLiveBlocks());
        ExitProcess(0);
    }
    for (int t = 0; t < threadCount; ++t)
        if (CreateThread(nullptr, 0, loadForever, &work, 0, nullptr) == nullptr) fail("CreateThread");
    while (started < threadCount) SwitchToThread();
    // Exit at different points of the loads that run.
    for (int spin = 0; spin < (run % 7) * 200; ++spin) SwitchToThread();
    ExitProcess(0);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 4 && strcmp(argv[1], "child") == 0) {
        child(argv[2], _strtoui64(argv[3], nullptr, 16), atoi(argv[4]), argc > 5 ? atoi(argv[5]) : 0);
    }
    int runs = argc > 1 ? atoi(argv[1]) : 30;
    int threadCount = argc > 2 ? atoi(argv[2]) : 2;
    uint64_t expected = 0;
    std::string path = writeRunLengthFile("exitprocess", &expected);
    char program[MAX_PATH];
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    char hash[32];
    snprintf(hash, sizeof hash, "%llx", static_cast<unsigned long long>(expected));
    int failures = 0;
    for (int run = 0; run < runs; ++run) {
        std::string command = std::string("\"") + program + "\" child \"" + path + "\" " + hash + " " +
                              std::to_string(threadCount) + " " + std::to_string(run);
        STARTUPINFOA startup;
        memset(&startup, 0, sizeof startup);
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process;
        std::vector<char> line(command.begin(), command.end());
        line.push_back('\0');
        if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
            fail("CreateProcess");
        DWORD code = 0;
        if (WaitForSingleObject(process.hProcess, 20000) != WAIT_OBJECT_0) {
            TerminateProcess(process.hProcess, 99);
            WaitForSingleObject(process.hProcess, 5000);
            fprintf(stderr, "run %d: the child hung at its exit\n", run);
            ++failures;
        } else if (!GetExitCodeProcess(process.hProcess, &code) || code != 0) {
            fprintf(stderr, "run %d: the child ended with 0x%lx\n", run, static_cast<unsigned long>(code));
            ++failures;
        }
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    DeleteFileA(path.c_str());
    printf("%d of %d ExitProcess calls while loading failed\n", failures, runs);
    return failures == 0 ? 0 : 1;
}
