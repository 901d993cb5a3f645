// SPDX-License-Identifier: MIT
// The shipped kernel library's files with and without write and read gathering, seen
// from outside: the file's size after each kernelWrite (what has reached the
// system), the bytes on disk, seeks and reads among gathered writes, and a
// file-size limit (RLIMIT_FSIZE) that refuses a gathered write in the middle
// of a file or at its close, alone and under the shipped kit's save with the
// shipped module.
#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tgahostkit.h"
#include "tgakernel.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const int32_t kCreate = OPEN_WRITE_ONLY | OPEN_CREATE | OPEN_TRUNCATE | OPEN_BINARY;
const int32_t kCreateReadable = OPEN_READ_WRITE | OPEN_CREATE | OPEN_TRUNCATE | OPEN_BINARY;
const uint32_t kRowBytes = 12000;  // a 4000-pixel row at 24 bits

Bytes readBytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> namesIn(const fs::path &folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

int64_t sizeOf(const fs::path &path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? int64_t(status.st_size) : -1;
}

Bytes numbered(uint32_t count, uint32_t from) {
    Bytes bytes(count);
    for (uint32_t i = 0; i < count; ++i) bytes[i] = uint8_t((from + i) * 13 + (from + i) / 241);
    return bytes;
}

// While it lives, files of this process grow to `limit` bytes at most; a
// write past it fails with EFBIG (SIGXFSZ ignored) instead of ending the test.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &old_);
        previous_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit lowered = old_;
        lowered.rlim_cur = limit;
        set_ = setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, previous_);
    }
    bool set() const { return set_; }

private:
    struct rlimit old_;
    void (*previous_)(int);
    bool set_ = false;
};

class KernelFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        work = fs::path(KERNEL_TEST_WORK_DIR) / info->name();
        fs::remove_all(work);
        fs::create_directories(work);
        kernelTakeGatherFailure();
    }
    void TearDown() override {
        kernelGatherWrites(0);
        kernelGatherReads(0);
        kernelTakeGatherFailure();
    }
    fs::path work;
};

// Writes `rows` rows after an 18-byte header, noting the file's size after
// each write that changed it; returns how many times it changed before the
// close (each change a write that reached the system).
int writeRows(const fs::path &path, int rows, Bytes &written) {
    int32_t file = kernelOpen(path.c_str(), kCreate, PERMIT_WRITE);
    EXPECT_GE(file, 0);
    written = numbered(18, 0);
    EXPECT_EQ(kernelWrite(file, written.data(), 18), 18);
    int64_t seen = sizeOf(path);
    int changes = seen > 0 ? 1 : 0;
    for (int row = 0; row < rows; ++row) {
        Bytes bytes = numbered(kRowBytes, uint32_t(written.size()));
        EXPECT_EQ(kernelWrite(file, bytes.data(), kRowBytes), int32_t(kRowBytes));
        written.insert(written.end(), bytes.begin(), bytes.end());
        int64_t now = sizeOf(path);
        if (now != seen) ++changes, seen = now;
    }
    EXPECT_EQ(kernelClose(file), 0);
    return changes;
}

TEST_F(KernelFilesTest, GatheringIsOffUntilAskedAndTheBytesAreTheSame) {
    const int kRows = 300;  // 3.6 MB
    Bytes plainBytes, gatheredBytes;
    // Every write reaches the system at once: the size grows at each.
    EXPECT_EQ(writeRows(work / "plain.tga", kRows, plainBytes), kRows + 1);
    EXPECT_EQ(kernelGatherWrites(1), 0);
    // 18 + 87 rows fill the first MiB; then 87 rows a buffer (the last
    // buffer goes at the close, unseen here).
    EXPECT_EQ(writeRows(work / "gathered.tga", kRows, gatheredBytes), 3);
    EXPECT_EQ(kernelGatherWrites(0), 1);
    EXPECT_EQ(readBytes(work / "plain.tga"), plainBytes);
    EXPECT_EQ(readBytes(work / "gathered.tga"), gatheredBytes);
    EXPECT_EQ(plainBytes, gatheredBytes);
    EXPECT_EQ(kernelTakeGatherFailure(), 0);
}

