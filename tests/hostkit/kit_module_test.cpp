// SPDX-License-Identifier: MIT
// The shipped kit opening modules: the search order, the loader's reasons,
// libraries that are not modules, and error texts cut to the caller's size.
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "tgahostkit.h"

namespace {

// Sets or clears an environment variable for one test, restoring it after.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnvironment() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char *name_;
    bool had_ = false;
    std::string old_;
};

TEST(KitModuleTest, ExplicitPathOpensTheModuleAndItsThreeOperations) {
    ScopedEnvironment environment("TGAFILTER_MODULE", "/no/such/libtgafilter.so");
    TgaModule module = {};
    char error[256] = "untouched";
    ASSERT_EQ(tgaKitOpenModule(TGAFILTER_MODULE_PATH, &module, error, sizeof error), TGAKIT_OK) << error;
    EXPECT_NE(module.handle, nullptr);
    EXPECT_NE(module.info, nullptr);
    EXPECT_NE(module.load, nullptr);
    EXPECT_NE(module.save, nullptr);
    EXPECT_STREQ(module.path, TGAFILTER_MODULE_PATH);
    EXPECT_STREQ(error, "");
    tgaKitCloseModule(&module);
    EXPECT_EQ(module.handle, nullptr);
    EXPECT_EQ(module.load, nullptr);
    tgaKitCloseModule(&module);  // a closed record is left as is
}

TEST(KitModuleTest, EnvironmentComesBeforeTheSearch) {
    ScopedEnvironment environment("TGAFILTER_MODULE", "/no/such/libtgafilter.so");
    TgaModule module = {};
    char error[512];
    EXPECT_EQ(tgaKitOpenModule(nullptr, &module, error, sizeof error), RESULT_OPEN_FAILED);
    EXPECT_EQ(std::string(error).rfind("cannot open the TGA module /no/such/libtgafilter.so: ", 0), 0u) << error;
    EXPECT_EQ(module.handle, nullptr);
}

TEST(KitModuleTest, WithoutAPathTheModuleBesideTheKitIsFound) {
    // This test program's folder holds no module; the kit's own folder does.
    ScopedEnvironment environment("TGAFILTER_MODULE", nullptr);
    TgaModule module = {};
    char error[512];
    ASSERT_EQ(tgaKitOpenModule("", &module, error, sizeof error), TGAKIT_OK) << error;
    EXPECT_NE(std::string(module.path).find("libtgafilter.so"), std::string::npos) << module.path;
    tgaKitCloseModule(&module);
}

TEST(KitModuleTest, LibraryWithoutTheOperationsIsRefused) {
    TgaModule module = {};
    char error[512];
    EXPECT_EQ(tgaKitOpenModule(TGAKERNEL_PATH, &module, error, sizeof error), RESULT_OPEN_FAILED);
    EXPECT_EQ(std::string(error), std::string(TGAKERNEL_PATH) + " is not a TGA module: it does not export fltInfo");
    EXPECT_EQ(module.handle, nullptr);
}

TEST(KitModuleTest, ErrorTextIsCutToTheGivenSize) {
    TgaModule module = {};
    char error[16];
    memset(error, 'x', sizeof error);
    EXPECT_EQ(tgaKitOpenModule("/no/such/module.so", &module, error, 8), RESULT_OPEN_FAILED);
    EXPECT_STREQ(error, "cannot ");
    EXPECT_EQ(error[8], 'x');  // nothing past the size given
    EXPECT_EQ(tgaKitOpenModule("/no/such/module.so", &module, nullptr, 0), RESULT_OPEN_FAILED);
    EXPECT_EQ(tgaKitOpenModule("/no/such/module.so", nullptr, error, sizeof error), RESULT_OPEN_FAILED);
}

}  // namespace
