// SPDX-License-Identifier: MIT
// tgahost's alpha rule through convert, the extension area it writes, outputs
// that never destroy data (temporaries, full disks, in-place conversion,
// --no-clobber, name clashes), runs that never abort (memory limits, lying
// sizes, names that are not UTF-8) and standard input and output.
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_test_support.h"
#include "tga_files.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tgatest::Bytes;
using tgatest::HeaderFields;

using namespace hosttest;

void writeText(const fs::path &path, const std::string &text) { writeBytes(path, Bytes(text.begin(), text.end())); }

// A PAM file's bytes, as tgahost writes them.
Bytes pam(int width, int height, int depth, const Bytes &samples) {
    static const char *const kTypes[] = {"GRAYSCALE", "GRAYSCALE_ALPHA", "RGB", "RGB_ALPHA"};
    std::string head = "P7\nWIDTH " + std::to_string(width) + "\nHEIGHT " + std::to_string(height) + "\nDEPTH " +
                       std::to_string(depth) + "\nMAXVAL 255\nTUPLTYPE " + kTypes[depth - 1] + "\nENDHDR\n";
    Bytes bytes(head.begin(), head.end());
    bytes.insert(bytes.end(), samples.begin(), samples.end());
    return bytes;
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const fs::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class HostOutputTest : public ::testing::Test {
protected:
    void SetUp() override { work = makeWorkFolder(); }

    // Runs a shell command in the work folder, capturing both streams.
    Outcome run(const std::string &command) {
        std::string full = "cd '" + work.string() + "' && { " + command + " ; } >out.txt 2>err.txt";
        int raw = system(full.c_str());
        return Outcome{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, readText(work / "out.txt"), readText(work / "err.txt")};
    }
    std::string tgahost() const { return std::string("'") + TGAHOST_PATH + "'"; }
    Outcome host(const std::string &arguments) { return run(tgahost() + " " + arguments); }
    fs::path file(const std::string &name) const { return work / name; }

    // RGBA pixels as Pillow reads them (its 8-byte size prefix dropped).
    Bytes pillowPixels(const fs::path &picture) { return withoutSize(pillowDumpIn(PILLOW_TOOL, work, picture)); }
    // RGBA pixels as ImageMagick reads them, upright.
    Bytes magickPixels(const fs::path &picture) { return magickPixelsIn(work, picture); }
    void makePng(const std::string &kind, int width, int height, const fs::path &target) {
        makePngWith(PILLOW_TOOL, kind, width, height, target);
    }

    fs::path work;
};

// -- the alpha rule through convert ------------------------------------------

// Three 32-bit pixels, blue green red alpha as stored, top-down.
const Bytes kStored = {40, 80, 120, 128, 10, 20, 30, 0, 200, 50, 10, 100};
const Bytes kStraight = {120, 80, 40, 128, 30, 20, 10, 0, 10, 50, 200, 100};
const Bytes kOpaque = {120, 80, 40, 30, 20, 10, 10, 50, 200};
// Premultiplied made straight: c x 255 / a rounded, at most 255; (0, 0, 0, 0) where a is 0.
const Bytes kUnpremultiplied = {239, 159, 80, 128, 0, 0, 0, 0, 26, 128, 255, 100};

struct AlphaCase {
    const char *name;
    uint8_t attributeBits;
    int attributesType;  // -1: no extension area
    const char *rule;    // --alpha
    int depth;           // the PAM's channels
    const Bytes *samples;
};

TEST_F(HostOutputTest, AlphaRuleDecidesWhatConvertWrites) {
    const std::vector<AlphaCase> cases = {
        {"bits 8, no area, auto", 8, -1, "auto", 4, &kStraight},
        {"bits 0, no area, auto", 0, -1, "auto", 3, &kOpaque},
        {"bits 0, no area, keep", 0, -1, "keep", 4, &kStraight},
        {"bits 8, no area, opaque", 8, -1, "opaque", 3, &kOpaque},
        {"type 0 overrides bits 8", 8, 0, "auto", 3, &kOpaque},
        {"type 1: undefined", 8, 1, "auto", 3, &kOpaque},
        {"type 2: undefined", 8, 2, "auto", 3, &kOpaque},
        {"type 3 with bits 0", 0, 3, "auto", 4, &kStraight},
        {"type 4: premultiplied", 8, 4, "auto", 4, &kUnpremultiplied},
        {"type 4 kept is still premultiplied", 8, 4, "keep", 4, &kUnpremultiplied},
        {"type 0 kept", 8, 0, "keep", 4, &kStraight},
        {"type 3 made opaque", 8, 3, "opaque", 3, &kOpaque},
    };
    for (const AlphaCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = tgatest::tgaFile(header(2, 3, 1, 32, uint8_t(0x20 | c.attributeBits)), {}, {}, kStored);
        if (c.attributesType >= 0) {
            tgatest::ExtensionFields fields;
            fields.attributesType = uint8_t(c.attributesType);
            file = tgatest::withExtension(file, tgatest::extensionArea(fields));
        }
        writeBytes(this->file("in.tga"), file);
        Outcome result = host(std::string("convert --alpha ") + c.rule + " in.tga out.pam");
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(readBytes(this->file("out.pam")), pam(3, 1, c.depth, *c.samples));
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(host("convert --alpha sometimes in.tga out.pam").status, 2);
}

// An area whose offset, size field and the file's length do not agree is no
// area: a warning, and the attribute bits decide (here: straight alpha where a
// valid area of type 0 would have said none).
TEST_F(HostOutputTest, ExtensionAreasThatDoNotAddUpAreIgnoredWithAWarning) {
    Bytes image = tgatest::tgaFile(header(2, 3, 1, 32, 0x28), {}, {}, kStored);
    tgatest::ExtensionFields fields;
    fields.attributesType = 0;
    Bytes area = tgatest::extensionArea(fields);
    Bytes truncated = tgatest::withExtension(image, area);
    truncated.erase(truncated.end() - 26 - 200, truncated.end() - 26);
    tgatest::ExtensionFields wrongSize = fields;
    wrongSize.size = 496;
    struct Case {
        const char *name;
        Bytes file;
        bool present;
        const char *warning;  // null: none
    };
    const std::vector<Case> cases = {
        {"valid", tgatest::withExtension(image, area), true, nullptr},
        {"none", image, false, nullptr},
        {"truncated", truncated, false, "the extension area runs past the file's end"},
        {"size field 496", tgatest::withExtension(image, tgatest::extensionArea(wrongSize)), false,
         "the extension area's size field is not 495"},
        {"offset into the pixels", tgatest::withExtension(image, area, 20), false,
         "the footer's extension area offset lies outside the file's free space"},
        {"offset past the end", tgatest::withExtension(image, area, 1 << 20), false,
         "the footer's extension area offset lies outside the file's free space"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        writeBytes(file("in.tga"), c.file);
        Outcome info = host("info --json in.tga");
        ASSERT_EQ(info.status, 0) << info.err;
        json line = jsonLines(info.out).at(0);
        EXPECT_EQ(line["extension"].is_object(), c.present);
        EXPECT_EQ(line["warnings"], c.warning != nullptr ? json({c.warning}) : json::array());
        EXPECT_EQ(line["alpha"], c.present ? "none" : "straight");
        ASSERT_EQ(host("convert in.tga out.pam").status, 0);
        EXPECT_EQ(readBytes(file("out.pam")), c.present ? pam(3, 1, 3, kOpaque) : pam(3, 1, 4, kStraight));
    }
}

TEST_F(HostOutputTest, AllZeroAlphaIsWrittenOpaqueWithOneNoteNamingKeep) {
    const Bytes stored = {1, 2, 3, 0, 4, 5, 6, 0};
    writeBytes(file("zero.tga"), tgatest::tgaFile(header(2, 2, 1, 32, 0x28), {}, {}, stored));
    Outcome automatic = host("convert zero.tga zero.pam");
    ASSERT_EQ(automatic.status, 0) << automatic.err;
    EXPECT_EQ(readBytes(file("zero.pam")), pam(2, 1, 3, {3, 2, 1, 6, 5, 4}));
    EXPECT_EQ(automatic.err,
              "tgahost: zero.tga: note: every alpha value is 0; written opaque (--alpha keep keeps it)\n");

    Outcome kept = host("convert --alpha keep zero.tga kept.pam");
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(readBytes(file("kept.pam")), pam(2, 1, 4, {3, 2, 1, 0, 6, 5, 4, 0}));
    EXPECT_EQ(kept.err, "");
}

// -- the extension area tgahost writes ---------------------------------------

TEST_F(HostOutputTest, SavedTgaCarriesTgahostsExtensionAreaAndReadsBackAlike) {
    if (!havePillow()) GTEST_SKIP() << "Pillow is not installed for /usr/bin/python3";
    makePng("rgba", 7, 5, file("rgba.png"));
    makePng("rgb", 7, 5, file("rgb.png"));
    Bytes source = pillowPixels(file("rgba.png"));
    struct SaveCase {
        const char *input;
        const char *options;
        int attributesType;
        const char *alpha;
    };
    for (const SaveCase &c : {SaveCase{"rgba.png", "", 3, "straight"}, SaveCase{"rgba.png", "--bpp 16", 3, "straight"},
                              SaveCase{"rgba.png", "--bpp 24", 0, "none"}, SaveCase{"rgb.png", "", 0, "none"}}) {
        SCOPED_TRACE(std::string(c.input) + " " + c.options);
        ASSERT_EQ(host(std::string("convert ") + c.options + " " + c.input + " out.tga").status, 0);
        Bytes written = readBytes(file("out.tga"));
        ASSERT_GT(written.size(), 18u + 495u + 26u);
        // The footer points at a 495-byte area just before it.
        const uint8_t *footer = written.data() + written.size() - 26;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(footer + 8), 18), std::string("TRUEVISION-XFILE.\0", 18));
        uint32_t offset = footer[0] | footer[1] << 8 | footer[2] << 16 | uint32_t(footer[3]) << 24;
        EXPECT_EQ(offset, written.size() - 26 - 495);

        Outcome info = host("info --json out.tga");
        ASSERT_EQ(info.status, 0) << info.err;
        json line = jsonLines(info.out).at(0);
        EXPECT_EQ(line["extension"]["softwareId"], "tgahost");
        EXPECT_EQ(line["extension"]["attributesType"], c.attributesType);
        EXPECT_TRUE(line["extension"]["dateTime"].is_string());
        EXPECT_EQ(line["warnings"], json::array());
        EXPECT_EQ(line["alpha"], c.alpha);

        // Pillow, ImageMagick and tgahost agree on every pixel, alpha included.
        ASSERT_EQ(host("convert out.tga back.png").status, 0);
        Bytes ours = pillowPixels(file("back.png"));
        // Pillow (9.4) reads 16-bit TGA files as "BGR;5": their alpha bit is
        // never its alpha.
        bool pillowKeepsAlpha = std::string(c.options) != "--bpp 16";
        if (pillowKeepsAlpha) {
            EXPECT_EQ(pillowPixels(file("out.tga")), ours);
        }
        if (haveImageMagick()) {
            EXPECT_EQ(magickPixels(file("out.tga")), ours);
        }
        if (std::string(c.options).empty() && std::string(c.input) == "rgba.png") {
            EXPECT_EQ(ours, source);
        }
    }
}

// Pillow reads every TGA file tgahost saves with the source's pixels: each
// kind of picture at every depth Pillow reads in full (its 16-bit reader
// drops the alpha bit), alpha dropped where the depth holds none.
TEST_F(HostOutputTest, PillowReadsTheSavedPixelsOfEveryKindAndDepth) {
    if (!havePillow()) GTEST_SKIP() << "Pillow is not installed for /usr/bin/python3";
    for (const char *kind : {"gray", "rgb", "rgba", "palette"}) {
        makePng(kind, 9, 4, file(std::string(kind) + ".png"));
        Bytes source = pillowPixels(file(std::string(kind) + ".png"));
        for (int bits : {8, 24, 32}) {
            SCOPED_TRACE(std::string(kind) + " at " + std::to_string(bits));
            Outcome saved = host("convert --bpp " + std::to_string(bits) + " " + kind + ".png out.tga");
            ASSERT_EQ(saved.status, 0) << saved.err;
            Bytes expected = source;
            if (bits == 8 || bits == 24) {
                for (size_t i = 3; i < expected.size(); i += 4) expected[i] = 255;
            }
            EXPECT_EQ(pillowPixels(file("out.tga")), expected);
        }
    }
}

// A read-only existing target is replaced as mv replaces it, keeping its
// mode, for every output kind alike; tried as a user whom the permissions
// bind (root, whom they do not, runs the conversions as nobody).
TEST_F(HostOutputTest, ReadOnlyTargetIsReplacedForEveryOutputKind) {
    std::string asUser;
    if (geteuid() == 0) {
        if (!haveCommand("setpriv --reuid=65534 --regid=65534 --clear-groups true")) {
            GTEST_SKIP() << "running as root, and setpriv cannot run a command as nobody";
        }
        asUser = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
        fs::permissions(work, fs::perms::all);
    }
    writeBytes(file("a.tga"), tgatest::tgaFile(header(2, 3, 1, 32, 0x28), {}, {}, kStored));
    ASSERT_EQ(host("convert a.tga a.pam").status, 0);
    for (const char *out : {"out.tga", "out.png", "out.pam"}) {
        SCOPED_TRACE(out);
        std::string source = std::string(out) == "out.tga" ? "a.pam" : "a.tga";
        Outcome first = run(asUser + tgahost() + " convert " + source + " " + out + " && chmod 444 " + out);
        ASSERT_EQ(first.status, 0) << first.err;
        Bytes before = readBytes(file(out));
        writeBytes(file("b.tga"),
                   tgatest::tgaFile(header(2, 3, 1, 32, 0x28), {}, {}, Bytes(kStored.rbegin(), kStored.rend())));
        std::string other = std::string(out) == "out.tga" ? "b.pam" : "b.tga";
        if (other == "b.pam") {
            ASSERT_EQ(host("convert b.tga b.pam").status, 0);
        }
        Outcome replaced = run(asUser + tgahost() + " convert " + other + " " + out);
        EXPECT_EQ(replaced.status, 0) << replaced.err;
        EXPECT_NE(readBytes(file(out)), before);
        EXPECT_EQ(fs::status(file(out)).permissions() & fs::perms::mask,
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
}

TEST_F(HostOutputTest, NoExtensionLeavesTheFileAsTheModuleWroteIt) {
    writeBytes(file("a.tga"), tgatest::tgaFile(header(2, 3, 1, 32, 0x28), {}, {}, kStored));
    ASSERT_EQ(host("convert --no-extension a.tga plain.tga").status, 0);
    ASSERT_EQ(host("convert a.tga extended.tga").status, 0);
    Bytes plain = readBytes(file("plain.tga")), extended = readBytes(file("extended.tga"));
    ASSERT_EQ(plain.size(), 18u + 3u * 4u);
    ASSERT_EQ(extended.size(), plain.size() + 495u + 26u);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), extended.begin()));
}

