// SPDX-License-Identifier: MIT
// For the gathering tests that make a buffer's allocation fail by lowering
// the process's address-space limit just above what it uses.
#ifndef TGA_TESTS_KERNEL_ADDRESS_SPACE_H
#define TGA_TESTS_KERNEL_ADDRESS_SPACE_H

#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kerneltest {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitized = true;  // the sanitizers reserve more address space than any such limit
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
const bool kSanitized = true;
#  else
const bool kSanitized = false;
#  endif
#else
const bool kSanitized = false;
#endif

// The process's address space now, from /proc/self/statm; 0 when unknown.
inline rlim_t addressSpaceBytes() {
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long pages = 0;
    bool read = fscanf(statm, "%lu", &pages) == 1;
    fclose(statm);
    return read ? rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace kerneltest

#endif
