// SPDX-License-Identifier: MIT
// Worker threads and signals on POSIX threads or Win32.
#include "workers.h"

#include <atomic>
#include <new>

#ifdef _WIN32
// Condition variables came with Windows Vista.
#  if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#    undef _WIN32_WINNT
// This has to be set before windows.h is included, because that header declares the condition
// variable calls only for this level or higher.
#    define _WIN32_WINNT 0x0600
#  endif
#  include <process.h>
#  include <windows.h>
#else
#  include <pthread.h>
#  include <sched.h>
#  include <stdio.h>
#  include <stdlib.h>
#  include <string.h>
#  include <unistd.h>
#endif

namespace tgathreads {

// The threads are held in a plain array: a standard container's code would
// be exported by the kernel library, which compiles this file as well.
struct WorkerGroup {
    // Both fields are set before the first thread starts and stay unchanged until the group is
    // deleted, so the workers read them without a lock.
    void (*work)(void *) = nullptr;
    void *context = nullptr;
#ifdef _WIN32
    HANDLE *threads = nullptr;
#else
    pthread_t *threads = nullptr;
#endif
    // Counts the filled entries at the front of threads. It can be lower than the count asked for,
    // and joinWorkers goes by it alone.
    int started = 0;
};

struct Signal {
#ifdef _WIN32
    CRITICAL_SECTION lock;
    CONDITION_VARIABLE wake;
#else
    pthread_mutex_t lock;
    pthread_cond_t wake;
#endif
};

namespace {

#ifdef _WIN32
unsigned __stdcall runWork(void *argument) {
    WorkerGroup *group = static_cast<WorkerGroup *>(argument);
    group->work(group->context);
    return 0;
}
#else
void *runWork(void *argument) {
    WorkerGroup *group = static_cast<WorkerGroup *>(argument);
    group->work(group->context);
    return nullptr;
}
#endif

// Thread starts left before each fails (setThreadStartsAllowed); negative:
// no start is failed.
std::atomic<int> threadStartsAllowed{-1};

// Whether the seam fails this start.
bool startRefused() {
    int left = threadStartsAllowed.load();
    // A failed exchange reloads left, so two threads starting workers at once cannot use up the
    // same permit, and the counter stops at 0 instead of slipping into the negative "no limit"
    // range. With 2 allowed, two calls return false (2 to 1 to 0) and later ones return true.
    while (left >= 0) {
        if (left == 0) return true;
        if (threadStartsAllowed.compare_exchange_weak(left, left - 1)) return false;
    }
    return false;
}

}  // namespace

void setThreadStartsAllowed(int allowed) { threadStartsAllowed.store(allowed < 0 ? -1 : allowed); }

#ifndef _WIN32
namespace {

// The processors the affinity mask allows; 0 when it cannot be read.
int affinityProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // A failure gives 0, which makes usableProcessors fall back to the count of online processors.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return CPU_COUNT(&set);
}

// The processors a cgroup v2 quota ("cpu.max": quota and period in
// microseconds, or "max") gives this process, rounded up; 0 when unlimited or
// unknown. Only the process's own cgroup is read, not its parents'.
int quotaProcessors() {
    FILE *membership = fopen("/proc/self/cgroup", "r");
    if (membership == nullptr) return 0;
    char line[4096];
    char group[4096] = "";
    while (fgets(line, sizeof line, membership) != nullptr)
        if (strncmp(line, "0::", 3) == 0) {
            // The newline must go, or it would end up in the middle of the path built below.
            line[strcspn(line, "\n")] = '\0';
            snprintf(group, sizeof group, "%s", line + 3);
        }
    fclose(membership);
    if (group[0] != '/') return 0;
    char path[4200];
    // The root group "/" becomes an empty string, giving "/sys/fs/cgroup/cpu.max" without a
    // doubled slash; "/a/b" gives "/sys/fs/cgroup/a/b/cpu.max".
    snprintf(path, sizeof path, "/sys/fs/cgroup%s/cpu.max", strcmp(group, "/") == 0 ? "" : group);
    FILE *limit = fopen(path, "r");
    if (limit == nullptr) return 0;
    char text[64] = "";
    bool gotLine = fgets(text, sizeof text, limit) != nullptr;
    fclose(limit);
    if (!gotLine) return 0;
    char *end = nullptr;
    long long quota = strtoll(text, &end, 10);  // "max" reads as no number
    if (end == text || quota <= 0) return 0;
    char *periodText = end;
    long long period = strtoll(periodText, &end, 10);
    if (end == periodText || period <= 0) return 0;
    // Adding period - 1 rounds up: "150000 100000" gives 249999 / 100000 = 2, and half a processor
    // still counts as 1. The cap below keeps the conversion to int in range.
    long long count = (quota + period - 1) / period;
    return count > 4096 ? 4096 : int(count);
}

}  // namespace
#endif

