// SPDX-License-Identifier: MIT
// Worker threads and one lock with a wake-up, on POSIX threads or Win32
// (the 32-bit Windows build's compiler has no std::thread).
#ifndef TGA_THREADS_WORKERS_H
#define TGA_THREADS_WORKERS_H

namespace tgathreads {

// Processors this process may run on: its affinity mask, capped by a cgroup
// CPU quota where one is set (as nproc counts them); at least 1.
int usableProcessors();

struct WorkerGroup;

// Starts up to count threads, each running work(context). Null when not one
// could be started (the caller then does the work itself).
WorkerGroup *startWorkers(int count, void (*work)(void *), void *context);

// A seam for tests: after allowed more thread starts, every start fails as
// it does when the system has no room for another thread (negative: the
// system decides again).
void setThreadStartsAllowed(int allowed);

// Waits for every thread of the group and releases it (null is fine).
void joinWorkers(WorkerGroup *group);

// A mutex and a condition that waiters sleep on until someone wakes them.
struct Signal;

Signal *makeSignal();  // null when the system has no room for one
void freeSignal(Signal *signal);
void lockSignal(Signal *signal);
void unlockSignal(Signal *signal);
void waitSignal(Signal *signal);  // with the lock held; holds it again on return
void wakeAll(Signal *signal);
void wakeOne(Signal *signal);  // one waiter, when any waits

// A short wait without the lock: polls done() for a few tens of
// microseconds where polling pays; true once it held. A wait on a Signal costs both sides a
// switch of threads (dearer still in a virtual machine), so a thread whose
// partner answers soon polls first and sleeps only when that fails.
// Whether polling pays here: the process may run on 4 processors or more
// (asked once), so that a thread that polls leaves one for each thread that
// works; with fewer, it would take the time of the thread it waits for.
bool pollingPays();

template <typename Done>
bool spinUntil(Done done) {
    if (!pollingPays()) return done();
    for (int round = 0; round < 4096; ++round) {
        if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return done();
}

}  // namespace tgathreads

#endif
