// SPDX-License-Identifier: MIT
// The test kernel (see test_kernel.h).
#include "test_kernel.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "posix_io.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro, while Clang answers through __has_feature. That
// query sits in a nested #if below because a preprocessor that lacks __has_feature could not parse
// it on the same line.
#  define TEST_KERNEL_ASAN 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define TEST_KERNEL_ASAN 1
#  endif
#endif
#if defined(TEST_KERNEL_ASAN)
#  include <sanitizer/asan_interface.h>
#endif

namespace testkernel {
namespace {

// isMemoryName compares the four characters before the terminating zero, so "mem:" alone is
// already an in-memory name.
const char kMemoryPrefix[] = "mem:";
// An open with a bit outside this set fails in kernelOpen before a file is looked up, created or
// truncated.
const int32_t kKnownOpenFlags =
    OPEN_WRITE_ONLY | OPEN_READ_WRITE | OPEN_CREATE | OPEN_TRUNCATE | OPEN_EXCLUSIVE | OPEN_BINARY;

// One open handle, of either kind. kernelOpen fills it by position in a braced list, so a
// reordered or added field has to be matched in both of its initialisers.
struct OpenFile {
    bool inMemory;
    // Shared with State::files. When addFile replaces a name that is open, the handle goes on with
    // the old bytes.
    std::shared_ptr<std::vector<uint8_t>> bytes;  // in-memory files
    int fd;                                       // disk files
    // Kept for in-memory files; a disk file's position lives with its descriptor.
    int64_t position;
    // Checked for in-memory writes. Disk handles are stored as writable and leave the decision to
    // the descriptor.
    bool writable;
    // Counts from 1 and is compared with readLimitFrom, so a limit can start later in a file, for
    // instance after its header was read.
    int reads;      // on this handle
    bool gathered;  // opened while its thread gathered writes
};

// Everything the kernel functions share between threads, guarded by lock. The mutex is not
// recursive, so a function that holds it must not call one of the public functions that take it.
struct State {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<std::vector<uint8_t>>> files;
    std::map<int32_t, OpenFile> handles;
    // Goes up with each successful open and is not put back by reset, so a handle left over from
    // an earlier test does not name a newer file.
    int32_t nextHandle = 3;
    // Block address to requested size. The size is needed at free time to find the rear guard.
    std::map<void *, uint32_t> blocks;
    std::set<KernelPalette *> palettes;
    std::vector<Call> log;
    // Sums the sizes callers asked for, without the guard bytes.
    uint64_t liveBytes = 0;
    uint64_t peakBytes = 0;
    int palettesMade = 0;
    // Counters per kind and over every failable call.
    int opens = 0, reads = 0, writes = 0, allocs = 0, failable = 0;
    // Faults.
    std::set<int> failedAllocs;
    // 0 means off; allocation numbers start at 1.
    int failAllocsFrom = 0;
    uint64_t failAllocsAbove = UINT64_MAX;
    std::set<uint32_t> failedSizes;
    std::map<int, int32_t> shortReads, shortWrites;
    std::set<int> failedOpens;
    // 0 means off: the running count is raised before it is compared, so it is at least 1.
    int failedCall = 0;
    // -1 means no limit. 0 is a real limit, under which reads deliver nothing.
    int32_t readLimit = -1;
    int readLimitFrom = 1;
    int gatherFailureAtClose = 0;
};

// The gather switches and the pending failure belong to the calling thread, so the functions that
// change them need no lock.
thread_local int32_t threadGathers = 0;
thread_local int32_t threadGathersReads = 0;
thread_local int threadGatherFailure = 0;

// Every block is handed out between two guards of kGuardBytes, the rear one
// starting at the block's last byte + 1 exactly (no rounding of the size), so
// that a store of one byte past the end, or a 16-byte store that reaches past
// it, changes a guard. kGuardBytes is a multiple of 16, so the block keeps
// malloc's alignment.
const size_t kGuardBytes = 32;
// Both values differ from 0 and from 0xA5, the contents of a fresh block, so fresh bytes copied
// across an edge change the guard. Two values also tell the front from the rear in a memory dump.
const uint8_t kGuardFront = 0xFB;
const uint8_t kGuardRear = 0xFE;

uint8_t *guardedBase(void *block) { return static_cast<uint8_t *>(block) - kGuardBytes; }

// Under AddressSanitizer the guards are poisoned while the block lives, so
// that a load from either guard (a read past the block's end or before its
// start) is reported where it happens, as stores are.
void poisonGuards(void *block, uint32_t size, bool poisoned) {
#if defined(TEST_KERNEL_ASAN)
    // The rear guard's address depends on size, so the same size must be given when poisoning and
    // unpoisoning.
    uint8_t *base = guardedBase(block);
    uint8_t *rear = base + kGuardBytes + size;
    if (poisoned) {
        ASAN_POISON_MEMORY_REGION(base, kGuardBytes);
        ASAN_POISON_MEMORY_REGION(rear, kGuardBytes);
    } else {
        ASAN_UNPOISON_MEMORY_REGION(base, kGuardBytes);
        ASAN_UNPOISON_MEMORY_REGION(rear, kGuardBytes);
    }
#else
    (void)block;
    (void)size;
    (void)poisoned;
#endif
}

// Stops the test binary, naming the block and the first changed guard byte,
// when either guard of block (size bytes) was written. A plain test run then
// fails at the kernelFree or reset after the store, not only under AddressSanitizer.
void checkGuards(void *block, uint32_t size, const char *when) {
    const uint8_t *base = guardedBase(block);
    const uint8_t *rear = base + kGuardBytes + size;
    // Both guards are scanned together from their lowest byte. A change in rear[0] is reported as
    // 1 byte past the end, one in base[31] as 1 byte before the start. If both guards differ at
    // the same index, the rear one is named.
    for (size_t i = 0; i < kGuardBytes; ++i) {
        bool frontChanged = base[i] != kGuardFront;
        bool rearChanged = rear[i] != kGuardRear;
        if (!frontChanged && !rearChanged) continue;
        if (rearChanged)
            fprintf(stderr, "test kernel: %s: the block %p of %u bytes was written %zu byte(s) past its end\n", when,
                    block, size, i + 1);
        else
            fprintf(stderr, "test kernel: %s: the block %p of %u bytes was written %zu byte(s) before its start\n",
                    when, block, size, kGuardBytes - i);
        // abort need not flush streams, and the message is what identifies the block.
        fflush(stderr);
        ::abort();
    }
}

// Lays out front guard, block and rear guard in one malloc. For 10 bytes it asks for 74: the front
// guard at 0 to 31, the block at 32 to 41, the rear guard at 42 to 73. The size is widened first
// so that, with a 64-bit size_t, adding the guards cannot wrap. Returns null when malloc does.
void *guardedMalloc(uint32_t size) {
    uint8_t *base = static_cast<uint8_t *>(::malloc(static_cast<size_t>(size) + 2 * kGuardBytes));
    if (base == nullptr) return nullptr;
    ::memset(base, kGuardFront, kGuardBytes);
    ::memset(base + kGuardBytes + size, kGuardRear, kGuardBytes);
    // Poisoned last, since filling the guards is itself a store into them.
    poisonGuards(base + kGuardBytes, size, true);
    return base + kGuardBytes;
}

// Unpoisoning comes first because checkGuards loads the guard bytes, which AddressSanitizer would
// otherwise report. The check must come before the free, after which the bytes are gone.
void guardedFree(void *block, uint32_t size, const char *when) {
    poisonGuards(block, size, false);
    checkGuards(block, size, when);
    ::free(guardedBase(block));
}

// Created on first use, so a static initialiser in another source file can already call into the
// kernel.
State &state() {
    static State *s = new State;  // never destroyed: threads may still call at exit
    return *s;
}

bool isMemoryName(const char *name) { return strncmp(name, kMemoryPrefix, sizeof kMemoryPrefix - 1) == 0; }

// The caller holds the lock. Calls are logged after their outcome is known, so failed calls appear
// too, with the result they returned.
void record(State &s, Op op, const std::string &name, int64_t a, int64_t b, int64_t c, int64_t result) {
    s.log.push_back(Call{op, name, a, b, c, result});
}

// True when this failable call is the one failCall names.
bool nextFailableFails(State &s) { return ++s.failable == s.failedCall; }

// Shared by kernelAlloc and kernelAllocFlags, so both draw on one allocation number: an Alloc
// followed by an AllocFlags are numbers 1 and 2. A refused allocation uses up its number, is
// logged with result 0 and leaves blocks and liveBytes alone.
void *allocate(uint32_t size, int32_t flags, Op op) {
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    int number = ++s.allocs;
    // The faults are independent and one match is enough. failAllocsAbove(100) lets 100 bytes
    // through and refuses 101.
    bool fail = nextFailableFails(s) || s.failedAllocs.count(number) ||
                (s.failAllocsFrom > 0 && number >= s.failAllocsFrom) || size > s.failAllocsAbove ||
                s.failedSizes.count(size);
    void *block = nullptr;
    if (!fail) {
        block = guardedMalloc(size);
        if (block != nullptr) {
            if (flags & KERNEL_ALLOC_ZEROED)
                ::memset(block, 0, size);
            else
                ::memset(block, 0xA5, size);  // stale-looking bytes catch reads of unwritten memory
            s.blocks[block] = size;
            s.liveBytes += size;
            // The peak is taken here because an allocation is the one step that raises liveBytes.
            s.peakBytes = std::max(s.peakBytes, s.liveBytes);
        }
    }
    record(s, op, "", size, flags, 0, reinterpret_cast<intptr_t>(block));
    return block;
}

}  // namespace

const char *opName(Op op) {
    switch (op) {
    case Op::Open: return "open";
    case Op::Read: return "read";
    case Op::Write: return "write";
    case Op::Seek: return "seek";
    case Op::Close: return "close";
    case Op::Alloc: return "alloc";
    case Op::AllocFlags: return "allocFlags";
    case Op::Free: return "free";
    case Op::CreatePalette: return "createPalette";
    }
    // Reached by a value outside the enumeration. Without a default label in the switch, compilers
    // can warn when a new Op has no name.
    return "?";
}

namespace {
// Constant-initialised before dynamic initialisers run, so a hook set from a static initialiser,
// as module_session.cpp does, is not overwritten afterwards. There is one slot: a later onReset
// replaces the earlier hook.
void (*resetHook)() = nullptr;

// The caller holds the lock; clearFaults and reset share it. The values must match State's
// initialisers, and a new fault has to be switched off here too or it leaks into the next test.
void clearFaultsLocked(State &s) {
    s.failedAllocs.clear();
    s.failAllocsFrom = 0;
    s.failAllocsAbove = UINT64_MAX;
    s.failedSizes.clear();
    s.shortReads.clear();
    s.shortWrites.clear();
    s.failedOpens.clear();
    s.failedCall = 0;
    s.readLimit = -1;
    s.readLimitFrom = 1;
    s.gatherFailureAtClose = 0;
}
}  // namespace

// Stays set after it has struck, so later closes of gathered handles fail as well until the faults
// are cleared or why is 0.
void failGatherAtClose(int why) {
    std::lock_guard<std::mutex> h(state().lock);
    state().gatherFailureAtClose = why;
}

void clearFaults() {
    std::lock_guard<std::mutex> h(state().lock);
    clearFaultsLocked(state());
}

void onReset(void (*hook)()) { resetHook = hook; }

void reset() {
    // Runs before the lock is taken, because detaching the module frees its blocks through
    // kernelFree, which locks the same mutex. It also runs before the blocks are swept, so the
    // module does not free them a second time.
    if (resetHook != nullptr) resetHook();
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // Disk descriptors are closed while the handle table still lists them; in-memory bytes go away
    // with their last shared pointer.
    for (auto &entry : s.handles)
        if (!entry.second.inMemory) kernelio::closeFile(entry.second.fd);
    // Leftover blocks get the same guard check as freed ones, so an overrun of a leaked block
    // stops the binary here.
    for (auto &entry : s.blocks) guardedFree(entry.first, entry.second, "reset");
    for (KernelPalette *palette : s.palettes) kernelio::destroyPalette(palette);
    s.files.clear();
    s.handles.clear();
    s.blocks.clear();
    s.palettes.clear();
    s.log.clear();
    s.liveBytes = s.peakBytes = 0;
    s.palettesMade = 0;
    s.opens = s.reads = s.writes = s.allocs = s.failable = 0;
    clearFaultsLocked(s);
}

// Stores a copy. An existing name gets a new buffer instead of new contents, so handles already
// open on it keep reading the old one.
void addFile(const std::string &name, const std::vector<uint8_t> &bytes) {
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    s.files[name] = std::make_shared<std::vector<uint8_t>>(bytes);
}

bool hasFile(const std::string &name) {
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    return s.files.count(name) != 0;
}

// Returns a copy. A missing file and an empty one both give an empty vector; hasFile tells them
// apart.
std::vector<uint8_t> fileBytes(const std::string &name) {
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    auto found = s.files.find(name);
    return found == s.files.end() ? std::vector<uint8_t>() : *found->second;
}

// Numbers add up over several calls, as with failOpen and failAllocSizes. The faults that hold one
// value, such as failCall, keep the latest.
void failAlloc(int number) {
    std::lock_guard<std::mutex> h(state().lock);
    state().failedAllocs.insert(number);
}
void failAllocsFrom(int number) {
    std::lock_guard<std::mutex> h(state().lock);
    state().failAllocsFrom = number;
}
void failAllocsAbove(uint32_t size) {
    std::lock_guard<std::mutex> h(state().lock);
    state().failAllocsAbove = size;
}
void failAllocSizes(const std::vector<uint32_t> &sizes) {
    std::lock_guard<std::mutex> h(state().lock);
    state().failedSizes.insert(sizes.begin(), sizes.end());
}
// A second call for the same number replaces the first. Negative bytes count as 0 when the read
// happens.
void shortenRead(int number, int32_t bytes) {
    std::lock_guard<std::mutex> h(state().lock);
    state().shortReads[number] = bytes;
}
void shortenWrite(int number, int32_t bytes) {
    std::lock_guard<std::mutex> h(state().lock);
    state().shortWrites[number] = bytes;
}
void failOpen(int number) {
    std::lock_guard<std::mutex> h(state().lock);
    state().failedOpens.insert(number);
}
// Counts opens, reads, writes and allocations in one sequence. After open, alloc, read, the read
// is number 3 here but number 1 for shortenRead.
void failCall(int number) {
    std::lock_guard<std::mutex> h(state().lock);
    state().failedCall = number;
}
// Sets the limit for all handles, while fromRead is compared with each handle's own count. With
// fromRead 2, the first read on a newly opened file is still full.
void limitReadsTo(int32_t bytes, int fromRead) {
    std::lock_guard<std::mutex> h(state().lock);
    state().readLimit = bytes;
    state().readLimitFrom = fromRead;
}

std::vector<Call> calls() {
    std::lock_guard<std::mutex> h(state().lock);
    return state().log;
}

// Filters the copy returned by calls(), which has released the lock by then; locking here as well
// would deadlock.
std::vector<Call> calls(Op op) {
    std::vector<Call> picked;
    for (const Call &call : calls())
        if (call.op == op) picked.push_back(call);
    return picked;
}

int count(Op op) { return static_cast<int>(calls(op).size()); }
// A test can run an operation once, read this number N, then repeat it with failCall set from 1 to
// N.
int failableCalls() {
    std::lock_guard<std::mutex> h(state().lock);
    return state().failable;
}
int liveBlocks() {
    std::lock_guard<std::mutex> h(state().lock);
    return static_cast<int>(state().blocks.size());
}
int openHandles() {
    std::lock_guard<std::mutex> h(state().lock);
    return static_cast<int>(state().handles.size());
}
uint64_t liveBytes() {
    std::lock_guard<std::mutex> h(state().lock);
    return state().liveBytes;
}
uint64_t peakBytes() {
    std::lock_guard<std::mutex> h(state().lock);
    return state().peakBytes;
}
int palettesMade() {
    std::lock_guard<std::mutex> h(state().lock);
    return state().palettesMade;
}
// Numbering goes on: a fault set after clearLog still counts calls from the last reset.
void clearLog() {
    std::lock_guard<std::mutex> h(state().lock);
    state().log.clear();
}

}  // namespace testkernel