int usableProcessors() {
#ifdef _WIN32
    DWORD_PTR processMask = 0, systemMask = 0;
    int count = 0;
    // Each step clears the lowest set bit, so the loop runs once per allowed processor: 1011 to
    // 1010 to 1000 to 0 counts 3. A mask of 0 leaves count at 0 and leads to the system-wide
    // number.
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask))
        for (; processMask != 0; processMask &= processMask - 1) ++count;
    if (count == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        count = int(info.dwNumberOfProcessors);
    }
#else
    int count = affinityProcessors();
    if (count <= 0) count = int(sysconf(_SC_NPROCESSORS_ONLN));
    int quota = quotaProcessors();
    if (quota > 0 && quota < count) count = quota;
#endif
    return count < 1 ? 1 : count;
}

bool pollingPays() {
    // Initialised once even when several threads arrive together; a later change of affinity or
    // quota goes unnoticed.
    static const bool pays = usableProcessors() >= 4;
    return pays;
}

// Workers may run before this returns, so context must be ready beforehand and stay valid until
// joinWorkers is done. A count of 0 or less gives null.
WorkerGroup *startWorkers(int count, void (*work)(void *), void *context) {
    WorkerGroup *group = new (std::nothrow) WorkerGroup;
    if (group == nullptr) return nullptr;
    group->work = work;
    group->context = context;
#ifdef _WIN32
    group->threads = count > 0 ? new (std::nothrow) HANDLE[size_t(count)] : nullptr;
#else
    group->threads = count > 0 ? new (std::nothrow) pthread_t[size_t(count)] : nullptr;
#endif
    // The first failed start ends the loop, and the threads already running are kept as a smaller
    // group.
    for (int i = 0; i < count && group->threads != nullptr; ++i) {
        if (startRefused()) break;
#ifdef _WIN32
        uintptr_t thread = _beginthreadex(nullptr, 0, runWork, group, 0, nullptr);
        if (thread == 0) break;
        group->threads[group->started++] = reinterpret_cast<HANDLE>(thread);
#else
        pthread_t thread;
        if (pthread_create(&thread, nullptr, runWork, group) != 0) break;
        group->threads[group->started++] = thread;
#endif
    }
    // No thread holds the group pointer here, so it can be deleted at once.
    if (group->started == 0) {
        delete[] group->threads;
        delete group;
        return nullptr;
    }
    return group;
}

// Nothing here tells the workers to stop: work must return by itself or be told to beforehand, or
// this blocks forever. The group is deleted only after the last join, since runWork reads it.
void joinWorkers(WorkerGroup *group) {
    if (group == nullptr) return;
    for (int i = 0; i < group->started; ++i) {
#ifdef _WIN32
        WaitForSingleObject(group->threads[i], INFINITE);
        CloseHandle(group->threads[i]);
#else
        pthread_join(group->threads[i], nullptr);
#endif
    }
    delete[] group->threads;
    delete group;
}

Signal *makeSignal() {
    Signal *signal = new (std::nothrow) Signal;
    if (signal == nullptr) return nullptr;
#ifdef _WIN32
    InitializeCriticalSection(&signal->lock);
    InitializeConditionVariable(&signal->wake);
#else
    if (pthread_mutex_init(&signal->lock, nullptr) != 0) {
        delete signal;
        return nullptr;
    }
    if (pthread_cond_init(&signal->wake, nullptr) != 0) {
        pthread_mutex_destroy(&signal->lock);
        delete signal;
        return nullptr;
    }
#endif
    return signal;
}

// No thread may still hold the lock or wait on the signal. A Win32 condition variable has nothing
// to release.
void freeSignal(Signal *signal) {
    if (signal == nullptr) return;
#ifdef _WIN32
    DeleteCriticalSection(&signal->lock);
#else
    pthread_cond_destroy(&signal->wake);
    pthread_mutex_destroy(&signal->lock);
#endif
    delete signal;
}

void lockSignal(Signal *signal) {
#ifdef _WIN32
    EnterCriticalSection(&signal->lock);
#else
    pthread_mutex_lock(&signal->lock);
#endif
}

void unlockSignal(Signal *signal) {
#ifdef _WIN32
    LeaveCriticalSection(&signal->lock);
#else
    pthread_mutex_unlock(&signal->lock);
#endif
}

// Releasing the lock and going to sleep are one step, so a wake sent under the lock is not lost in
// between. Wake-ups can also come without cause, so callers must recheck their condition in a
// loop.
void waitSignal(Signal *signal) {
#ifdef _WIN32
    SleepConditionVariableCS(&signal->wake, &signal->lock, INFINITE);
#else
    pthread_cond_wait(&signal->wake, &signal->lock);
#endif
}

// A wake is not remembered: with no thread waiting it has no effect, so the state that waiters
// check must be changed under the lock first.
void wakeAll(Signal *signal) {
#ifdef _WIN32
    WakeAllConditionVariable(&signal->wake);
#else
    pthread_cond_broadcast(&signal->wake);
#endif
}

void wakeOne(Signal *signal) {
#ifdef _WIN32
    WakeConditionVariable(&signal->wake);
#else
    pthread_cond_signal(&signal->wake);
#endif
}

}  // namespace tgathreads
