// SPDX-License-Identifier: MIT
// Per-thread reader records and the module's notifications, on the fake
// platform: attach, refusal, first need, fallback, thread detach and unload.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "platform.h"
#include "rle_reader.h"
#include "tga_files.h"
#include "test_kernel.h"
#include "tgafilter.h"
#include "tgakernel.h"
#include "thread_state.h"

using namespace tgatest;
using testkernel::Op;

namespace {

// The pixels a load is expected to give back. `stored` holds them unencoded, three bytes a pixel
// and row after row; the run-length form goes into the test kernel's file `name`, so a test can
// decode that file and compare it with `stored`.
struct RleFile {
    std::string name;
    Bytes stored;
    uint16_t width, height;
};

// The width is odd, so that the line buffer ((width + 4) x 3 bytes, an odd
// number) never has the size of a record, which failRecordAllocations refuses.
RleFile makeRleFile(const std::string &name, uint32_t seed, uint16_t width = 21, uint16_t height = 12) {
    RleFile f{name, noise(size_t(width) * height * 3, seed), width, height};
    for (size_t i = 0; i < f.stored.size() / 3; ++i) f.stored[i] = f.stored[i % 6];  // runs as well as noise
    HeaderFields h;
    // Type 10 is TGA's run-length encoded true colour, the kind of load that needs a reader
    // record. Its 24 bits a pixel must agree with the 3 bytes given to rleEncode below.
    h.imageType = 10;
    h.pixelDepth = 24;
    h.width = width;
    h.height = height;
    testkernel::addFile(name, tgaFile(h, {}, {}, rleEncode(f.stored, 3)));
    return f;
}

// Loads the file on the calling thread; true when every row matched.
bool loadAndCompare(const RleFile &f, int32_t *result = nullptr, Collector *useCollector = nullptr) {
    BitmapDesc bitmap = targetBitmap(f.width, 24);
    Collector local;
    Collector &collector = useCollector ? *useCollector : local;
    collector.rowBytes = size_t(f.width) * 3;
    LoadRequest request = loadRequest(f.name.c_str(), &bitmap, &collector);
    int32_t answer = fltLoad(&request);
    // The answer is handed out before the checks, so a caller still learns why a load failed
    // although the function then just returns false.
    if (result) *result = answer;
    // The row count is checked first because the loop below indexes `rows` up to the height; a
    // load that delivered too few rows must not get there.
    if (answer != RESULT_OK || collector.rows.size() != f.height) return false;
    // Row r is compared with its slice of `stored`: at width 21 a row has 63 bytes, so row 2 is
    // bytes 126 up to, but not including, 189.
    for (size_t r = 0; r < f.height; ++r)
        if (collector.rows[r].bytes !=
            Bytes(f.stored.begin() + r * collector.rowBytes, f.stored.begin() + (r + 1) * collector.rowBytes))
            return false;
    return true;
}

// Reads the calling thread's slot without going through fltThreadReader, which would make a
// missing record and so spoil the check. Null means either that no slot is reserved or that this
// thread has no record in it.
RleReader *slotValue() {
    int32_t slot = fltReaderSlot();
    return slot == -1 ? nullptr : static_cast<RleReader *>(TlsGetValue(static_cast<TlsIndex>(slot)));
}

// It acts on the thread that calls it, so a worker has to call it itself as its last step. A
// std::thread that merely returns leaves its record behind, which ProcessExitFreesNothing uses.
void threadEnds() { DllMain(nullptr, DLL_THREAD_DETACH, nullptr); }  // what the platform delivers

// Starts every test with a fresh kernel and platform but without an attach, since the tests differ
// in how the attach goes. Every test must join its threads before it returns, because TearDown
// unloads the module and then expects no block, handle or slot to remain.
class ThreadStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        testkernel::reset();
        fakeplatform::reset();
    }
    void TearDown() override {
        // The unload has to come before the checks: it is what frees the records and the slot
        // still held. For tests that have already detached, it must do nothing.
        DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        EXPECT_EQ(fltReaderSlot(), -1);
        EXPECT_EQ(testkernel::liveBlocks(), 0);
        EXPECT_EQ(testkernel::openHandles(), 0);
        testkernel::reset();
    }
    // Refuses by size and not by count, so each attempt to make a record fails while a load's
    // other buffers can still be had. Call it after the attach, which needs a record to succeed.
    void failRecordAllocations() { testkernel::failAllocSizes({sizeof(RleReader)}); }
};