using testkernel::Op;
using testkernel::OpenFile;
using testkernel::State;
using testkernel::state;

extern "C" {

// Chooses memory or disk by the name's prefix and returns a handle, or -1. An in-memory name must
// exist or be opened with OPEN_CREATE, which adds an empty file.
int32_t kernelOpen(const char *fileName, int32_t openFlags, int32_t permission) {
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    int number = ++s.opens;
    std::string name = fileName ? fileName : "";
    int32_t handle = -1;
    // A null fileName makes fail true, which keeps isMemoryName below from being given a null
    // pointer.
    bool fail = testkernel::nextFailableFails(s) || s.failedOpens.count(number) || fileName == nullptr ||
                (openFlags & ~testkernel::kKnownOpenFlags) != 0;
    if (!fail && testkernel::isMemoryName(fileName)) {
        auto found = s.files.find(name);
        if (found == s.files.end() && (openFlags & OPEN_CREATE))
            found = s.files.emplace(name, std::make_shared<std::vector<uint8_t>>()).first;
        if (found != s.files.end()) {
            // Clears the shared buffer itself, so other handles open on the same file see it empty
            // too.
            if (openFlags & OPEN_TRUNCATE) found->second->clear();
            handle = s.nextHandle++;
            s.handles[handle] = OpenFile{true,
                                         found->second,
                                         -1,
                                         0,
                                         (openFlags & (OPEN_READ_WRITE | OPEN_WRITE_ONLY)) != 0,
                                         0,
                                         testkernel::threadGathers != 0};
        }
    } else if (!fail) {
        int fd = kernelio::openFile(fileName, openFlags, permission);
        if (fd >= 0) {
            handle = s.nextHandle++;
            s.handles[handle] = OpenFile{false, nullptr, fd, 0, true, 0, testkernel::threadGathers != 0};
        }
    }
    // The two switches become bits 0 and 1 of c: writes alone give 1, reads alone 2, both 3. A
    // failed open is logged with handle -1.
    testkernel::record(s, Op::Open, name, openFlags, permission,
                       testkernel::threadGathers | testkernel::threadGathersReads << 1, handle);
    return handle;
}

// Lowers the requested count by each fault in turn, so the smallest limit wins: a request for 100
// with shortenRead at 10 and a read limit of 4 delivers up to 4. An unknown handle gives 0, the
// same as the end of a file.
int32_t kernelRead(int32_t file, void *buffer, uint32_t count) {
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    int number = ++s.reads;
    uint32_t allowed = count;
    if (testkernel::nextFailableFails(s)) allowed = 0;
    auto shortened = s.shortReads.find(number);
    if (shortened != s.shortReads.end()) allowed = std::min<uint32_t>(allowed, std::max(shortened->second, 0));
    int32_t got = 0;
    auto open = s.handles.find(file);
    int handleReads = open != s.handles.end() ? ++open->second.reads : 0;
    if (s.readLimit >= 0 && handleReads >= s.readLimitFrom)
        allowed = std::min<uint32_t>(allowed, static_cast<uint32_t>(s.readLimit));
    if (open != s.handles.end() && allowed > 0) {
        OpenFile &f = open->second;
        if (f.inMemory) {
            int64_t available = static_cast<int64_t>(f.bytes->size()) - f.position;
            // After a seek past the end, available is negative; the outer max turns that into 0
            // bytes and leaves the position where it was.
            int64_t take = std::max<int64_t>(0, std::min<int64_t>(available, allowed));
            if (take > 0) ::memcpy(buffer, f.bytes->data() + f.position, static_cast<size_t>(take));
            f.position += take;
            got = static_cast<int32_t>(take);
        } else {
            got = kernelio::readFile(f.fd, buffer, allowed);
        }
    }
    // Logs the count asked for next to the bytes delivered, so a test can see that a read was cut
    // short.
    testkernel::record(s, Op::Read, "", file, reinterpret_cast<intptr_t>(buffer), count, got);
    return got;
}

// Returns the bytes written. A write stopped by a fault gives 0 on a writable handle, while an
// unknown handle or an in-memory file opened without a write flag gives -1.
int32_t kernelWrite(int32_t file, const void *buffer, uint32_t count) {
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    int number = ++s.writes;
    uint32_t allowed = count;
    if (testkernel::nextFailableFails(s)) allowed = 0;
    auto shortened = s.shortWrites.find(number);
    if (shortened != s.shortWrites.end()) allowed = std::min<uint32_t>(allowed, std::max(shortened->second, 0));
    int32_t put = -1;
    auto open = s.handles.find(file);
    if (open != s.handles.end()) {
        OpenFile &f = open->second;
        if (f.inMemory) {
            if (f.writable) {
                size_t end = static_cast<size_t>(f.position) + allowed;
                // Grows the file up to the write's end; a gap left by a seek is filled with zeros.
                // Writing 3 bytes at position 10 of a 4-byte file makes it 13 bytes long, with 4
                // to 9 zero. It comes before data() is taken, since resizing may move the buffer.
                if (f.bytes->size() < end) f.bytes->resize(end);
                if (allowed > 0) ::memcpy(f.bytes->data() + f.position, buffer, allowed);
                f.position += allowed;
                put = static_cast<int32_t>(allowed);
            }
        } else {
            // A write cut to nothing does not touch the disk.
            put = allowed == 0 ? 0 : kernelio::writeFile(f.fd, buffer, allowed);
        }
    }
    testkernel::record(s, Op::Write, "", file, reinterpret_cast<intptr_t>(buffer), count, put);
    return put;
}

int64_t kernelSeek(int32_t file, int64_t offset, int32_t origin) {
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    int64_t at = -1;
    auto open = s.handles.find(file);
    if (open != s.handles.end()) {
        OpenFile &f = open->second;
        if (f.inMemory) {
            // An unknown origin gives base -1, which makes the seek fail. A failed seek returns -1
            // and leaves the position alone; a target past the end is accepted.
            int64_t base = origin == SEEK_FROM_START     ? 0
                           : origin == SEEK_FROM_CURRENT ? f.position
                           : origin == SEEK_FROM_END     ? static_cast<int64_t>(f.bytes->size())
                                                         : -1;
            if (base >= 0 && base + offset >= 0) at = f.position = base + offset;
        } else {
            at = kernelio::seekFile(f.fd, offset, origin);
        }
    }
    testkernel::record(s, Op::Seek, "", file, offset, origin, at);
    return at;
}

int32_t kernelClose(int32_t file) {
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    int32_t result = -1;
    auto open = s.handles.find(file);
    if (open != s.handles.end()) {
        if (!open->second.inMemory) kernelio::closeFile(open->second.fd);
        result = 0;
        // The handle is still closed and erased when the flush fails: -1 here reports lost writes,
        // not an open handle. The reason goes to the closing thread, which need not be the one
        // that opened the file.
        if (open->second.gathered && s.gatherFailureAtClose != 0) {
            testkernel::threadGatherFailure = s.gatherFailureAtClose;
            result = -1;
        }
        s.handles.erase(open);
    }
    testkernel::record(s, Op::Close, "", file, 0, 0, result);
    return result;
}

// Returns the previous setting so that a caller can restore it. The value is stored as 0 or 1
// because kernelOpen combines it into a bit mask.
int32_t kernelGatherWrites(int32_t on) {
    int32_t previous = testkernel::threadGathers;
    testkernel::threadGathers = on != 0 ? 1 : 0;
    return previous;
}

// Reading clears the failure, so it is reported once, and to the thread whose close failed.
int32_t kernelTakeGatherFailure() {
    int failure = testkernel::threadGatherFailure;
    testkernel::threadGatherFailure = 0;
    return failure;
}

int32_t kernelGatherReads(int32_t on) {
    int32_t previous = testkernel::threadGathersReads;
    testkernel::threadGathersReads = on != 0 ? 1 : 0;
    return previous;
}

void *kernelAlloc(uint32_t size) { return testkernel::allocate(size, 0, Op::Alloc); }

void *kernelAllocFlags(uint32_t size, int32_t flags) { return testkernel::allocate(size, flags, Op::AllocFlags); }

// Null is accepted and logged, but frees nothing. The table entry is erased last because its size
// is still needed for the guard check and for liveBytes.
void kernelFree(void *block) {
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (block != nullptr) {
        auto found = s.blocks.find(block);
        if (found == s.blocks.end()) {
            ::abort();  // a block this kernel never handed out, or freed twice
        }
        testkernel::guardedFree(block, found->second, "kernelFree");
        s.liveBytes -= found->second;
        s.blocks.erase(found);
    }
    testkernel::record(s, Op::Free, "", reinterpret_cast<intptr_t>(block), 0, 0, 0);
}

// Not a failable call: it takes no number and no fault applies to it. Palettes are tracked apart
// from blocks, so one left alive does not show in liveBlocks; reset destroys it.
KernelPalette *kernelCreatePalette(const uint8_t *entries, int32_t colors) {
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    KernelPalette *palette = kernelio::makePalette(entries, colors);
    if (palette != nullptr) {
        s.palettes.insert(palette);
        ++s.palettesMade;
    }
    testkernel::record(s, Op::CreatePalette, "", reinterpret_cast<intptr_t>(entries), colors, 0,
                       reinterpret_cast<intptr_t>(palette));
    return palette;
}

int32_t kernelPaletteColors(const KernelPalette *palette) { return kernelio::paletteColors(palette); }

const uint8_t *kernelPaletteEntries(const KernelPalette *palette) { return kernelio::paletteEntries(palette); }

int32_t kernelLiveBlocks() { return testkernel::liveBlocks(); }

void kernelDestroyPalette(KernelPalette *palette) {
    State &s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // The erase doubles as the ownership test: a pointer that is not in the set, such as a palette
    // already destroyed, is ignored.
    if (palette != nullptr && s.palettes.erase(palette)) kernelio::destroyPalette(palette);
}

}  // extern "C"
