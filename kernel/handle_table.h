// SPDX-License-Identifier: MIT
// The handles of one of the kernel's gatherings (reads, writes), by
// descriptor. They are few (one per load or save in progress), so they live
// in one table under one lock, which a process where none is in the table
// never takes.
#ifndef TGA_KERNEL_HANDLE_TABLE_H
#define TGA_KERNEL_HANDLE_TABLE_H

#ifdef _WIN32
#  if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#    undef _WIN32_WINNT
#    define _WIN32_WINNT 0x0600
#  endif
#  include <windows.h>
#else
#  include <pthread.h>
#endif

#include <stdint.h>

#include <atomic>
#include <new>
#include <unordered_map>

namespace kernelio {

// Records are the caller's blocks: one taken out of the table is the
// taker's to free. A table is a static of its gathering's file; it has
// nothing to destroy, and its map is never freed, so that a handle closed
// by an exit handler after static destruction still finds it.
template <typename Record>
class HandleTable {
public:
    Record *find(int32_t fd) {
        if (count_.load(std::memory_order_acquire) == 0) return nullptr;
        lock();
        auto found = entries().find(fd);
        Record *record = found == entries().end() ? nullptr : found->second;
        unlock();
        return record;
    }

    // Removes fd's record from the table and hands it back (null: none).
    Record *take(int32_t fd) {
        if (count_.load(std::memory_order_acquire) == 0) return nullptr;
        lock();
        Record *record = nullptr;
        auto found = entries().find(fd);
        if (found != entries().end()) {
            record = found->second;
            entries().erase(found);
            count_.fetch_sub(1, std::memory_order_release);
        }
        unlock();
        return record;
    }

    // Adds fd's record; false, the record still the caller's, when memory
    // gives out or fd has one already.
    bool add(int32_t fd, Record *record) {
        lock();
        bool added = false;
        try {
            added = entries().emplace(fd, record).second;
        } catch (const std::bad_alloc &) {
        }
        if (added) count_.fetch_add(1, std::memory_order_release);
        unlock();
        return added;
    }

private:
    static std::unordered_map<int32_t, Record *> &entries() {
        static std::unordered_map<int32_t, Record *> *records = new std::unordered_map<int32_t, Record *>();
        return *records;
    }
    // SRW locks on Windows, whose compiler here has no std::mutex; a mutex
    // elsewhere.
#ifdef _WIN32
    void lock() { AcquireSRWLockExclusive(&lock_); }
    void unlock() { ReleaseSRWLockExclusive(&lock_); }
    SRWLOCK lock_ = SRWLOCK_INIT;
#else
    void lock() { pthread_mutex_lock(&lock_); }
    void unlock() { pthread_mutex_unlock(&lock_); }
    pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
#endif
    std::atomic<int> count_{0};
};

}  // namespace kernelio

#endif