TEST_F(ThreadStateTest, AttachReservesTheSlotAndMakesTheLoadingThreadsRecord) {
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    ASSERT_NE(fltReaderSlot(), -1);
    EXPECT_TRUE(fakeplatform::slotReserved(static_cast<uint32_t>(fltReaderSlot())));
    // Taken straight from the slot, so it shows that the attach itself made the record, before
    // fltThreadReader is called for the first time.
    RleReader *record = slotValue();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->packetKind, READER_CLOSED);
    auto allocs = testkernel::calls(Op::AllocFlags);
    ASSERT_EQ(allocs.size(), 1u);
    EXPECT_EQ(allocs[0].a, int64_t(sizeof(RleReader)));
    EXPECT_EQ(allocs[0].b, KERNEL_ALLOC_ZEROED) << "the record is zero-filled";
    EXPECT_EQ(fltThreadReader(), record) << "one slot read, no new record";
    EXPECT_EQ(testkernel::count(Op::AllocFlags), 1);
}

// An attach can fail at two steps, and they leave different states: without a slot there is
// nothing to undo, while without a record the slot is already reserved and the detach must give it
// back.
TEST_F(ThreadStateTest, RefusedAttach) {
    fakeplatform::refuseTlsAlloc(true);
    EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 0);
    EXPECT_EQ(fltReaderSlot(), -1);
    EXPECT_EQ(testkernel::count(Op::AllocFlags), 0);
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    EXPECT_EQ(fakeplatform::tlsFreeCalls(), 0) << "nothing reserved, nothing given back";

    // No memory for the record: refused, and the slot stays until detach.
    fakeplatform::refuseTlsAlloc(false);
    // The record is the attach's one AllocFlags call and comes after the slot is reserved, so
    // refusing it leaves a slot with no record.
    testkernel::failAlloc(1);
    EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 0);
    ASSERT_NE(fltReaderSlot(), -1);
    // Kept in a local because fltReaderSlot() answers -1 after the detach, when the platform still
    // has to be asked about this very slot.
    int32_t slot = fltReaderSlot();
    EXPECT_TRUE(fakeplatform::slotReserved(uint32_t(slot)));
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    EXPECT_EQ(fltReaderSlot(), -1);
    EXPECT_FALSE(fakeplatform::slotReserved(uint32_t(slot)));
}

TEST_F(ThreadStateTest, OtherReasonsChangeNothing) {
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    testkernel::clearLog();
    int32_t slot = fltReaderSlot();
    // In Win32's numbering 0, 1 and 3 are process detach, process attach and thread detach. 2 is
    // thread attach, which must not make a record either; the other values name no reason at all.
    for (uint32_t reason : {2u, 4u, 7u, 0xFFFFFFFFu}) EXPECT_EQ(DllMain(nullptr, reason, nullptr), 1) << reason;
    EXPECT_EQ(fltReaderSlot(), slot);
    EXPECT_TRUE(testkernel::calls().empty());
    // The one call is the attach's own; the loop reserved no second slot.
    EXPECT_EQ(fakeplatform::tlsAllocCalls(), 1);
}

// No attach comes first, so the slot is still -1, and both kinds of detach must return without
// touching the kernel or the platform.
TEST_F(ThreadStateTest, DetachWithoutSlotDoesNothing) {
    DllMain(nullptr, DLL_THREAD_DETACH, nullptr);
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    EXPECT_TRUE(testkernel::calls().empty());
    EXPECT_EQ(fakeplatform::tlsFreeCalls(), 0);
}