// -- outputs that never destroy data -----------------------------------------

TEST_F(HostOutputTest, InPlaceConversionIsSafeThroughEveryName) {
    Bytes original = tgatest::tgaFile(header(2, 3, 1, 32, 0x28), {}, {}, kStored);
    writeBytes(file("x.tga"), original);
    Outcome same = host("convert --bpp 24 x.tga ./x.tga");
    ASSERT_EQ(same.status, 0) << same.err;
    ASSERT_EQ(host("convert x.tga x.pam").status, 0);
    EXPECT_EQ(readBytes(file("x.pam")), pam(3, 1, 3, kOpaque));

    // A hard link: the other name keeps the file as it was.
    writeBytes(file("y.tga"), original);
    fs::create_hard_link(file("y.tga"), file("link.tga"));
    ASSERT_EQ(host("convert --bpp 24 y.tga link.tga").status, 0);
    EXPECT_EQ(readBytes(file("y.tga")), original);
    ASSERT_EQ(host("convert link.tga link.pam").status, 0);
    EXPECT_EQ(readBytes(file("link.pam")), pam(3, 1, 3, kOpaque));

    // A symbolic link stays a link; the file it names is replaced.
    writeText(file("real.pam"), "old");
    fs::create_symlink("real.pam", file("symbolic.pam"));
    ASSERT_EQ(host("convert y.tga symbolic.pam").status, 0);
    EXPECT_TRUE(fs::is_symlink(file("symbolic.pam")));
    EXPECT_EQ(readBytes(file("real.pam")), pam(3, 1, 4, kStraight));
}

