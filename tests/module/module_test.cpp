// SPDX-License-Identifier: MIT
// The shipped library as a host loads it (through the host kit's loader):
// dlopen delivers the notifications by itself, thread records come and go
// with threads, dlclose frees the rest. dlsym and RTLD_NOLOAD look at the
// export table and the residency behind the kit's back.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tga_files.h"
#include "tgafilter.h"
#include "tgahostkit.h"
#include "tgakernel.h"

using namespace tgatest;

namespace {

class ShippedModule : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tgafilter-module-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        // A run-length file whose rows are known.
        HeaderFields h;
        h.imageType = 10;
        h.pixelDepth = 32;
        h.width = 61;
        h.height = 40;
        stored = noise(size_t(h.width) * h.height * 4, 3);
        for (size_t i = 0; i < stored.size() / 2; ++i) stored[i] = stored[i % 8];
        path = folder + "/rle.tga";
        Bytes file = tgaFile(h, {}, {}, rleEncode(stored, 4));
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(file.data()), file.size());
        baseline = kernelLiveBlocks();
    }
    void TearDown() override {
        tgaKitCloseModule(&module);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    TgaLoadFunction open() {
        char error[512] = "";
        EXPECT_EQ(tgaKitOpenModule(TGAFILTER_MODULE_PATH, &module, error, sizeof error), TGAKIT_OK) << error;
        return module.load;
    }

    bool loadMatches(TgaLoadFunction load) {
        BitmapDesc bitmap = targetBitmap(61, 32);
        Collector collector;
        collector.rowBytes = 61 * 4;
        LoadRequest request = loadRequest(path.c_str(), &bitmap, &collector);
        if (load(&request) != RESULT_OK || collector.rows.size() != 40) return false;
        for (size_t r = 0; r < 40; ++r)
            if (collector.rows[r].bytes != Bytes(stored.begin() + r * 244, stored.begin() + (r + 1) * 244))
                return false;
        return true;
    }

    TgaModule module = {};
    std::string folder, path;
    Bytes stored;
    int32_t baseline = 0;
};

TEST_F(ShippedModule, ExportsByNameOnly) {
    ASSERT_NE(open(), nullptr);
    for (const char *name : {"fltInfo", "fltLoad", "fltSave", "DllMain"})
        EXPECT_NE(dlsym(module.handle, name), nullptr) << name;
    for (const char *name : {"fltCheckHeader", "fltBuildPalette", "fltGetThreadState", "TlsAlloc", "lstrcpyA",
                             "readerSlot", "fallbackReader"})
        EXPECT_EQ(dlsym(module.handle, name), nullptr) << name << " is exported";
}

TEST_F(ShippedModule, AttachAtLoadAndEveryRecordFreedByTheEnd) {
    TgaLoadFunction load = open();
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(kernelLiveBlocks(), baseline + 1) << "process attach made the loading thread's record";
    EXPECT_TRUE(loadMatches(load));
    EXPECT_EQ(kernelLiveBlocks(), baseline + 1) << "the load reused that record";

    // Threads get records at their first run-length load; their end frees them.
    std::atomic<int> matched{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i)
                if (loadMatches(load)) ++matched;
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(matched.load(), 48);
    EXPECT_EQ(kernelLiveBlocks(), baseline + 1) << "ended threads left records behind";

    // A thread still running at dlclose: the module stays resident (it is
    // linked -z nodelete), so the thread keeps its record until it ends, and
    // its end runs the module's thread detach, which frees it.
    std::atomic<bool> loaded{false}, release{false};
    std::thread lingering([&] {
        loaded = loadMatches(load);
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!loaded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(kernelLiveBlocks(), baseline + 2);
    tgaKitCloseModule(&module);
    void *resident = dlopen(TGAFILTER_MODULE_PATH, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(resident, nullptr) << "dlclose unloaded the module";
    if (resident) dlclose(resident);
    EXPECT_EQ(kernelLiveBlocks(), baseline + 2) << "records of live threads stay with their threads";
    release = true;
    lingering.join();
    EXPECT_EQ(kernelLiveBlocks(), baseline + 1) << "the lingering thread's end freed its record";

    // Opening again finds the same module, still attached: no new record.
    TgaLoadFunction again = open();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again, load);
    EXPECT_TRUE(loadMatches(again));
    EXPECT_EQ(kernelLiveBlocks(), baseline + 1);
    tgaKitCloseModule(&module);
}

}  // namespace