TEST_F(ThreadStateTest, EachThreadGetsItsRecordAtItsFirstRunLengthLoad) {
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    RleReader *mainRecord = slotValue();
    RleFile f = makeRleFile("mem:a.tga", 1);
    // Cleared after the attach and the file are set up, so that the AllocFlags count below covers
    // the worker alone.
    testkernel::clearLog();

    // `before` starts as a pointer that no record can have, so the null expected below must have
    // come from the worker's own read of the slot.
    RleReader *before = reinterpret_cast<RleReader *>(1), *first = nullptr, *second = nullptr;
    bool loadsMatched = false;
    int freesAtDetach = 0;
    std::thread worker([&] {
        before = slotValue();
        loadsMatched = loadAndCompare(f);
        first = slotValue();
        loadsMatched = loadsMatched && loadAndCompare(f);
        second = slotValue();
        // The loads free buffers of their own, so only the difference across threadEnds() shows
        // what the detach freed.
        int freesBefore = testkernel::count(Op::Free);
        threadEnds();
        freesAtDetach = testkernel::count(Op::Free) - freesBefore;
    });
    worker.join();
    EXPECT_TRUE(loadsMatched);
    EXPECT_EQ(before, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, mainRecord);
    EXPECT_EQ(first, second) << "the record is reused by the thread's next load";
    // Two loads and one AllocFlags call: the first load made the record and the second found it in
    // the slot.
    EXPECT_EQ(testkernel::count(Op::AllocFlags), 1);
    EXPECT_EQ(freesAtDetach, 1) << "the ending thread frees its record";
    EXPECT_EQ(slotValue(), mainRecord) << "the loading thread's record is untouched";
    EXPECT_EQ(mainRecord->packetKind, READER_CLOSED);
    // What is left is the loading thread's record.
    EXPECT_EQ(testkernel::liveBlocks(), 1);
}

// A thread detach can come twice on one thread (the platform's exit hook and
// a host that forwards its own notification): the first frees the thread's
// record, the second finds none and frees nothing. (Freeing the record again
// makes the test kernel stop the binary: a block freed twice.) A load after
// both makes a new record; the detach that follows frees that one.
TEST_F(ThreadStateTest, SecondDetachOnOneThreadFreesNothing) {
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    RleFile f = makeRleFile("mem:a.tga", 5);
    struct Case {
        const char *thread;
        bool ownThread;  // a thread of its own (record at first need), else the loading thread
    };
    const Case cases[] = {{"a thread whose record came at its first need", true},
                          {"the loading thread, whose record came at attach", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.thread);
        // At least the loading thread's record is live here, made by the attach, so the check at
        // the end compares with this count and not with zero.
        int blocksBefore = testkernel::liveBlocks();
        int firstFrees = -1, secondFrees = -1, recordsMadeAfter = -1;
        bool loaded = false, reloaded = false;
        RleReader *afterDetaches = reinterpret_cast<RleReader *>(1);
        // The same steps run in both cases: load, detach, detach, load, detach. The counts are
        // taken as differences around each step because the kernel's log runs on through both
        // cases.
        auto onThread = [&] {
            loaded = loadAndCompare(f);
            int frees = testkernel::count(Op::Free);
            threadEnds();
            firstFrees = testkernel::count(Op::Free) - frees;
            frees = testkernel::count(Op::Free);
            threadEnds();
            secondFrees = testkernel::count(Op::Free) - frees;
            afterDetaches = slotValue();
            int allocs = testkernel::count(Op::AllocFlags);
            reloaded = loadAndCompare(f);
            recordsMadeAfter = testkernel::count(Op::AllocFlags) - allocs;
            // Frees the record that the second load made; without it the block count below would
            // be one too high.
            threadEnds();
        };
        if (c.ownThread) {
            std::thread(onThread).join();
        } else {
            onThread();
        }
        EXPECT_TRUE(loaded);
        EXPECT_EQ(firstFrees, 1) << "the first detach frees the record";
        EXPECT_EQ(secondFrees, 0) << "the second detach finds no record";
        EXPECT_EQ(afterDetaches, nullptr) << "no freed record is left in the slot";
        EXPECT_TRUE(reloaded);
        EXPECT_EQ(recordsMadeAfter, 1) << "the next run-length load makes a new record";
        // A thread of its own starts and ends without a record, so the count goes from 1 back to
        // 1. The loading thread gives up the record it had from the attach, so its count goes from
        // 1 to 0.
        EXPECT_EQ(testkernel::liveBlocks(), blocksBefore - (c.ownThread ? 0 : 1));
    }
}

TEST_F(ThreadStateTest, ThreadsWithoutRunLengthLoadsNeverGetARecord) {
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    HeaderFields h;
    // Type 2 is uncompressed true colour: 3 x 2 pixels of 3 bytes make the 18 bytes of noise
    // below. Such a load has nothing to decode and so must not ask for a record.
    h.imageType = 2;
    h.pixelDepth = 24;
    h.width = 3;
    h.height = 2;
    testkernel::addFile("mem:u.tga", tgaFile(h, {}, {}, noise(18, 1)));
    testkernel::clearLog();
    std::thread worker([&] {
        BitmapDesc bitmap = targetBitmap(3, 24);
        Collector collector;
        LoadRequest request = loadRequest("mem:u.tga", &bitmap, &collector);
        EXPECT_EQ(fltLoad(&request), RESULT_OK);
        EXPECT_EQ(slotValue(), nullptr);
        int freesBefore = testkernel::count(Op::Free);
        threadEnds();
        EXPECT_EQ(testkernel::count(Op::Free), freesBefore) << "nothing to free";
    });
    worker.join();
    EXPECT_EQ(testkernel::count(Op::AllocFlags), 0);
}

