// SPDX-License-Identifier: MIT
// The test kernel: the kernel library's interface for test binaries, linked in
// place of the real one. It serves files from memory ("mem:" names) or from
// disk (every other name), records every call, fails or shortens the N-th
// call of a kind, and counts blocks not yet freed and handles not yet closed.
// Every block lies between guard bytes, checked when it is freed and at
// reset: a store just past a block's end or before its start stops the test
// binary with a message naming the block's size.
#ifndef TGA_TESTS_TEST_KERNEL_H
#define TGA_TESTS_TEST_KERNEL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "tgakernel.h"

namespace testkernel {

enum class Op { Open, Read, Write, Seek, Close, Alloc, AllocFlags, Free, CreatePalette };

const char *opName(Op op);

// One recorded call: its arguments (a, b, c as the call takes them), the file
// name for opens, and the result.
struct Call {
    Op op;
    std::string name;
    int64_t a;
    int64_t b;
    int64_t c;
    int64_t result;
};

// Forgets files, faults, the call log and the counters; frees what is left,
// checking the guard bytes of every block still live.
// The hook set with onReset runs first (test binaries use it to detach the
// module, so that no thread record is left pointing at a freed block).
void reset();
void onReset(void (*hook)());

// In-memory files. A "mem:" name opens only after addFile or when created.
void addFile(const std::string &name, const std::vector<uint8_t> &bytes);
bool hasFile(const std::string &name);
std::vector<uint8_t> fileBytes(const std::string &name);

// Faults. Call numbers count from 1 within their kind, from the last reset.
void failAlloc(int number);                               // the number-th allocation (either kind) returns null
void failAllocsFrom(int number);                          // that one and every later one
void failAllocsAbove(uint32_t size);                      // every allocation of more than size bytes
void failAllocSizes(const std::vector<uint32_t> &sizes);  // every allocation of one of these sizes
void shortenRead(int number, int32_t bytes);              // the number-th read delivers at most bytes
void shortenWrite(int number, int32_t bytes);             // the number-th write writes at most bytes
void failOpen(int number);                                // the number-th open returns -1
// The number-th failable call of any kind (open, read, write, alloc): an open
// or allocation fails, a read or write moves nothing.
void failCall(int number);
// Every read of an open file, from its fromRead-th read on that handle,
// delivers at most bytes (-1: no limit).
void limitReadsTo(int32_t bytes, int fromRead = 1);
// Gathered writes and reads: the test kernel writes every kernelWrite and
// reads every kernelRead through, and records the opening thread's settings
// as an open's c: 1 for kernelGatherWrites, 2 for kernelGatherReads. A
// handle opened while its thread gathers, closed after this call, fails its
// last flush: kernelClose returns -1 and kernelTakeGatherFailure gives why.
void failGatherAtClose(int why);
void clearFaults();  // every fault above off; files, log and counters kept

// What happened.
std::vector<Call> calls();
std::vector<Call> calls(Op op);
int count(Op op);
int failableCalls();  // opens, reads, writes and allocations so far
int liveBlocks();     // allocated and not freed
int openHandles();    // opened and not closed
uint64_t liveBytes();
uint64_t peakBytes();  // high-water mark of liveBytes since the last reset
int palettesMade();
void clearLog();  // forget the call log, keep files, faults and counters

}  // namespace testkernel

#endif