TEST_F(HostOutputTest, ReplacedOutputKeepsItsPermissionsAndNoTemporaryIsLeft) {
    writeBytes(file("a.tga"), tgatest::tgaFile(header(2, 3, 1, 32, 0x28), {}, {}, kStored));
    writeText(file("a.pam"), "old");
    fs::permissions(file("a.pam"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(host("convert a.tga a.pam").status, 0);
    EXPECT_EQ(fs::status(file("a.pam")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(host("load a.tga --raw a.raw").status, 0);
    ASSERT_EQ(host("convert a.pam b.tga").status, 0);
    EXPECT_EQ(namesIn(work), (std::vector<std::string>{"a.pam", "a.raw", "a.tga", "b.tga", "err.txt", "out.txt"}));
}

// Fails and leaves existing targets alone: an input that cannot be read, and
// a disk that fills up during the write (a small tmpfs, where this process may
// mount one).
TEST_F(HostOutputTest, FailedOutputLeavesTheExistingTargetAsItWas) {
    writeText(file("target.png"), "precious");
    writeBytes(file("cut.tga"), tgatest::tgaFile(header(2, 2, 4, 24), {}, {}, tgatest::noise(14, 3)));
    Outcome cut = host("convert cut.tga target.png");
    EXPECT_EQ(cut.status, 1);
    EXPECT_EQ(readText(file("target.png")), "precious");

    fs::path disk = file("disk");
    fs::create_directories(disk);
    if (geteuid() != 0 || mount("tgahost-test", disk.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "no small tmpfs can be mounted here (needs root and mount permission): full-disk cases skipped";
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};

    // 200 x 200 pixels of noise: each output is far above the 64 KiB free.
    Bytes noise = tgatest::noise(200 * 200 * 4, 9);
    writeBytes(file("big.tga"), tgatest::tgaFile(header(2, 200, 200, 32, 0x28), {}, {}, noise));
    for (const char *name : {"out.png", "out.pam", "out.ppm", "out.tga", "out.raw"}) {
        SCOPED_TRACE(name);
        writeText(disk / name, "precious");
        std::string target = (disk / name).string();
        Outcome full = std::string(name) == "out.raw" ? host("load big.tga --raw '" + target + "'")
                                                      : host("convert big.tga '" + target + "'");
        EXPECT_EQ(full.status, 1);
        EXPECT_NE(full.err.find(name), std::string::npos) << full.err;
        EXPECT_EQ(readText(disk / name), "precious");
        EXPECT_EQ(namesIn(disk), (std::vector<std::string>{name}));
        fs::remove(disk / name);
    }
}

TEST_F(HostOutputTest, NoClobberLeavesExistingOutputsAloneAndSaysSo) {
    writeBytes(file("a.tga"), tgatest::tgaFile(header(2, 3, 1, 32, 0x28), {}, {}, kStored));
    writeBytes(file("b.tga"), tgatest::tgaFile(header(2, 3, 1, 32, 0x28), {}, {}, kStored));
    writeText(file("a.pam"), "old");
    Outcome single = host("convert --no-clobber a.tga a.pam");
    EXPECT_EQ(single.status, 1);
    EXPECT_EQ(single.err, "tgahost: a.pam: not saved: exists already; left alone (--no-clobber)\n");
    EXPECT_EQ(readText(file("a.pam")), "old");

    fs::create_directories(file("out"));
    writeText(file("out/a.pam"), "old");
    Outcome batch = host("convert --no-clobber --out-dir out --to pam a.tga b.tga");
    EXPECT_EQ(batch.status, 1);
    EXPECT_EQ(readText(file("out/a.pam")), "old");
    EXPECT_EQ(readBytes(file("out/b.pam")), pam(3, 1, 4, kStraight));
    EXPECT_EQ(batch.out, "converted 1 of 2 files into out\n");
}

TEST_F(HostOutputTest, TwoInputsOfOneOutputNameAreReported) {
    fs::create_directories(file("a"));
    fs::create_directories(file("b"));
    writeBytes(file("a/x.tga"), tgatest::tgaFile(header(2, 3, 1, 32, 0x28), {}, {}, kStored));
    writeBytes(file("b/x.tga"), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3}));
    Outcome batch = host("convert --out-dir d --to pam a/x.tga b/x.tga");
    EXPECT_EQ(batch.status, 1);
    EXPECT_EQ(batch.err, "tgahost: b/x.tga: not converted: its output d/x.pam is that of a/x.tga too\n");
    EXPECT_EQ(batch.out, "converted 1 of 2 files into d\n");
    EXPECT_EQ(readBytes(file("d/x.pam")), pam(3, 1, 4, kStraight));

    // On several threads: the same files and the same lines, in input order,
    // the all-zero note among them.
    writeBytes(file("zero.tga"), tgatest::tgaFile(header(2, 1, 1, 32, 0x28), {}, {}, {1, 2, 3, 0}));
    Outcome parallel = host("convert -j 3 --out-dir e --to pam zero.tga a/x.tga b/x.tga");
    EXPECT_EQ(parallel.status, 1);
    EXPECT_EQ(parallel.err,
              "tgahost: zero.tga: note: every alpha value is 0; written opaque (--alpha keep keeps it)\n"
              "tgahost: b/x.tga: not converted: its output e/x.pam is that of a/x.tga too\n");
    EXPECT_EQ(readBytes(file("e/x.pam")), pam(3, 1, 4, kStraight));
    EXPECT_EQ(namesIn(file("e")), (std::vector<std::string>{"x.pam", "zero.pam"}));
}

// -- never abort ----------------------------------------------------------------

// A run-length file whose packets really hold 65535 x 10000 gray pixels (10 MB)
// and a 70-byte PNG claiming 40000 x 40000, in one batch under a memory limit:
// one message each, and the file after them is still converted.
TEST_F(HostOutputTest, BombsUnderAMemoryLimitFailAloneAndTheBatchGoesOn) {
    const std::string limit = "ulimit -v 400000 && ";
    if (run(limit + tgahost() + " --version").status != 0)
        GTEST_SKIP() << "tgahost does not start under a 400 MB address-space limit (a sanitizer build?)";
    writeBytes(file("rle.tga"), grayRunLengthBomb());
    // Signature, IHDR of 40000 x 40000 RGBA, an IDAT of a few zero bytes, IEND.
    ASSERT_EQ(
        system(("/usr/bin/python3 -c \"import struct, zlib\n"
                "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
                "open('" +
                file("big.png").string() +
                "', 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + "
                "chunk(b'IHDR', struct.pack('>IIBBBBB', 40000, 40000, 8, 6, 0, 0, 0)) + "
                "chunk(b'IDAT', zlib.compress(bytes(10))) + chunk(b'IEND', b''))\"")
                   .c_str()),
        0);
    writeBytes(file("good.tga"), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3}));

    Outcome batch = run(limit + tgahost() + " convert --out-dir out --to tga rle.tga big.png good.tga");
    EXPECT_EQ(batch.status, 1);
    EXPECT_EQ(batch.err,
              "tgahost: rle.tga: out of memory (code -1, RESULT_NO_MEMORY)\n"
              "tgahost: big.png: not a PNG file that can be read: " +
                  std::to_string(fs::file_size(file("big.png"))) +
                  " bytes cannot hold a picture of 40000 x 40000 pixels\n");
    EXPECT_EQ(batch.out, "converted 1 of 3 files into out\n");
    EXPECT_TRUE(fs::exists(file("out/good.tga")));
    EXPECT_EQ(namesIn(file("out")), (std::vector<std::string>{"good.tga"}));
}

TEST_F(HostOutputTest, SizesTheFileCannotHoldAreRefusedBeforeAllocating) {
    // 24-bit run packets of 4 bytes each cover at most a quarter of the pixels.
    Bytes packets;
    for (int i = 0; i < 1000; ++i) packets.insert(packets.end(), {0xFF, 1, 2, 3});
    writeBytes(file("lying.tga"), tgatest::tgaFile(header(10, 65535, 10000, 24), {}, {}, packets));
    // Under a memory limit where tgahost starts under one (not a sanitizer build).
    std::string limit = "ulimit -v 400000 && ";
    if (run(limit + tgahost() + " --version").status != 0) limit.clear();
    Outcome lying = run(limit + tgahost() + " convert lying.tga lying.png");
    EXPECT_EQ(lying.status, 1);
    EXPECT_EQ(
        lying.err,
        "tgahost: lying.tga: the file is truncated: 4018 bytes, where its header asks for at least 20479706 (code "
        "-7, RESULT_READ_FAILED)\n");
    EXPECT_FALSE(fs::exists(file("lying.png")));
}

TEST_F(HostOutputTest, NamesThatAreNotUtf8GiveValidJsonAndTheOthersGoOn) {
    writeBytes(file("good.tga"), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3}));
    writeBytes(file("caf\xe9.tga"), tgatest::tgaFile(header(2, 1, 1, 24), {}, {}, {1, 2, 3}));
    // The shell spells the bytes: printf's octal escapes.
    Outcome info = host("info --json \"$(printf 'missing\\377.tga')\" \"$(printf 'caf\\351.tga')\" good.tga");
    EXPECT_EQ(info.status, 1);
    std::vector<json> lines = jsonLines(info.out);
    ASSERT_EQ(lines.size(), 3u) << info.out;
    EXPECT_EQ(lines[0]["file"], "missing\xef\xbf\xbd.tga");
    EXPECT_EQ(lines[0]["result"], -10);
    EXPECT_EQ(lines[1]["file"], "caf\xef\xbf\xbd.tga");
    EXPECT_EQ(lines[1]["result"], 1);
    EXPECT_EQ(lines[2]["file"], "good.tga");

    Outcome load = host("load --json \"$(printf 'caf\\351.tga')\"");
    EXPECT_EQ(load.status, 0);
    EXPECT_EQ(jsonLines(load.out).at(0)["file"], "caf\xef\xbf\xbd.tga");
    ASSERT_EQ(host("convert \"$(printf 'caf\\351.tga')\" \"$(printf 'caf\\351.pam')\"").status, 0);
    EXPECT_TRUE(fs::exists(file("caf\xe9.pam")));
}

