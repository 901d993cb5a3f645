// SPDX-License-Identifier: MIT
// The platform layer of test binaries: working thread-local slots that a test
// can refuse and inspect. Notifications are delivered by the tests themselves.
#ifndef TGA_TESTS_FAKE_PLATFORM_H
#define TGA_TESTS_FAKE_PLATFORM_H

#include <stdint.h>

namespace fakeplatform {

void reset();                     // every slot free, refusals off, counters 0
void refuseTlsAlloc(bool on);     // TlsAlloc answers TLS_OUT_OF_INDEXES
void refuseTlsSetValue(bool on);  // storing a non-null value fails (no memory for it)
int tlsAllocCalls();
int tlsFreeCalls();
bool slotReserved(uint32_t index);

}  // namespace fakeplatform

#endif
