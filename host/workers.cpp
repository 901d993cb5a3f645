// SPDX-License-Identifier: MIT
// Worker threads and signals on POSIX threads or Win32.
#include "workers.h"

#include <new>
#include <vector>

#ifdef _WIN32
// Condition variables came with Windows Vista.
#  if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#    undef _WIN32_WINNT
#    define _WIN32_WINNT 0x0600
#  endif
#  include <process.h>
#  include <windows.h>
#else
#  include <pthread.h>
#  include <unistd.h>
#endif

namespace tgahost {

// Shared by the group's threads, which read work and context without a lock: both are set before
// the first thread starts and must not change until the threads are joined.
struct WorkerGroup {
    void (*work)(void *) = nullptr;
    void *context = nullptr;
#ifdef _WIN32
    std::vector<HANDLE> threads;
#else
    std::vector<pthread_t> threads;
#endif
};

// Holds no condition of its own, only the means to wait for one: the state waited for belongs to
// the callers, who guard it with this lock.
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

}  // namespace

int onlineProcessors() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    int count = int(info.dwNumberOfProcessors);
#else
    long count = sysconf(_SC_NPROCESSORS_ONLN);
#endif
    // sysconf gives -1 on failure, which becomes 1 here, so callers can use the result as a thread
    // count.
    return count < 1 ? 1 : int(count);
}

// May start fewer threads than asked: if the third of 8 creations fails, the group runs with 2.
// Null means that no thread runs.
WorkerGroup *startWorkers(int count, void (*work)(void *), void *context) {
    WorkerGroup *group = new (std::nothrow) WorkerGroup;
    if (group == nullptr) return nullptr;
    group->work = work;
    group->context = context;
    try {
        // Reserving first keeps push_back from allocating, and so from throwing, once threads are
        // running on the group. A negative count reserves 0 and ends in the null return below.
        group->threads.reserve(size_t(count > 0 ? count : 0));
    } catch (...) {
        delete group;
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
#ifdef _WIN32
        uintptr_t thread = _beginthreadex(nullptr, 0, runWork, group, 0, nullptr);
        if (thread == 0) break;
        group->threads.push_back(reinterpret_cast<HANDLE>(thread));
#else
        pthread_t thread;
        if (pthread_create(&thread, nullptr, runWork, group) != 0) break;
        group->threads.push_back(thread);
#endif
    }
    if (group->threads.empty()) {
        delete group;
        return nullptr;
    }
    return group;
}

// Blocks until work has returned in each thread, so endless work must be told to stop beforehand.
// The group is freed here and can't be joined twice.
void joinWorkers(WorkerGroup *group) {
    if (group == nullptr) return;
    for (auto thread : group->threads) {
#ifdef _WIN32
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
#else
        pthread_join(thread, nullptr);
#endif
    }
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

// No thread may still hold the lock or wait on the signal.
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

// Call with the lock held: it is released during the sleep and held again on return. Wakeups can
// be spurious, so test the condition again in a loop.
void waitSignal(Signal *signal) {
#ifdef _WIN32
    SleepConditionVariableCS(&signal->wake, &signal->lock, INFINITE);
#else
    pthread_cond_wait(&signal->wake, &signal->lock);
#endif
}

void wakeAll(Signal *signal) {
#ifdef _WIN32
    WakeAllConditionVariable(&signal->wake);
#else
    pthread_cond_broadcast(&signal->wake);
#endif
}

}  // namespace tgahost