TEST_F(HostOutputTest, LoadHandsNegativeCountsOnAndWritesNoRowsWhenNoneCame) {
    writeBytes(file("a.tga"), tgatest::tgaFile(header(2, 2, 3, 24, 0x20), {}, {}, tgatest::noise(18, 4)));
    Outcome whole = host("load --json a.tga");
    ASSERT_EQ(whole.status, 0);
    EXPECT_EQ(jsonLines(whole.out).at(0)["rows"].size(), 3u);
    // A negative count is the module's to judge, not "the whole height".
    Outcome negative = host("load --json --count -1 a.tga");
    EXPECT_EQ(jsonLines(negative.out).at(0)["rows"].size(), 0u);

    // A band past the end: no row, an empty raw file, no write through a null buffer.
    writeText(file("rows.raw"), "old");
    Outcome past = host("load --first 99 a.tga --raw rows.raw");
    EXPECT_EQ(past.status, 1);
    EXPECT_EQ(past.err,
              "tgahost: a.tga: the band (rows 99 to 101) lies outside the picture's rows 0 to 2 (code -7, "
              "RESULT_READ_FAILED)\n");
    EXPECT_TRUE(readBytes(file("rows.raw")).empty());
}

// -- standard input and output ----------------------------------------------------

TEST_F(HostOutputTest, StandardInputAndOutputBothWays) {
    writeBytes(file("a.tga"), tgatest::tgaFile(header(2, 3, 1, 32, 0x28), {}, {}, kStored));
    ASSERT_EQ(host("convert a.tga a.pam").status, 0);
    Bytes expected = readBytes(file("a.pam"));

    Outcome info = run("cat a.tga | " + tgahost() + " info --json -");
    ASSERT_EQ(info.status, 0) << info.err;
    json line = jsonLines(info.out).at(0);
    EXPECT_EQ(line["file"], "-");
    EXPECT_EQ(line["width"], 3);
    EXPECT_EQ(line["alpha"], "straight");

    Outcome load = run("cat a.tga | " + tgahost() + " load --json - --raw rows.raw");
    ASSERT_EQ(load.status, 0) << load.err;
    EXPECT_EQ(readBytes(file("rows.raw")), kStored);

    Outcome in = run("cat a.tga | " + tgahost() + " convert - in.pam");
    ASSERT_EQ(in.status, 0) << in.err;
    EXPECT_EQ(readBytes(file("in.pam")), expected);

    // To standard output: the file's bytes only, no report line.
    Outcome out = host("convert a.tga - --to pam");
    ASSERT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(Bytes(out.out.begin(), out.out.end()), expected);

    // Both ends, TGA built in a memory file on the way; the extension area is there.
    Outcome both = run("cat a.pam | " + tgahost() + " convert - - --to tga | " + tgahost() + " info --json -");
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(jsonLines(both.out).at(0)["extension"]["softwareId"], "tgahost");
    Outcome plain = run("cat a.pam | " + tgahost() + " convert --no-extension - - --to tga");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.size(), 18u + 3u * 4u);

    if (havePillow()) {
        makePng("rgba", 5, 4, file("p.png"));
        Outcome png = run(tgahost() + " convert p.png - --to tga | " + tgahost() + " convert - - --to png > back.png");
        ASSERT_EQ(png.status, 0) << png.err;
        EXPECT_EQ(pillowPixels(file("back.png")), pillowPixels(file("p.png")));
    }

    EXPECT_EQ(host("convert a.tga -").status, 2);
    EXPECT_EQ(host("info - -").status, 2);
    for (const std::string &name : namesIn(work)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

}  // namespace