TEST_F(ThreadStateTest, FallbackWhileRecordsCannotBeMadeThenOwnRecord) {
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    RleFile f = makeRleFile("mem:b.tga", 2);
    // Set after the attach, which has already made the loading thread's record; from here on the
    // worker cannot get one.
    failRecordAllocations();
    testkernel::clearLog();
    std::thread worker([&] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(fltThreadReader(), fltFallbackReader());
            EXPECT_TRUE(loadAndCompare(f)) << "loads go on with the fallback record";
        }
        // The fallback record is not put into the slot. The slot staying empty is what makes the
        // next call try again for a record of the thread's own.
        EXPECT_EQ(slotValue(), nullptr);
        // Every call retried the record: the three above and the three opens.
        EXPECT_EQ(testkernel::count(Op::AllocFlags), 6);

        // Once a record can be had, the thread keeps it.
        testkernel::clearFaults();
        RleReader *own = fltThreadReader();
        EXPECT_NE(own, fltFallbackReader());
        EXPECT_EQ(slotValue(), own);
        EXPECT_TRUE(loadAndCompare(f));
        EXPECT_EQ(fltThreadReader(), own);
        // The seventh call is the one that succeeded. The load and the second fltThreadReader()
        // took the record from the slot and added none.
        EXPECT_EQ(testkernel::count(Op::AllocFlags), 7);
        threadEnds();
    });
    worker.join();
}

TEST_F(ThreadStateTest, RecordThePlatformCannotStoreIsFreedAndTheThreadFallsBack) {
    // The POSIX slot layer fails TlsSetValue when the thread's values cannot
    // be allocated: the record just made goes, the load runs on the fallback.
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    RleFile f = makeRleFile("mem:s.tga", 7);
    // Refused only after the attach, which must store the loading thread's record.
    fakeplatform::refuseTlsSetValue(true);
    testkernel::clearLog();
    std::thread worker([&] {
        EXPECT_EQ(fltThreadReader(), fltFallbackReader());
        // The one block left is the loading thread's record, so the worker's new one was freed
        // before fltThreadReader returned the fallback.
        EXPECT_EQ(testkernel::liveBlocks(), 1) << "the record that could not be stored is freed";
        EXPECT_TRUE(loadAndCompare(f));
        EXPECT_EQ(slotValue(), nullptr);
        fakeplatform::refuseTlsSetValue(false);
        RleReader *own = fltThreadReader();
        EXPECT_NE(own, fltFallbackReader());
        EXPECT_EQ(slotValue(), own);
        threadEnds();
    });
    worker.join();
    EXPECT_EQ(testkernel::liveBlocks(), 1);
}

TEST_F(ThreadStateTest, ConcurrentFirstNeedsReserveOneSlot) {
    // Attach found no slot; many threads then need a record at once: one of
    // them reserves the slot, every other uses it, none leaks one.
    fakeplatform::refuseTlsAlloc(true);
    // The refused attach leaves the slot at -1 and no record, so the first thread to call
    // fltThreadReader has to reserve the slot itself.
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 0);
    fakeplatform::refuseTlsAlloc(false);
    const int kThreads = 16;
    // `ready` and `go` form a starting gate: the threads spin until all 16 exist, so that their
    // first calls fall as close together as possible. Started one by one, the first might reserve
    // the slot before the others run.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    // Both vectors get their full size beforehand and each thread writes only its own element, so
    // they need no lock.
    std::vector<RleReader *> records(kThreads, nullptr);
    // -2 is neither a slot nor the -1 for no slot, so an element that was never written fails the
    // comparison below.
    std::vector<int32_t> slots(kThreads, -2);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ++ready;
            while (!go) std::this_thread::yield();
            records[t] = fltThreadReader();
            slots[t] = fltReaderSlot();
            threadEnds();
        });
    while (ready < kThreads) std::this_thread::yield();
    go = true;
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(fakeplatform::tlsAllocCalls(), 2) << "the refused attach and one reservation";
    for (int t = 0; t < kThreads; ++t) {
        // The threads have freed their records by now, so the pointers may be compared but not
        // followed.
        EXPECT_NE(records[t], fltFallbackReader());
        EXPECT_EQ(slots[t], fltReaderSlot());
    }
    // Zero and not the usual one: the refused attach made no record for the loading thread.
    EXPECT_EQ(testkernel::liveBlocks(), 0) << "every thread's end freed its record";
}

