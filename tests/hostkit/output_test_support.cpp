// SPDX-License-Identifier: MIT
#include "output_test_support.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "kit_internal.h"

namespace kittest {
namespace {

// Makes one chosen system call of the kit's output code fail on demand, and gives the tests small
// helpers for files and folders. FailingCalls fills the shared state below and installs a table of
// wrappers; each wrapper except the one for unlink asks failsNow whether to fail, and otherwise
// forwards to the real call. As that state is global and unlocked, use one FailingCalls at a time.
SystemCall failingCall = SystemCall::Open;
int failingNumber = 0;
int seen = 0;
bool injected = false;
int failingError = EIO;

// True when this call of the kind is the one to fail.
bool failsNow(SystemCall call) {
    if (call != failingCall) return false;
    if (++seen != failingNumber) return false;
    injected = true;
    errno = failingError;
    return true;
}

int failingOpen(const char *path, int flags, int mode) {
    return failsNow(SystemCall::Open) ? -1 : tgakit::systemOutputCalls().open(path, flags, mode);
}
int64_t failingWriteAt(int descriptor, const void *bytes, size_t count, int64_t offset) {
    return failsNow(SystemCall::WriteAt) ? -1 : tgakit::systemOutputCalls().writeAt(descriptor, bytes, count, offset);
}
int failingSync(int descriptor) {
    return failsNow(SystemCall::Sync) ? -1 : tgakit::systemOutputCalls().sync(descriptor);
}
int failingChangeMode(int descriptor, int mode) {
    return failsNow(SystemCall::ChangeMode) ? -1 : tgakit::systemOutputCalls().changeMode(descriptor, mode);
}
int failingRename(const char *from, const char *to) {
    return failsNow(SystemCall::Rename) ? -1 : tgakit::systemOutputCalls().rename(from, to);
}
int failingLink(const char *from, const char *to) {
    return failsNow(SystemCall::Link) ? -1 : tgakit::systemOutputCalls().link(from, to);
}
int failingClose(int descriptor) {
    // The real close comes first, so an injected failure leaks no descriptor and the errno set by
    // failsNow is not overwritten.
    int closed = tgakit::systemOutputCalls().close(descriptor);
    return failsNow(SystemCall::Close) ? -1 : closed;
}
// Never fails by injection, so removal of a temporary still works while another call is failing.
int passingUnlink(const char *path) { return tgakit::systemOutputCalls().unlink(path); }

// Filled by position: the order must match the members of OutputCalls.
const tgakit::OutputCalls kFailing = {failingOpen,   failingWriteAt, failingSync,   failingChangeMode,
                                      failingRename, failingLink,    passingUnlink, failingClose};

}  // namespace

// A file that can't be opened reads as an empty string, just like an empty file.
std::string readText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> readBytes(const fs::path &path) {
    std::string text = readText(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

void writeText(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::vector<std::string> namesIn(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order; sorting lets tests compare with exact lists.
    std::sort(names.begin(), names.end());
    return names;
}

unsigned modeOf(const std::string &path) {
    struct stat status;
    // The mask drops the file type bits, so 0100640 gives 0640. A failed stat gives 0.
    return stat(path.c_str(), &status) == 0 ? unsigned(status.st_mode & 07777) : 0u;
}

// Must be called while a test runs, as the folder is named after the current test.
fs::path freshWorkFolder(const std::string &suite) {
    fs::path work =
        fs::path(KIT_TEST_WORK_DIR) / (suite + "." + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(work);
    fs::create_directories(work);
    return work;
}

const char *callName(SystemCall call) {
    switch (call) {
    case SystemCall::Open: return "open";
    case SystemCall::WriteAt: return "write";
    case SystemCall::Sync: return "fsync";
    case SystemCall::ChangeMode: return "fchmod";
    case SystemCall::Rename: return "rename";
    case SystemCall::Link: return "link";
    default: return "close";
    }
}

FailingCalls::FailingCalls(SystemCall call, int number, int error) {
    failingError = error;
    failingCall = call;
    failingNumber = number;
    // The count restarts before the table is installed, so each instance numbers its calls from 1.
    seen = 0;
    injected = false;
    tgakit::setOutputCalls(&kFailing);
}

FailingCalls::~FailingCalls() { restore(); }

bool FailingCalls::failed() const { return injected; }

// Keeps the injected flag, so failed() still answers afterwards; the destructor may repeat this
// call.
void FailingCalls::restore() { tgakit::setOutputCalls(nullptr); }

}  // namespace kittest
