// SPDX-License-Identifier: MIT
// The process exits while loads run on other threads: RUNS times, a child
// process opens the module, starts THREADS threads that load a run-length file
// over and over, waits until each has done a load, and exits. Every child must
// end with exit status 0: no crash, no abort, no hang (10 s alarm).
//
// The exit point moves from run to run by a busy wait on the monotonic
// clock, not by yields: on a busy single core each yield can hand the whole
// time slice to a loader, and thousands of them outlast the alarm.
//
//   lifetime_exit RUNS THREADS
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lifetime_common.h"

using namespace lifetime;

namespace {

[[noreturn]] void child(const std::string &path, uint64_t expected, int threadCount, int run) {
    alarm(10);
    void *module = nullptr;
    LoadFunction load = openModule(&module);
    static std::atomic<int> started{0};
    for (int t = 0; t < threadCount; ++t)
        std::thread([load, path, expected] {
            bool first = true;
            for (;;) {
                if (!loadMatches(load, path, expected)) fail("a load failed");
                if (first) ++started;
                first = false;
            }
        }).detach();
    while (started.load() < threadCount) sched_yield();
    // Exit at different points of the loads that run: 0 to 600 microseconds
    // after every thread has finished a load (a load takes tens of them).
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((run % 7) * 100);
    while (std::chrono::steady_clock::now() < until) {
    }
    exit(0);
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 100;
    int threadCount = argc > 2 ? atoi(argv[2]) : 2;
    uint64_t expected = 0;
    std::string path = writeRunLengthFile(&expected);
    int failures = 0;
    for (int run = 0; run < runs; ++run) {
        fflush(stdout);
        pid_t pid = fork();
        if (pid < 0) fail("fork");
        if (pid == 0) child(path, expected, threadCount, run);
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) fail("waitpid");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ++failures;
            if (WIFSIGNALED(status))
                fprintf(stderr, "run %d: child ended by signal %d (%s)\n", run, WTERMSIG(status),
                        strsignal(WTERMSIG(status)));
            else
                fprintf(stderr, "run %d: child exited with %d\n", run, WEXITSTATUS(status));
        }
    }
    unlink(path.c_str());
    printf("%d of %d exits while loading failed\n", failures, runs);
    return failures == 0 ? 0 : 1;
}