TEST_F(ThreadStateTest, ProcessExitFreesNothing) {
    // DllMain's reserved non-null: the process ends while other threads may
    // be inside a load; their records and the slot stay.
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    RleFile f = makeRleFile("mem:x.tga", 8);
    std::thread([&] { EXPECT_TRUE(loadAndCompare(f)); }).join();  // a record left behind, no detach
    int32_t slot = fltReaderSlot();
    // Only its address counts, as a reserved argument that is not null; the value is not used.
    int exiting = 1;
    testkernel::clearLog();
    EXPECT_EQ(DllMain(nullptr, DLL_PROCESS_DETACH, &exiting), 1);
    EXPECT_EQ(testkernel::count(Op::Free), 0);
    // The loading thread's record and the one left by the thread that ended without a detach.
    EXPECT_EQ(testkernel::liveBlocks(), 2);
    EXPECT_EQ(fltReaderSlot(), slot);
    EXPECT_EQ(fakeplatform::tlsFreeCalls(), 0);
    EXPECT_NE(slotValue(), nullptr) << "this thread's record is still usable";
    // The fixture's TearDown unloads (reserved null), which frees them.
}

TEST_F(ThreadStateTest, FallbackServesOneLoadAtATime) {
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    RleFile f = makeRleFile("mem:d.tga", 4);
    failRecordAllocations();

    // While one load holds the fallback record, another thread's load fails.
    struct Nested {
        // Reaches the row callback through callbackContext, because a lambda that is to become a
        // plain function pointer cannot capture. `ran` limits the second load to one, and 99
        // stands until that load has answered.
        const RleFile *file;
        int32_t otherResult = 99;
        bool ran = false;
    } nested{&f};
    auto callback = [](TgaHostWord context, BitmapDesc *, uint8_t *, int32_t, int32_t rowIndex, int32_t,
                       TgaHostWord) -> int32_t {
        Nested *n = reinterpret_cast<Nested *>(context);
        // At the first row the outer load is in the middle of its work and holds the fallback
        // record.
        if (rowIndex == 0 && !n->ran) {
            n->ran = true;
            std::thread other([n] {
                int32_t result = 0;
                loadAndCompare(*n->file, &result);
                n->otherResult = result;
            });
            // Joining inside the callback keeps the outer load open until the other has answered.
            // The other load must therefore fail at once; if it waited for the fallback record,
            // neither thread could go on.
            other.join();
        }
        return 1;
    };
    std::thread first([&] {
        BitmapDesc bitmap = targetBitmap(f.width, 24);
        Collector unused;
        LoadRequest request = loadRequest(f.name.c_str(), &bitmap, &unused);
        // loadRequest has set the request up for a Collector; the callback and its context must be
        // replaced together, since the callback casts the context to its own type.
        request.rowCallback = callback;
        request.callbackContext = reinterpret_cast<TgaHostWord>(&nested);
        EXPECT_EQ(fltLoad(&request), RESULT_OK);
        EXPECT_EQ(fltFallbackReader()->packetKind, READER_CLOSED);
    });
    first.join();
    EXPECT_TRUE(nested.ran);
    EXPECT_EQ(nested.otherResult, RESULT_FAIL);
    // Released at the close: the next load may use it.
    std::thread after([&] { EXPECT_TRUE(loadAndCompare(f)); });
    after.join();
}