TEST_F(KernelFilesTest, SeeksAndReadsAmongGatheredWritesLandRight) {
    // One script on a file opened for reading and writing; each step's
    // result and the final bytes are those of the same script ungathered.
    enum class Step { Write, Seek, Read };
    struct Action {
        Step step;
        int64_t value;  // bytes to write or read, or the seek's offset
        int32_t origin;
        int64_t expected;  // the call's result
    };
    const Action script[] = {
        {Step::Write, 5000, 0, 5000},
        {Step::Seek, 0, SEEK_FROM_CURRENT, 5000},  // the position after gathered bytes
        {Step::Seek, 2, SEEK_FROM_START, 2},
        {Step::Write, 16, 0, 16},  // over gathered bytes
        {Step::Seek, 0, SEEK_FROM_END, 5000},
        {Step::Write, 2000000, 0, 2000000},  // past the buffer: straight through
        {Step::Write, 7, 0, 7},
        {Step::Seek, -7, SEEK_FROM_END, 2005000},  // the 7 gathered bytes are in the file
        {Step::Read, 7, 0, 7},
        {Step::Write, 3, 0, 3},
        {Step::Seek, 1, SEEK_FROM_START, 1},
        {Step::Read, 20, 0, 20},  // reads what a gathered write put there
        {Step::Write, 10, 0, 10},
        {Step::Read, 20, 0, 20},  // right after a gathered write: it lands before the read's bytes
        {Step::Write, 4, 0, 4},
    };
    Bytes results[2];
    std::vector<int64_t> answers[2];
    for (int gathered = 0; gathered < 2; ++gathered) {
        SCOPED_TRACE(gathered ? "gathered" : "plain");
        kernelGatherWrites(gathered);
        fs::path path = work / (gathered ? "gathered" : "plain");
        int32_t file = kernelOpen(path.c_str(), kCreateReadable, PERMIT_READ | PERMIT_WRITE);
        ASSERT_GE(file, 0);
        uint32_t written = 0;
        for (const Action &action : script) {
            int64_t result = -2;
            if (action.step == Step::Write) {
                Bytes bytes = numbered(uint32_t(action.value), 1000 + written);
                written += uint32_t(action.value);
                result = kernelWrite(file, bytes.data(), uint32_t(action.value));
            } else if (action.step == Step::Seek) {
                result = kernelSeek(file, action.value, action.origin);
            } else {
                Bytes bytes(size_t(action.value));
                result = kernelRead(file, bytes.data(), uint32_t(action.value));
                results[gathered].insert(results[gathered].end(), bytes.begin(), bytes.end());
            }
            EXPECT_EQ(result, action.expected);
            answers[gathered].push_back(result);
        }
        EXPECT_EQ(kernelClose(file), 0);
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(readBytes(work / "plain"), readBytes(work / "gathered"));
}

TEST_F(KernelFilesTest, AWriteTheSystemRefusesFailsTheHandleAndItsClose) {
    struct Case {
        const char *what;
        rlim_t limit;
        int rows;
        int failingRow;  // the first write to return -1 (-1: none, the close fails)
    };
    // 18 + 87 rows of 12000 bytes are the first buffer, written at row 88.
    const Case cases[] = {
        {"the first buffer", 500000, 200, 87},
        {"the second buffer", 1500000, 200, 174},
        {"the last buffer, at the close", 18 + 150 * 12000 - 1, 150, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::path path = work / "limited";
        kernelGatherWrites(1);
        FileSizeLimit limit(c.limit);
        if (!limit.set()) GTEST_SKIP() << "the file size limit cannot be lowered here";
        int32_t file = kernelOpen(path.c_str(), kCreate, PERMIT_WRITE);
        ASSERT_GE(file, 0);
        Bytes header = numbered(18, 0), row = numbered(kRowBytes, 18);
        ASSERT_EQ(kernelWrite(file, header.data(), 18), 18);
        int firstFailure = -1;
        for (int at = 0; at < c.rows; ++at) {
            int32_t put = kernelWrite(file, row.data(), kRowBytes);
            if (firstFailure < 0 && put != int32_t(kRowBytes)) firstFailure = at;
            if (firstFailure >= 0) {
                EXPECT_EQ(put, -1) << "row " << at;
            }
        }
        EXPECT_EQ(firstFailure, c.failingRow);
        if (firstFailure >= 0) {
            EXPECT_EQ(kernelSeek(file, 0, SEEK_FROM_START), -1);
        }
        EXPECT_EQ(kernelClose(file), -1);
        EXPECT_EQ(kernelTakeGatherFailure(), EFBIG);
        EXPECT_EQ(kernelTakeGatherFailure(), 0);
    }
}

TEST_F(KernelFilesTest, AFullDeviceFailsTheFirstWriteOrTheGatheredClose) {
    // /dev/full refuses every write with ENOSPC, as a full disk does.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    Bytes row = numbered(kRowBytes, 0);
    for (int32_t gathered : {0, 1}) {
        SCOPED_TRACE(gathered ? "gathered" : "plain");
        kernelGatherWrites(gathered);
        int32_t file = kernelOpen("/dev/full", OPEN_WRITE_ONLY | OPEN_BINARY, 0);
        ASSERT_GE(file, 0);
        // Gathered, the rows fit the buffer and nothing reaches the device
        // before the close; plain, the first row fails.
        EXPECT_EQ(kernelWrite(file, row.data(), kRowBytes), gathered ? int32_t(kRowBytes) : 0);
        EXPECT_EQ(kernelWrite(file, row.data(), kRowBytes), gathered ? int32_t(kRowBytes) : 0);
        EXPECT_EQ(kernelClose(file), gathered ? -1 : 0);
        EXPECT_EQ(kernelTakeGatherFailure(), gathered ? ENOSPC : 0);
    }
}

// The system reads this process has made (syscr of /proc/self/io); -1 when
// the system does not say.
int64_t systemReads() {
    std::ifstream io("/proc/self/io");
    std::string key;
    int64_t value = 0;
    while (io >> key >> value)
        if (key == "syscr:") return value;
    return -1;
}

// The system reads between two calls of systemReads that did nothing else:
// what one look at the count costs.
int64_t readsOfALook() {
    int64_t first = systemReads();
    return systemReads() - first;
}

// A script of reads and seeks on the shipped kernel, gathered and plain: the
// same answers and bytes, and (where the system counts them) the gathered
// reads of 8 KiB reach the system once a mebibyte.
TEST_F(KernelFilesTest, GatheredReadsAndSeeksOnARealFileAnswerAsPlainOnes) {
    const uint32_t kFileBytes = 3u * 1024 * 1024 + 4321;
    Bytes file = numbered(kFileBytes, 3);
    fs::path path = work / "read.bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
    struct Step {
        bool seek;
        int64_t count;  // a read's size, a seek's offset
        int32_t origin;
    };
    std::vector<Step> script = {{false, 18, 0}, {false, 1024, 0}, {true, 0, SEEK_FROM_CURRENT}};
    for (int i = 0; i < 200; ++i) script.push_back({false, 8192, 0});
    script.push_back({true, -5000, SEEK_FROM_CURRENT});  // inside the buffer
    script.push_back({false, 100, 0});
    script.push_back({true, 100, SEEK_FROM_START});  // behind it
    script.push_back({false, 4u << 20, 0});          // larger than the buffer, to the end and short
    script.push_back({false, 8192, 0});
    script.push_back({true, -10, SEEK_FROM_END});
    script.push_back({false, 8192, 0});
    script.push_back({false, 8192, 0});
    std::vector<int64_t> answers[2];
    Bytes bytes[2];
    int64_t reads[2] = {0, 0};
    for (int32_t gathered : {0, 1}) {
        SCOPED_TRACE(gathered ? "gathered" : "plain");
        EXPECT_EQ(kernelGatherReads(gathered), 0);
        int32_t handle = kernelOpen(path.c_str(), OPEN_READ_ONLY | OPEN_BINARY, PERMIT_READ);
        ASSERT_GE(handle, 0);
        int64_t readsBefore = systemReads();
        for (const Step &step : script) {
            if (step.seek) {
                answers[gathered].push_back(kernelSeek(handle, step.count, step.origin));
                continue;
            }
            Bytes into(size_t(step.count));
            int32_t got = kernelRead(handle, into.data(), uint32_t(step.count));
            answers[gathered].push_back(got);
            bytes[gathered].insert(bytes[gathered].end(), into.begin(), into.begin() + std::max(got, 0));
        }
        reads[gathered] = systemReads() - readsBefore;
        EXPECT_EQ(kernelClose(handle), 0);
        EXPECT_EQ(kernelGatherReads(0), gathered);
    }
    EXPECT_EQ(answers[1], answers[0]);
    EXPECT_EQ(bytes[1], bytes[0]);
    EXPECT_EQ(answers[0][203], 1024 + 200 * 8192 - 5000 + 18);  // the seek inside the buffer
    EXPECT_EQ(answers[0][206], int64_t(kFileBytes) - 100);      // the large read came short at the end
    if (systemReads() < 0) GTEST_SKIP() << "the system does not count this process's reads";
    // Every read one of the system's, and one more for each that came short
    // at the end (the system asked on, as for a pipe): the large read and
    // the first after the last seek.
    int64_t look = readsOfALook();
    EXPECT_EQ(reads[0] - look, int64_t(script.size()) - 4 + 2);
    EXPECT_LE(reads[1] - look, 8);
}

// Only a regular file opened read-only gathers: a device and a file opened
// for reading and writing read as they come.
TEST_F(KernelFilesTest, DevicesAndWritableFilesReadUngathered) {
    if (systemReads() < 0) GTEST_SKIP() << "the system does not count this process's reads";
    fs::path path = work / "both.bin";
    std::ofstream(path, std::ios::binary) << std::string(100000, 'x');
    struct Case {
        const char *what;
        std::string name;
        int32_t flags;
    };
    const Case cases[] = {
        {"a device", "/dev/zero", OPEN_READ_ONLY | OPEN_BINARY},
        {"a file opened to read and write", path.string(), OPEN_READ_WRITE | OPEN_BINARY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kernelGatherReads(1);
        int32_t handle = kernelOpen(c.name.c_str(), c.flags, PERMIT_READ);
        kernelGatherReads(0);
        if (handle < 0) GTEST_SKIP() << c.name << " cannot be opened here";
        int64_t before = systemReads();
        char bytes[100];
        for (int i = 0; i < 10; ++i) EXPECT_EQ(kernelRead(handle, bytes, sizeof bytes), int32_t(sizeof bytes));
        EXPECT_EQ(systemReads() - before - readsOfALook(), 10);
        EXPECT_EQ(kernelClose(handle), 0);
    }
}

// The shipped kit's save with the shipped module, into a folder where
// target.tga holds "what was there".
class KitSaveOnTheKernelTest : public KernelFilesTest {
protected:
    void SetUp() override {
        KernelFilesTest::SetUp();
        char error[512] = "";
        ASSERT_EQ(tgaKitOpenModule(TGAFILTER_MODULE_PATH, &module, error, sizeof error), TGAKIT_OK) << error;
        target = (work / "target.tga").string();
        std::ofstream(target) << "what was there";
    }
    void TearDown() override {
        tgaKitCloseModule(&module);
        KernelFilesTest::TearDown();
    }
    int32_t save(const Bytes &rgb, int32_t width, int32_t height, TgaKitSaveResult &result) {
        TgaKitPicture picture = {};
        picture.width = width, picture.height = height;
        picture.format = TGAKIT_FORMAT_RGB;
        picture.pixels = rgb.data();
        TgaKitSaveOptions options = {};
        options.bitsPerPixel = 24;
        TgaKitOutput output;
        int32_t code = tgaKitOutputBegin(target.c_str(), 0, &output);
        if (code != TGAKIT_OK) return code;
        code = tgaKitSave(&module, &picture, &options, &output, &result);
        if (code != TGAKIT_OK) {
            tgaKitOutputAbandon(&output);
            return code;
        }
        return tgaKitOutputCommit(&output);
    }
    TgaModule module = {};
    std::string target;
};

// The file a 24-bit save of rgb makes, built here: the header, then the rows
// bottom first in blue, green, red.
Bytes expectedFile(const Bytes &rgb, int32_t width, int32_t height) {
    Bytes file(18, 0);
    file[2] = 2;
    file[12] = uint8_t(width), file[13] = uint8_t(width >> 8);
    file[14] = uint8_t(height), file[15] = uint8_t(height >> 8);
    file[16] = 24;
    for (int32_t row = height - 1; row >= 0; --row)
        for (int32_t x = 0; x < width; ++x) {
            const uint8_t *pixel = &rgb[(size_t(row) * size_t(width) + size_t(x)) * 3];
            file.push_back(pixel[2]), file.push_back(pixel[1]), file.push_back(pixel[0]);
        }
    return file;
}

TEST_F(KitSaveOnTheKernelTest, TheSaveGathersAndLeavesTheHostsSettingAsItWas) {
    const int32_t width = 1000, height = 700;  // 2.1 MB: three buffers
    Bytes rgb = numbered(uint32_t(width * height * 3), 5);
    for (int32_t setting : {0, 1}) {
        SCOPED_TRACE(setting);
        kernelGatherWrites(setting);
        TgaKitSaveResult result;
        ASSERT_EQ(save(rgb, width, height, result), TGAKIT_OK) << result.message;
        EXPECT_EQ(kernelGatherWrites(0), setting);
        EXPECT_EQ(readBytes(target), expectedFile(rgb, width, height));
        EXPECT_EQ(namesIn(work), std::vector<std::string>{"target.tga"});
    }
}

TEST_F(KitSaveOnTheKernelTest, ARefusedGatheredWriteFailsTheSaveAndLeavesTheTarget) {
    const int32_t width = 1000, height = 700;
    const rlim_t fileBytes = 18 + rlim_t(width) * height * 3;
    Bytes rgb = numbered(uint32_t(width * height * 3), 5);
    struct Case {
        const char *what;
        rlim_t limit;
    };
    const Case cases[] = {
        {"in the middle of the file", 1500000},  // the module sees its write fail
        {"at the close", fileBytes - 1},         // the module sees nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TgaKitSaveResult result;
        int32_t code;
        {
            FileSizeLimit limit(c.limit);
            if (!limit.set()) GTEST_SKIP() << "the file size limit cannot be lowered here";
            code = save(rgb, width, height, result);
        }
        EXPECT_EQ(code, RESULT_WRITE_FAILED);
        EXPECT_EQ(std::string(result.message),
                  std::string(tgaKitResultText(RESULT_WRITE_FAILED)) + ": " + strerror(EFBIG));
        EXPECT_EQ(kernelGatherWrites(0), 0);
        EXPECT_EQ(kernelTakeGatherFailure(), 0);  // the kit took it
        std::ifstream in(target);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "what was there");
        EXPECT_EQ(namesIn(work), std::vector<std::string>{"target.tga"});
    }
}

// A bottom-up 24-bit run-length file of rgb (rows top first): a run packet
// where two pixels repeat, raw packets elsewhere.
Bytes runLengthFile(const Bytes &rgb, int32_t width, int32_t height) {
    Bytes file(18, 0);
    file[2] = 10;
    file[12] = uint8_t(width), file[13] = uint8_t(width >> 8);
    file[14] = uint8_t(height), file[15] = uint8_t(height >> 8);
    file[16] = 24;
    auto same = [&](const uint8_t *a, const uint8_t *b) { return memcmp(a, b, 3) == 0; };
    for (int32_t row = height - 1; row >= 0; --row) {
        const uint8_t *pixels = &rgb[size_t(row) * size_t(width) * 3];
        int32_t x = 0;
        while (x < width) {
            int32_t run = 1;
            while (x + run < width && run < 128 && same(pixels + 3 * x, pixels + 3 * (x + run))) ++run;
            int32_t raw = run > 1 ? 0 : 1;
            while (run == 1 && x + raw < width && raw < 128 &&
                   !(x + raw + 1 < width && same(pixels + 3 * (x + raw), pixels + 3 * (x + raw + 1))))
                ++raw;
            int32_t count = run > 1 ? run : raw;
            file.push_back(uint8_t(run > 1 ? 0x80 | (count - 1) : count - 1));
            for (int32_t i = 0; i < (run > 1 ? 1 : count); ++i) {
                const uint8_t *pixel = pixels + 3 * (x + i);
                file.push_back(pixel[2]), file.push_back(pixel[1]), file.push_back(pixel[0]);
            }
            x += count;
        }
    }
    return file;
}

// The shipped kit's loads, on the fixture of its saves (the module opened).
class KitLoadOnTheKernelTest : public KitSaveOnTheKernelTest {};

struct PictureTarget {
    Bytes pixels;
};

uint8_t *placeRows(void *context, const TgaKitLoadResult *result, size_t *stride) {
    PictureTarget *target = static_cast<PictureTarget *>(context);
    *stride = size_t(result->view.width) * 3;
    target->pixels.assign(*stride * size_t(result->view.height), 0);
    return target->pixels.data();
}

// The shipped kit's whole load of a run-length file with the shipped module
// and kernel: the pixels, the host's setting given back, and the module's
// reads of 8 KiB reaching the system about once a mebibyte.
TEST_F(KitLoadOnTheKernelTest, TheLoadGathersItsReadsAndLeavesTheHostsSettingAsItWas) {
    const int32_t width = 1000, height = 700;  // 2.1 MB of pixels, mostly raw packets
    Bytes rgb = numbered(uint32_t(width * height * 3), 11);
    for (int32_t row = 0; row < height; ++row)  // a run at the start of each row
        for (int32_t x = 1; x < 40; ++x) memcpy(&rgb[(size_t(row) * width + x) * 3], &rgb[size_t(row) * width * 3], 3);
    Bytes file = runLengthFile(rgb, width, height);
    fs::path path = work / "rle.tga";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(file.data()), std::streamsize(file.size()));
    for (int32_t setting : {0, 1}) {
        SCOPED_TRACE(setting);
        TgaHeaderView view;
        ASSERT_EQ(tgaKitReadHeaderOfFile(path.c_str(), &view), TGAKIT_OK);
        kernelGatherReads(setting);
        TgaKitLoadOptions options = {};
        options.format = TGAKIT_FORMAT_RGB;
        PictureTarget target;
        TgaKitLoadResult result;
        int64_t before = systemReads();
        ASSERT_EQ(tgaKitLoadPicture(&module, path.c_str(), &view, &options, placeRows, &target, &result), TGAKIT_OK);
        int64_t reads = systemReads() - before - readsOfALook();
        EXPECT_EQ(kernelGatherReads(0), setting);
        EXPECT_EQ(result.rowsDelivered, height);
        EXPECT_TRUE(target.pixels == rgb);
        if (before < 0) GTEST_SKIP() << "the system does not count this process's reads";
        EXPECT_LE(reads, int64_t(file.size() >> 20) + 4) << "of " << file.size() / 8192 << " reads of 8 KiB";
    }
}

}  // namespace