namespace {

// A full or closed standard output is a failure of every command, never a
// silent exit 0; a closed one never becomes the descriptor of a spool.
TEST_F(HostOutputTest, FullOrClosedStandardOutputFailsEveryCommand) {
    writeBytes(file("a.tga"), tgatest::tgaFile(tgatest::imageHeader(2, 24, 2, 2), {}, {}, Bytes(12, 7)));
    const char *commands[] = {"info a.tga",          "info --json a.tga",        "load a.tga",
                              "load --json a.tga",   "convert a.tga - --to pam", "convert a.tga - --to tga",
                              "convert a.tga b.png", "load a.tga --raw -"};
    for (const char *redirect : {">/dev/full", "1>&-"}) {
        for (const char *command : commands) {
            std::string line = tgahost() + " " + command + " " + redirect;
            Outcome result = run(line);
            EXPECT_EQ(result.status, 1) << line << "\n" << result.err;
            EXPECT_NE(result.err.find("tgahost: standard output: "), std::string::npos) << line << "\n" << result.err;
        }
    }
    // Nothing was left behind by the outputs that did go to files.
    for (const auto &entry : fs::directory_iterator(work))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

}  // namespace

namespace {

// SIGINT, SIGTERM and SIGHUP in the middle of a conversion or a batch: the
// process dies by the signal (a shell sees 128 + its number), every
// temporary is gone and the existing targets are as they were. The signal
// is sent once a temporary is there, so the test waits for no clock.
TEST_F(HostOutputTest, EndingSignalsLeaveNoTemporaryAndTheTargetsAsTheyWere) {
    Bytes noise = tgatest::noise(size_t(1600) * 1600 * 3, 11);
    for (const char *name : {"a.tga", "b.tga", "c.tga", "d.tga"})
        writeBytes(file(name), tgatest::tgaFile(tgatest::imageHeader(2, 24, 1600, 1600), {}, {}, noise));
    struct SignalCase {
        const char *signal;
        int number;
        const char *command;
    } cases[] = {
        {"TERM", 15, "convert a.tga out/a.png --png-level 9"},
        {"INT", 2, "convert --out-dir out -j 4 --png-level 9 a.tga b.tga c.tga d.tga"},
        {"HUP", 1, "convert --out-dir out -j 2 --to pam a.tga b.tga c.tga d.tga"},
    };
    for (const SignalCase &c : cases) {
        fs::remove_all(work / "out");
        fs::create_directories(work / "out");
        for (const char *name : {"a.png", "b.png", "a.pam"}) writeBytes(work / "out" / name, Bytes{'o', 'l', 'd'});
        // Job control on (set -m), so that the background job does not start
        // with SIGINT ignored, as a non-interactive shell's would.
        std::string script = "set -m\n" + tgahost() + " " + c.command +
                             " & pid=$!\ni=0\nwhile [ $i -lt 3000 ] && ! ls -a out | grep -q 'tmp$'; do "
                             "sleep 0.01; i=$((i+1)); done\nkill -" +
                             c.signal + " $pid\nwait $pid\necho status=$?\n";
        writeBytes(file("signal.sh"), Bytes(script.begin(), script.end()));
        Outcome result = run("bash signal.sh");
        EXPECT_NE(result.out.find("status=" + std::to_string(128 + c.number)), std::string::npos)
            << c.command << "\n"
            << result.out << result.err;
        for (const auto &entry : fs::directory_iterator(work / "out")) {
            std::string name = entry.path().filename().string();
            EXPECT_EQ(name.find("tmp"), std::string::npos) << c.command << ": " << name;
            if (name == "a.png" || name == "b.png" || name == "a.pam") {
                // Untouched, or replaced whole by a finished conversion.
                Bytes bytes = readBytes(entry.path());
                if (bytes != Bytes{'o', 'l', 'd'}) {
                    EXPECT_GT(bytes.size(), size_t(1600) * 1600) << name;
                }
            }
        }
    }
}

}  // namespace

namespace {

// Inputs that can be read once only (a FIFO, a process substitution) are
// spooled before anything reads them: the same output as the regular file's,
// for convert (alone and in a batch) and info.
TEST_F(HostOutputTest, PipesAndProcessSubstitutionReadLikeFiles) {
    Bytes pixels = tgatest::noise(size_t(37) * 23 * 4, 5);
    writeBytes(file("a.tga"), tgatest::tgaFile(tgatest::imageHeader(2, 32, 37, 23), {}, {}, pixels));
    ASSERT_EQ(host("convert a.tga regular.pam").status, 0);
    const char *script =
        "set -e\n"
        "mkfifo fifo\n"
        "(cat a.tga > fifo &)\n"
        "$TGAHOST convert fifo fifo.pam\n"
        "$TGAHOST convert <(cat a.tga) substituted.pam\n"
        "(cat a.tga > fifo &)\n"
        "$TGAHOST convert --out-dir batch --to pam fifo <(cat a.tga)\n"
        "(cat a.tga > fifo &)\n"
        "$TGAHOST info --json fifo > fifo.json\n";
    writeBytes(file("pipes.sh"), Bytes(script, script + strlen(script)));
    Outcome result = run("TGAHOST=" + tgahost() + " timeout 60 bash pipes.sh");
    ASSERT_EQ(result.status, 0) << result.err;
    Bytes expected = readBytes(file("regular.pam"));
    for (const char *made : {"fifo.pam", "substituted.pam", "batch/fifo.pam"})
        EXPECT_EQ(readBytes(file(made)), expected) << made;
    EXPECT_NE(readText(file("fifo.json")).find("\"width\":37"), std::string::npos) << readText(file("fifo.json"));
}

}  // namespace

namespace {

// A TGA written into a pipe or a device gets its alpha bits and extension
// area too: the file is made whole in a memory file, then copied in, so that
// nothing is patched after its bytes have gone down the pipe.
TEST_F(HostOutputTest, TgaIntoAPipeIsTheWholeFile) {
    makePng("rgba", 23, 17, file("a.png"));
    ASSERT_EQ(host("convert a.png regular.tga").status, 0);
    const char *script =
        "set -e\n"
        "mkfifo pipe.tga\n"
        "cat pipe.tga > got.tga &\n"
        "reader=$!\n"
        "$TGAHOST convert a.png pipe.tga\n"
        "wait $reader\n"
        "ln -s /dev/null null.tga\n"
        "$TGAHOST convert a.png null.tga\n";
    writeBytes(file("pipe.sh"), Bytes(script, script + strlen(script)));
    Outcome result = run("TGAHOST=" + tgahost() + " timeout 60 bash pipe.sh");
    ASSERT_EQ(result.status, 0) << result.err;
    Bytes regular = readBytes(file("regular.tga")), got = readBytes(file("got.tga"));
    ASSERT_EQ(got.size(), regular.size());
    // Everything but the extension area's date and time of saving.
    const size_t kPixelsAndHeader = regular.size() - 495 - 26;
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + kPixelsAndHeader, regular.begin()));
    EXPECT_EQ(got[17] & 0x0F, 8) << "the alpha bits";
    EXPECT_EQ(pillowPixels(file("got.tga")), pillowPixels(file("a.png")));
    EXPECT_TRUE(fs::is_symlink(file("null.tga")));
}

}  // namespace