TEST_F(ThreadStateTest, LoadKeepsTheRecordItsOpenPrepared) {
    // The record cannot be made at the open, could be at every later call:
    // the load stays on the fallback record to its end.
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    // 40 rows give the callback many chances to see which record the load is using.
    RleFile f = makeRleFile("mem:e.tga", 5, 30, 40);
    std::thread worker([&] {
        int allocsSoFar = testkernel::count(Op::Alloc) + testkernel::count(Op::AllocFlags);
        (void)allocsSoFar;
        failRecordAllocations();
        struct Probe {
            int fallbackRows = 0;
        } probe;
        auto callback = [](TgaHostWord context, BitmapDesc *, uint8_t *, int32_t, int32_t, int32_t,
                           TgaHostWord) -> int32_t {
            Probe *p = reinterpret_cast<Probe *>(context);
            // A packetKind other than READER_CLOSED shows that the fallback record is open while
            // this row is delivered. No other load is running, so it must be this one that holds
            // it.
            if (fltFallbackReader()->packetKind != READER_CLOSED) ++p->fallbackRows;
            return 1;
        };
        BitmapDesc bitmap = targetBitmap(f.width, 24);
        Collector unused;
        LoadRequest request = loadRequest(f.name.c_str(), &bitmap, &unused);
        request.rowCallback = callback;
        request.callbackContext = reinterpret_cast<TgaHostWord>(&probe);
        EXPECT_EQ(fltLoad(&request), RESULT_OK);
        // Equality with the height means that the fallback was in use at each of the 40 rows, not
        // just at the first ones.
        EXPECT_EQ(probe.fallbackRows, f.height);
        threadEnds();
    });
    worker.join();
}

TEST_F(ThreadStateTest, UnloadFreesEveryRecordLeft) {
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    RleFile f = makeRleFile("mem:f.tga", 6);
    std::mutex lock;
    std::condition_variable changed;
    int loaded = 0;
    bool unloaded = false;
    std::vector<std::thread> running;
    for (int i = 0; i < 3; ++i)
        running.emplace_back([&] {
            // The threads load and then stay alive without a detach, so their records are still in
            // place when the main thread unloads the module.
            EXPECT_TRUE(loadAndCompare(f));
            std::unique_lock<std::mutex> hold(lock);
            ++loaded;
            changed.notify_all();
            // The wait gives up the lock while it sleeps, so the other workers can count
            // themselves in and the main thread can get past its own wait.
            changed.wait(hold, [&] { return unloaded; });
            hold.unlock();
            threadEnds();  // after the unload: nothing left to do
        });
    {
        std::unique_lock<std::mutex> hold(lock);
        // The condition is tested under the lock before sleeping, so it does not matter if all
        // three workers finish before the main thread gets here.
        changed.wait(hold, [&] { return loaded == 3; });
    }
    // Three workers' records and the loading thread's. The unload below has to free them all from
    // one thread, although that thread's slot shows only its own.
    EXPECT_EQ(testkernel::liveBlocks(), 4);
    int32_t slot = fltReaderSlot();
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    EXPECT_EQ(testkernel::liveBlocks(), 0) << "records of running threads and of the unloading thread freed";
    EXPECT_EQ(fltReaderSlot(), -1);
    EXPECT_FALSE(fakeplatform::slotReserved(uint32_t(slot)));
    {
        // Set under the lock so that a worker cannot test the flag, find it false and fall asleep
        // just after the notification has gone out.
        std::lock_guard<std::mutex> hold(lock);
        unloaded = true;
    }
    changed.notify_all();
    for (auto &t : running) t.join();
    // Counted after the joins, so the workers' late detaches are already in the number and only
    // the second unload is measured.
    int frees = testkernel::count(Op::Free);
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    EXPECT_EQ(testkernel::count(Op::Free), frees) << "a release after the unload does nothing";
}

TEST_F(ThreadStateTest, ConcurrentThreadsLoadRunLengthFiles) {
    ASSERT_EQ(DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr), 1);
    const int kThreads = 32, kLoads = 4;
    std::vector<RleFile> files;
    // Widths 37 to 44 and a seed for each file, so rows mixed up between threads would differ in
    // length or content. The files are all made before the threads start and are only read
    // afterwards.
    for (int i = 0; i < 8; ++i) files.push_back(makeRleFile("mem:t" + std::to_string(i) + ".tga", 100 + i, 37 + i, 25));
    std::atomic<int> matched{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int l = 0; l < kLoads; ++l)
                if (loadAndCompare(files[(t + l) % files.size()])) ++matched;
            threadEnds();
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(matched.load(), kThreads * kLoads);
    // 33 calls for 128 loads: the attach's and one for each of the 32 threads. A thread that had
    // fallen back would have tried again at its next load and raised the count.
    EXPECT_EQ(testkernel::count(Op::AllocFlags), 1 + kThreads) << "one record per thread";
    EXPECT_EQ(testkernel::liveBlocks(), 1) << "every ended thread's record freed";
}

}  // namespace
