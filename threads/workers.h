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

}  // namespace tgathreads

#endif
