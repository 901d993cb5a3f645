// SPDX-License-Identifier: MIT
// The gdk-pixbuf loader inside gdk-pixbuf itself: whole-file and incremental
// loads of the corpus against tgahost's pixels, the choice gdk-pixbuf makes
// with its own TGA loader installed beside this one, the desktop thumbnailer,
// and hostile and truncated files (the sanitizer stage runs these under
// AddressSanitizer).
//
// gdk-pixbuf reads its module file once a process: ctest runs this program
// with GDK_PIXBUF_MODULE_FILE naming a module file that holds this loader
// alone, again (BesideSystemLoaders.*) with the system's loaders beside it,
// and (MissingModule.*) with TGAFILTER_MODULE naming a module that is not there.

// The formats' signatures are read for the scoring test.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cut_cases.h"
#include "tga_files.h"
#include "tgahostkit.h"

namespace fs = std::filesystem;
using tgatest::Bytes;
using tgatest::CutCase;
using tgatest::cutCases;
using tgatest::HeaderFields;
using tgatest::imageHeader;
using tgatest::mappedHeader;
using tgatest::noise;
using tgatest::rleEncode;
using tgatest::runPackets;
using tgatest::tgaFile;
using tgatest::wholeFile;

namespace {

const fs::path kWork = LOADER_TEST_WORK_DIR;
const fs::path kCorpus = CORPUS_DIR;

// A picture as 8-bit RGBA, rows top first.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
    bool operator==(const Picture &other) const {
        return width == other.width && height == other.height && rgba == other.rgba;
    }
};

Picture pictureOf(GdkPixbuf *pixbuf) {
    Picture picture;
    picture.width = gdk_pixbuf_get_width(pixbuf);
    picture.height = gdk_pixbuf_get_height(pixbuf);
    int channels = gdk_pixbuf_get_n_channels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar *pixels = gdk_pixbuf_read_pixels(pixbuf);
    for (int y = 0; y < picture.height; ++y)
        for (int x = 0; x < picture.width; ++x) {
            const guchar *p = pixels + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * channels;
            picture.rgba.insert(picture.rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guchar(255)});
        }
    return picture;
}

// Reads a PAM file (P7) of 8-bit gray, gray and alpha, RGB or RGBA tuples.
bool readPam(const fs::path &path, Picture *picture) {
    std::ifstream in(path, std::ios::binary);
    std::string line, tuple;
    int depth = 0, maxval = 0;
    if (!std::getline(in, line) || line != "P7") return false;
    while (std::getline(in, line) && line != "ENDHDR") {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "WIDTH")
            fields >> picture->width;
        else if (key == "HEIGHT")
            fields >> picture->height;
        else if (key == "DEPTH")
            fields >> depth;
        else if (key == "MAXVAL")
            fields >> maxval;
        else if (key == "TUPLTYPE")
            fields >> tuple;
    }
    if (maxval != 255 || depth < 1 || depth > 4) return false;
    std::vector<uint8_t> samples(static_cast<size_t>(picture->width) * picture->height * depth);
    if (!in.read(reinterpret_cast<char *>(samples.data()), static_cast<std::streamsize>(samples.size()))) return false;
    picture->rgba.clear();
    for (size_t i = 0; i < samples.size(); i += depth) {
        const uint8_t *s = &samples[i];
        if (depth <= 2)
            picture->rgba.insert(picture->rgba.end(), {s[0], s[0], s[0], depth == 2 ? s[1] : uint8_t(255)});
        else
            picture->rgba.insert(picture->rgba.end(), {s[0], s[1], s[2], depth == 4 ? s[3] : uint8_t(255)});
    }
    return true;
}

// What a load gave: a picture, or an error.
struct Outcome {
    bool loaded = false;
    Picture picture;
    std::string error;
    GQuark domain = 0;
    int code = 0;
};

// Takes pixbuf and error (exactly one of them must be set) into an Outcome.
Outcome outcomeOf(GdkPixbuf *pixbuf, GError *error) {
    Outcome outcome;
    EXPECT_TRUE((pixbuf != nullptr) != (error != nullptr)) << "a pixbuf or an error, never both or neither";
    if (pixbuf != nullptr) {
        outcome.loaded = true;
        outcome.picture = pictureOf(pixbuf);
        g_object_unref(pixbuf);
    }
    if (error != nullptr) {
        outcome.error = error->message;
        outcome.domain = error->domain;
        outcome.code = error->code;
        g_error_free(error);
    }
    return outcome;
}

Outcome loadWhole(const fs::path &path) {
    GError *error = nullptr;
    GdkPixbuf *pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
    return outcomeOf(pixbuf, error);
}

// Feeds bytes to loader (taken over) in chunks of 1, 2, ... maxChunk bytes,
// over and over; format, when not null, is set to the format it used.
Outcome feedLoader(GdkPixbufLoader *loader, GError *error, const Bytes &bytes, size_t maxChunk,
                   GdkPixbufFormat **format = nullptr) {
    if (loader == nullptr) return outcomeOf(nullptr, error);
    bool written = true;
    for (size_t at = 0, chunk = 1; written && at < bytes.size(); at += chunk, chunk = chunk % maxChunk + 1) {
        size_t count = std::min(chunk, bytes.size() - at);
        written = gdk_pixbuf_loader_write(loader, bytes.data() + at, count, &error);
    }
    GdkPixbuf *pixbuf = nullptr;
    if (written) {
        if (gdk_pixbuf_loader_close(loader, &error)) {
            pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
            if (pixbuf != nullptr)
                g_object_ref(pixbuf);
            else
                g_set_error_literal(&error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "closed without a pixbuf");
        }
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    if (format != nullptr) *format = gdk_pixbuf_loader_get_format(loader);
    g_object_unref(loader);
    return outcomeOf(pixbuf, error);
}

// A GdkPixbufLoader of the named format, fed as feedLoader feeds.
Outcome loadIncremental(const Bytes &bytes, size_t maxChunk, const char *loaderName = "tga") {
    GError *error = nullptr;
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type(loaderName, &error);
    return feedLoader(loader, error, bytes, maxChunk);
}

// A GdkPixbufLoader chosen by MIME type, as programs that open files by content
// type (eog) choose it; format is set to the format gdk-pixbuf picked.
Outcome loadByMimeType(const Bytes &bytes, GdkPixbufFormat **format) {
    GError *error = nullptr;
    *format = nullptr;
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_mime_type("image/x-tga", &error);
    return feedLoader(loader, error, bytes, 65536, format);
}

Bytes readBytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path &path, const Bytes &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The corpus files named by its manifest.
std::vector<std::string> corpusFiles() {
    std::vector<std::string> files;
    std::ifstream manifest(kCorpus / "MANIFEST.tsv");
    std::string line;
    std::getline(manifest, line);  // the column names
    while (std::getline(manifest, line)) {
        std::string path = line.substr(0, line.find('\t'));
        if (!path.empty()) files.push_back(path);
    }
    return files;
}

#define SKIP_WITHOUT_CORPUS()                                                      \
  do {                                                                             \
    if (!fs::exists(kCorpus / "MANIFEST.tsv"))                                     \
      GTEST_SKIP() << "the TGA corpus (testdata/tga of the repository) is absent"; \
  } while (0)

// Runs a program; its exit status, -1 when it could not be started.
int run(const std::vector<std::string> &arguments, std::string *output = nullptr) {
    std::vector<char *> argv;
    for (const std::string &argument : arguments) argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    gchar **environment = g_get_environ();
    if (TOOL_PRELOAD[0] != '\0') {
        // Programs that open this sanitized loader need the sanitizer runtimes first.
        environment = g_environ_setenv(environment, "LD_PRELOAD", TOOL_PRELOAD, TRUE);
        environment = g_environ_setenv(environment, "ASAN_OPTIONS", "detect_leaks=0", TRUE);
    }
    gchar *standardOutput = nullptr, *standardError = nullptr;
    gint status = 0;
    GError *error = nullptr;
    gboolean started = g_spawn_sync(nullptr, argv.data(), environment, G_SPAWN_DEFAULT, nullptr, nullptr,
                                    &standardOutput, &standardError, &status, &error);
    g_strfreev(environment);
    if (output != nullptr && started) *output = std::string(standardOutput) + standardError;
    g_free(standardOutput);
    g_free(standardError);
    if (!started) {
        if (output != nullptr) *output = error->message;
        g_error_free(error);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// tgahost's decode of each corpus file, made once: file -> picture; files
// tgahost fails on are absent.
const std::map<std::string, Picture> &tgahostPictures() {
    static std::map<std::string, Picture> pictures;
    static bool made = false;
    if (made) return pictures;
    made = true;
    // A folder of this process's own: ctest runs several of these programs at once.
    fs::path out = kWork / ("tgahost-pam-" + std::to_string(getpid()));
    fs::remove_all(out);
    std::vector<std::string> command = {TGAHOST_PATH, "convert", "--out-dir", out.string(), "--to", "pam"};
    for (const std::string &file : corpusFiles()) command.push_back((kCorpus / file).string());
    std::string output;
    int status = run(command, &output);
    EXPECT_TRUE(status == 0 || status == 1) << output;
    for (const std::string &file : corpusFiles()) {
        fs::path pam = out / fs::path(file).filename().replace_extension(".pam");
        Picture picture;
        if (fs::exists(pam) && readPam(pam, &picture)) pictures[file] = picture;
    }
    fs::remove_all(out);
    return pictures;
}

// A format's name (gdk-pixbuf hands over a copy); empty for none.
std::string formatName(GdkPixbufFormat *format) {
    if (format == nullptr) return "";
    gchar *name = gdk_pixbuf_format_get_name(format);
    std::string copy = name;
    g_free(name);
    return copy;
}

// This loader: named "tga" like gdk-pixbuf's own, told apart by its
// description and licence.
bool isThisLoader(GdkPixbufFormat *format) {
    if (format == nullptr || formatName(format) != "tga") return false;
    gchar *description = gdk_pixbuf_format_get_description(format);
    gchar *license = gdk_pixbuf_format_get_license(format);
    bool ours = strstr(description, "tgafilter") != nullptr && strcmp(license, "MIT") == 0;
    g_free(description);
    g_free(license);
    return ours;
}

// gdk-pixbuf's own TGA loader, when the module file lists it; else null.
GdkPixbufFormat *systemTgaFormat() {
    GdkPixbufFormat *system = nullptr;
    GSList *formats = gdk_pixbuf_get_formats();
    for (GSList *f = formats; f != nullptr; f = f->next) {
        auto *format = static_cast<GdkPixbufFormat *>(f->data);
        if (formatName(format) == "tga" && !isThisLoader(format)) system = format;
    }
    g_slist_free(formats);
    return system;
}

std::string describe(const Outcome &outcome) {
    if (!outcome.loaded) return "failed: " + outcome.error;
    return "loaded " + std::to_string(outcome.picture.width) + "x" + std::to_string(outcome.picture.height);
}

// The corpus, with this loader alone ------------------------------------------

TEST(OnlyThisLoader, CorpusGivesTgahostsPixelsWholeAndInSmallChunks) {
    SKIP_WITHOUT_CORPUS();
    if (TGAHOST_PATH[0] == '\0') GTEST_SKIP() << "tgahost is not built here";
    const std::map<std::string, Picture> &expected = tgahostPictures();
    ASSERT_GT(expected.size(), 100u) << "tgahost converted too few corpus files";
    size_t loaded = 0, failed = 0;
    for (const std::string &file : corpusFiles()) {
        SCOPED_TRACE(file);
        auto want = expected.find(file);
        Outcome whole = loadWhole(kCorpus / file);
        Outcome incremental = loadIncremental(readBytes(kCorpus / file), 13);
        if (want == expected.end()) {
            EXPECT_FALSE(whole.loaded) << "tgahost fails on it";
            EXPECT_FALSE(incremental.loaded) << "tgahost fails on it";
            EXPECT_FALSE(whole.error.empty());
            EXPECT_FALSE(incremental.error.empty());
            ++failed;
            continue;
        }
        EXPECT_TRUE(whole.loaded && whole.picture == want->second) << "whole file: " << describe(whole);
        EXPECT_TRUE(incremental.loaded && incremental.picture == want->second)
            << "incremental: " << describe(incremental);
        ++loaded;
    }
    std::cout << loaded << " corpus files loaded as tgahost gives them, " << failed << " failed as in tgahost\n";
}

// Every corpus file, whole and in chunks of 1 to 7 bytes: the same outcome
// both ways (this also runs where tgahost is not built, under the sanitizers).
TEST(OnlyThisLoader, CorpusLoadsAlikeWholeAndInChunks) {
    SKIP_WITHOUT_CORPUS();
    for (const std::string &file : corpusFiles()) {
        SCOPED_TRACE(file);
        Outcome whole = loadWhole(kCorpus / file);
        Outcome incremental = loadIncremental(readBytes(kCorpus / file), 7);
        EXPECT_EQ(whole.loaded, incremental.loaded) << describe(whole) << " / " << describe(incremental);
        if (whole.loaded && incremental.loaded) {
            EXPECT_TRUE(whole.picture == incremental.picture);
        }
    }
}

// Every load fails with the module's text for the failure.
TEST(OnlyThisLoader, FailuresCarryTheModulesResultText) {
    HeaderFields h = imageHeader(10, 24, 3, 4);
    Bytes cut = tgaFile(h, {}, {}, {0x82, 1, 2, 3, 0x82});  // packets end in the second row
    writeBytes(kWork / "truncated-run.tga", cut);
    const std::string truncated = tgaKitResultText(RESULT_READ_FAILED);
    Outcome whole = loadWhole(kWork / "truncated-run.tga");
    Outcome incremental = loadIncremental(cut, 3);
    for (const Outcome *outcome : {&whole, &incremental}) {
        EXPECT_FALSE(outcome->loaded);
        EXPECT_NE(outcome->error.find(truncated), std::string::npos) << outcome->error;
        EXPECT_EQ(outcome->domain, GDK_PIXBUF_ERROR);
        EXPECT_EQ(outcome->code, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
    }
}

// The four origins and a colour map, made here: the loader gives the picture
// upright without the corpus too.
TEST(OnlyThisLoader, FourOriginsUprightThroughAColourMap) {
    // A 3 x 2 picture of six colours, stored in each origin's order.
    const uint8_t colours[6][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
    Picture want;
    want.width = 3;
    want.height = 2;
    for (const auto &c : colours) want.rgba.insert(want.rgba.end(), {c[0], c[1], c[2], 255});
    Bytes map;
    for (const auto &c : colours) map.insert(map.end(), {c[2], c[1], c[0]});  // blue, green, red
    for (uint8_t descriptor : {0x00, 0x10, 0x20, 0x30}) {
        bool rightToLeft = descriptor & 0x10, topDown = descriptor & 0x20;
        Bytes indices;
        for (int row = 0; row < 2; ++row)
            for (int column = 0; column < 3; ++column) {
                int y = topDown ? row : 1 - row, x = rightToLeft ? 2 - column : column;
                indices.push_back(static_cast<uint8_t>(10 + y * 3 + x));  // the map starts at index 10
            }
        for (uint8_t type : {1, 9}) {
            HeaderFields h = mappedHeader(10, 6, 24, 3, 2);
            h.imageType = type;
            h.descriptor = descriptor;
            Bytes file = tgaFile(h, {}, map, type == 9 ? rleEncode(indices, 1) : indices);
            fs::path path = kWork / ("origin-" + std::to_string(descriptor) + "-" + std::to_string(type) + ".tga");
            writeBytes(path, file);
            SCOPED_TRACE(path.filename().string());
            Outcome whole = loadWhole(path);
            Outcome incremental = loadIncremental(file, 2);
            EXPECT_TRUE(whole.loaded && whole.picture == want) << describe(whole);
            EXPECT_TRUE(incremental.loaded && incremental.picture == want) << describe(incremental);
        }
    }
}

// The loader says it is thread-safe: loads from several threads at once give
// what one thread gives.
TEST(OnlyThisLoader, ConcurrentLoadsGiveTheSamePictures) {
    std::vector<fs::path> files;
    std::vector<Picture> alone;
    for (uint8_t type : {2, 10}) {
        HeaderFields h = imageHeader(type, 24, 97, 61);
        h.descriptor = type == 2 ? 0x00 : 0x30;
        Bytes pixels = noise(97 * 61 * 3, type);
        fs::path path = kWork / ("concurrent-" + std::to_string(type) + ".tga");
        writeBytes(path, tgaFile(h, {}, {}, type == 10 ? rleEncode(pixels, 3) : pixels));
        Outcome outcome = loadWhole(path);
        ASSERT_TRUE(outcome.loaded) << outcome.error;
        files.push_back(path);
        alone.push_back(outcome.picture);
    }
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round) {
                size_t which = static_cast<size_t>(round + t) % files.size();
                GError *error = nullptr;
                GdkPixbuf *pixbuf = gdk_pixbuf_new_from_file(files[which].c_str(), &error);
                if (pixbuf == nullptr || !(pictureOf(pixbuf) == alone[which])) ++mismatches[t];
                if (pixbuf != nullptr) g_object_unref(pixbuf);
                if (error != nullptr) g_error_free(error);
            }
        });
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

// gdk_pixbuf_get_file_info asks for the size alone (the size callback answers
// 0 x 0) and must get it from the header.
TEST(OnlyThisLoader, FileInfoTellsTheSizeFromTheHeader) {
    HeaderFields h = imageHeader(2, 24, 300, 7);
    fs::path path = kWork / "size.tga";
    writeBytes(path, tgaFile(h, {}, {}, noise(300 * 7 * 3, 1)));
    gint width = 0, height = 0;
    GdkPixbufFormat *format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
    ASSERT_NE(format, nullptr);
    EXPECT_TRUE(isThisLoader(format));
    EXPECT_EQ(width, 300);
    EXPECT_EQ(height, 7);
}

TEST(OnlyThisLoader, DescribesItselfForTga) {
    GSList *formats = gdk_pixbuf_get_formats();
    GdkPixbufFormat *ours = nullptr;
    for (GSList *f = formats; f != nullptr; f = f->next)
        if (isThisLoader(static_cast<GdkPixbufFormat *>(f->data))) ours = static_cast<GdkPixbufFormat *>(f->data);
    g_slist_free(formats);
    ASSERT_NE(ours, nullptr);
    gchar **mimeTypes = gdk_pixbuf_format_get_mime_types(ours);
    gchar **extensions = gdk_pixbuf_format_get_extensions(ours);
    std::vector<std::string> mime(mimeTypes, mimeTypes + g_strv_length(mimeTypes));
    std::vector<std::string> names(extensions, extensions + g_strv_length(extensions));
    g_strfreev(mimeTypes);
    g_strfreev(extensions);
    EXPECT_EQ(mime, (std::vector<std::string>{"image/x-tga"}));
    EXPECT_EQ(names, (std::vector<std::string>{"tga", "targa", "icb", "vda", "vst"}));
    EXPECT_FALSE(gdk_pixbuf_format_is_writable(ours));
    gchar *license = gdk_pixbuf_format_get_license(ours);
    EXPECT_STREQ(license, "MIT");
    g_free(license);
}

// The thumbnailer -----------------------------------------------------------

TEST(OnlyThisLoader, ThumbnailerMakesA64PixelThumbnail) {
    if (THUMBNAILER_PATH[0] == '\0') GTEST_SKIP() << "gdk-pixbuf-thumbnailer is not installed";
    // 300 x 200 of one colour, bottom-up and run-length encoded.
    HeaderFields h = imageHeader(10, 24, 300, 200);
    Bytes pixels;
    for (int i = 0; i < 300 * 200; ++i) pixels.insert(pixels.end(), {60, 30, 200});  // blue, green, red
    fs::path in = kWork / "thumbnail-source.tga", out = kWork / "thumbnail.png";
    writeBytes(in, tgaFile(h, {}, {}, rleEncode(pixels, 3)));
    fs::remove(out);
    std::string output;
    ASSERT_EQ(run({THUMBNAILER_PATH, "-s", "64", in.string(), out.string()}, &output), 0) << output;
    Outcome thumbnail = loadWhole(out);
    ASSERT_TRUE(thumbnail.loaded) << thumbnail.error;
    EXPECT_EQ(thumbnail.picture.width, 64);
    EXPECT_EQ(thumbnail.picture.height, 43);
    for (size_t i = 0; i < thumbnail.picture.rgba.size(); i += 4) {
        ASSERT_NEAR(thumbnail.picture.rgba[i], 200, 2) << "pixel " << i / 4;
        ASSERT_NEAR(thumbnail.picture.rgba[i + 1], 30, 2) << "pixel " << i / 4;
        ASSERT_NEAR(thumbnail.picture.rgba[i + 2], 60, 2) << "pixel " << i / 4;
    }
}

// Hostile files ---------------------------------------------------------------

enum class Expect { Loads, Fails, AsTgahost };

struct HostileCase {
    const char *what;
    Bytes file;
    Expect expect;
    int width = 0, height = 0;  // for Loads
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.what; }

class HostileFiles : public ::testing::TestWithParam<HostileCase> {};

// Whole and incremental loads agree, fail with an error or give the size the
// header says, and where tgahost is built give its pixels or fail where it fails.
TEST_P(HostileFiles, OneErrorOrThePicture) {
    const HostileCase &c = GetParam();
    std::string name = c.what;
    for (char &ch : name)
        if (ch == ',' || ch == ' ' || ch == '\'') ch = '_';
    fs::path path = kWork / "hostile" / (name + ".tga");
    writeBytes(path, c.file);
    Outcome whole = loadWhole(path);
    Outcome incremental = loadIncremental(c.file, 4096);
    EXPECT_EQ(whole.loaded, incremental.loaded) << describe(whole) << " / " << describe(incremental);
    if (whole.loaded && incremental.loaded) {
        EXPECT_TRUE(whole.picture == incremental.picture);
    }
    if (c.expect == Expect::Fails) {
        EXPECT_FALSE(whole.loaded) << describe(whole);
    } else if (c.expect == Expect::Loads) {
        EXPECT_TRUE(whole.loaded) << describe(whole);
        EXPECT_EQ(whole.picture.width, c.width);
        EXPECT_EQ(whole.picture.height, c.height);
    }
    if (TGAHOST_PATH[0] != '\0') {
        fs::path pam = path;
        pam.replace_extension(".pam");
        fs::remove(pam);
        std::string output;
        int status = run({TGAHOST_PATH, "convert", path.string(), pam.string()}, &output);
        Picture want;
        bool tgahostLoaded = status == 0 && readPam(pam, &want);
        if (tgahostLoaded && (want.width == 0 || want.height == 0)) {
            // tgahost writes an empty picture; a pixbuf cannot be empty.
            EXPECT_FALSE(whole.loaded);
            EXPECT_NE(whole.error.find("no pixels"), std::string::npos) << whole.error;
            return;
        }
        EXPECT_EQ(whole.loaded, tgahostLoaded) << describe(whole) << "; tgahost: " << output;
        if (whole.loaded && tgahostLoaded) {
            EXPECT_TRUE(whole.picture == want);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileFiles,
    ::testing::Values(
        HostileCase{"empty file", {}, Expect::Fails},
        HostileCase{"17 bytes", Bytes(17, 0), Expect::Fails},
        HostileCase{"width 0", wholeFile(imageHeader(2, 24, 0, 3)), Expect::Fails},
        HostileCase{"height 0, run-length", tgaFile(imageHeader(10, 24, 5, 0), {}, {}, {}), Expect::Fails},
        HostileCase{"width and height 1", wholeFile(imageHeader(2, 24, 1, 1)), Expect::Loads, 1, 1},
        HostileCase{"width 1, run-length", tgaFile(imageHeader(10, 32, 1, 1), {}, {}, {0x80, 1, 2, 3, 4}), Expect::Loads, 1, 1},
        HostileCase{"width 65535, 24-bit", wholeFile(imageHeader(2, 24, 65535, 1)), Expect::AsTgahost},
        HostileCase{"width 65535, run-length 32-bit", tgaFile(imageHeader(10, 32, 65535, 2), {}, {}, runPackets(131070, 4)),
                    Expect::AsTgahost},
        HostileCase{"height 65535, run-length", tgaFile(imageHeader(11, 8, 1, 65535), {}, {}, runPackets(65535, 1)),
                    Expect::Loads, 1, 65535},
        HostileCase{"65535 x 65535, header only", tgaFile(imageHeader(2, 32, 65535, 65535), {}, {}, {}), Expect::Fails},
        HostileCase{"65535 x 65535, run-length, one packet", tgaFile(imageHeader(10, 32, 65535, 65535), {}, {}, runPackets(128, 4)),
                    Expect::Fails},
        HostileCase{"65535 x 65535, run-length, one row of packets",
                    tgaFile(imageHeader(10, 32, 65535, 65535), {}, {}, runPackets(65535, 4)), Expect::Fails},
        HostileCase{"depth 0", wholeFile(imageHeader(2, 0, 4, 3)), Expect::AsTgahost},
        HostileCase{"depth 1", wholeFile(imageHeader(3, 1, 4, 3)), Expect::AsTgahost},
        HostileCase{"depth 9, run-length", tgaFile(imageHeader(10, 9, 4, 3), {}, {}, runPackets(12, 2)), Expect::AsTgahost},
        HostileCase{"depth 33", wholeFile(imageHeader(2, 33, 4, 3)), Expect::AsTgahost},
        HostileCase{"depth 255, run-length", tgaFile(imageHeader(11, 255, 4, 3), {}, {}, runPackets(12, 32)), Expect::AsTgahost},
        HostileCase{"image type 0", wholeFile(imageHeader(0, 24, 2, 2)), Expect::Fails},
        HostileCase{"image type 32", wholeFile(imageHeader(32, 24, 2, 2)), Expect::Fails},
        HostileCase{"idLength 255 on a short file",
                    [] { Bytes f = tgaFile(imageHeader(2, 24, 2, 2), noise(100, 1), {}, {}); f[0] = 255; return f; }(),
                    Expect::Fails},
        HostileCase{"65535 entries of 24 bits", wholeFile(mappedHeader(0, 65535, 24, 3, 2), noise(65535u * 3, 4)),
                    Expect::Loads, 3, 2},
        HostileCase{"65535 entries in a 24-bit true-colour file",
                    [] { HeaderFields h = mappedHeader(0, 65535, 24, 3, 2); h.imageType = 2; h.pixelDepth = 24;
                         return wholeFile(h, noise(65535u * 3, 5)); }(),
                    Expect::Loads, 3, 2},
        HostileCase{"entry size 0", wholeFile(mappedHeader(0, 4, 0, 3, 2)), Expect::AsTgahost},
        HostileCase{"entry size 255", wholeFile(mappedHeader(0, 4, 255, 3, 2), noise(4 * 32, 8)), Expect::AsTgahost},
        HostileCase{"colorMapFirst 65535", wholeFile(mappedHeader(65535, 2, 24, 3, 2), noise(6, 9)), Expect::AsTgahost},
        HostileCase{"colorMapFirst 250, 16 entries", wholeFile(mappedHeader(250, 16, 24, 3, 2), noise(48, 11)),
                    Expect::AsTgahost},
        HostileCase{"colour-mapped without a colour map", wholeFile(imageHeader(1, 8, 3, 2)), Expect::AsTgahost},
        HostileCase{"a run past the image", tgaFile(imageHeader(10, 24, 2, 2), {}, {}, {0xFF, 1, 2, 3}), Expect::Loads, 2, 2},
        HostileCase{"packets end in the third of four rows", tgaFile(imageHeader(10, 24, 3, 4), {}, {}, runPackets(8, 3)),
                    Expect::Fails},
        HostileCase{"a raw packet cut by the end of the file",
                    tgaFile(imageHeader(10, 24, 3, 2), {}, {}, {0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9}), Expect::Fails},
        HostileCase{"a packet header as the file's last byte",
                    tgaFile(imageHeader(10, 24, 3, 2), {}, {}, {0x82, 1, 2, 3, 0x82}), Expect::Fails},
        HostileCase{"uncompressed rows past the file", tgaFile(imageHeader(2, 24, 3, 4), {}, {}, noise(20, 14)),
                    Expect::Fails},
        HostileCase{"bottom-up rows past the file, 16-bit",
                    tgaFile(imageHeader(2, 16, 300, 300), {}, {}, noise(1000, 15)), Expect::Fails},
        HostileCase{"a footer pointing past the file",
                    [] { Bytes f = wholeFile(imageHeader(2, 32, 2, 2));
                         Bytes footer = {0xF0, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0};
                         const char *signature = "TRUEVISION-XFILE.";
                         footer.insert(footer.end(), signature, signature + 18);
                         f.insert(f.end(), footer.begin(), footer.end());
                         return f; }(),
                    Expect::Loads, 2, 2}));

// Files with a few bytes changed at random (fixed seeds), most in the header
// and colour map: every one gives a picture or one error, and whole and
// incremental loads agree.
TEST(ChangedFiles, RandomBytesChangedNeverCrash) {
    std::vector<Bytes> originals;
    {
        HeaderFields h = mappedHeader(2, 30, 32, 9, 7);
        h.imageType = 9;
        h.descriptor = 0x28;
        originals.push_back(tgaFile(h, noise(5, 1), noise(120, 2), rleEncode(noise(63, 3), 1)));
    }
    {
        HeaderFields h = imageHeader(10, 16, 13, 5);
        h.descriptor = 0x11;
        originals.push_back(tgaFile(h, {}, {}, rleEncode(noise(13 * 5 * 2, 4), 2)));
    }
    originals.push_back(wholeFile(imageHeader(3, 8, 11, 6)));
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    size_t loaded = 0, failed = 0;
    for (const Bytes &original : originals)
        for (int variant = 0; variant < 150; ++variant) {
            Bytes changed = original;
            int changes = 1 + static_cast<int>(next() % 4);
            for (int c = 0; c < changes; ++c) {
                size_t span = next() % 4 == 0 ? changed.size() : std::min<size_t>(changed.size(), 40);
                changed[next() % span] = static_cast<uint8_t>(next());
            }
            fs::path path = kWork / "changed.tga";
            writeBytes(path, changed);
            Outcome whole = loadWhole(path);
            Outcome incremental = loadIncremental(changed, 64);
            // gdk-pixbuf may not recognise a changed header as TGA at all; the
            // loader by name must then still give a picture or one error.
            if (whole.error.find("recognize") == std::string::npos) {
                EXPECT_EQ(whole.loaded, incremental.loaded) << describe(whole) << " / " << describe(incremental);
            }
            (incremental.loaded ? loaded : failed) += 1;
        }
    std::cout << loaded << " changed files loaded, " << failed << " failed\n";
}

// Truncated files ---------------------------------------------------------------

// Files of several kinds (tests/support/cut_cases.h), each cut at every byte:
// a cut before the end of the pixel data fails with the truncation text; a
// longer one (only the developer area or footer is lost) loads the full
// file's pixels.
TEST(CutFiles, AtEveryByteWholeAndIncremental) {
    for (const CutCase &c : cutCases()) {
        SCOPED_TRACE(c.what);
        fs::path path = kWork / "cut-full.tga";
        writeBytes(path, c.file);
        Outcome full = loadWhole(path);
        ASSERT_TRUE(full.loaded) << full.error;
        const std::string truncated = tgaKitResultText(RESULT_READ_FAILED);
        for (size_t length = 0; length < c.file.size(); ++length) {
            Bytes cut(c.file.begin(), c.file.begin() + static_cast<std::ptrdiff_t>(length));
            fs::path cutPath = kWork / "cut.tga";
            writeBytes(cutPath, cut);
            Outcome whole = loadWhole(cutPath);
            Outcome incremental = loadIncremental(cut, 5);
            if (length < c.pixelEnd) {
                EXPECT_FALSE(whole.loaded) << "cut to " << length;
                EXPECT_FALSE(incremental.loaded) << "cut to " << length;
                // The incremental load is this loader's by name; gdk-pixbuf_new_from_file may refuse a
                // short file itself, before any loader is asked (no data, or no TGA signature yet).
                EXPECT_NE(incremental.error.find(truncated), std::string::npos) << length << ": " << incremental.error;
            } else {
                EXPECT_TRUE(whole.loaded && whole.picture == full.picture) << "cut to " << length;
                EXPECT_TRUE(incremental.loaded && incremental.picture == full.picture) << "cut to " << length;
            }
        }
    }
}

// The corpus cut short: never a crash, never a picture and an error at once.
TEST(CutFiles, CorpusFilesCutShort) {
    SKIP_WITHOUT_CORPUS();
    for (const std::string &file : corpusFiles()) {
        Bytes bytes = readBytes(kCorpus / file);
        for (size_t length :
             {size_t(18), bytes.size() / 3, bytes.size() / 2, bytes.size() > 0 ? bytes.size() - 1 : 0}) {
            if (length >= bytes.size()) continue;
            Bytes cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
            SCOPED_TRACE(file + " cut to " + std::to_string(length));
            loadIncremental(cut, 64);
        }
    }
}

// Without the module -------------------------------------------------------------

// ctest runs this with TGAFILTER_MODULE naming a file that does not exist:
// every load fails with one error that names it, none crashes.
TEST(MissingModule, LoadsFailWithTheKitsReason) {
    const char *named = getenv("TGAFILTER_MODULE");
    if (named == nullptr || strstr(named, "no-such-module") == nullptr)
        GTEST_SKIP() << "runs with TGAFILTER_MODULE naming a missing module";
    HeaderFields h = imageHeader(2, 24, 2, 2);
    Bytes file = tgaFile(h, {}, {}, noise(12, 3));
    fs::path path = kWork / "missing-module.tga";
    writeBytes(path, file);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Outcome whole = loadWhole(path);
        Outcome incremental = loadIncremental(file, 5);
        for (const Outcome *outcome : {&whole, &incremental}) {
            EXPECT_FALSE(outcome->loaded);
            EXPECT_NE(outcome->error.find(named), std::string::npos) << outcome->error;
        }
    }
}

// With the system's loaders beside this one -------------------------------------

TEST(BesideSystemLoaders, GdkPixbufPicksTgafilterForTga) {
    if (systemTgaFormat() == nullptr) GTEST_SKIP() << "the system has no TGA loader of gdk-pixbuf's own";

    // Files made here, of each image type.
    std::vector<fs::path> files;
    for (uint8_t type : {1, 2, 3, 9, 10, 11}) {
        HeaderFields h = type == 1 || type == 9 ? mappedHeader(0, 256, 24, 4, 4)
                                                : imageHeader(type, type == 3 || type == 11 ? 8 : 24, 4, 4);
        h.imageType = type;
        Bytes indices = noise(16 * (type == 2 || type == 10 ? 3 : 1), type);
        Bytes map = type == 1 || type == 9 ? noise(768, 99) : Bytes{};
        fs::path path = kWork / "beside" / ("type-" + std::to_string(type) + ".tga");
        writeBytes(path, tgaFile(h, {}, map, type >= 9 ? rleEncode(indices, type == 10 ? 3 : 1) : indices));
        files.push_back(path);
    }
    if (fs::exists(kCorpus / "MANIFEST.tsv"))
        for (const std::string &file : corpusFiles()) files.push_back(kCorpus / file);

    size_t picked = 0;
    for (const fs::path &path : files) {
        SCOPED_TRACE(path.string());
        GdkPixbufFormat *format = gdk_pixbuf_get_file_info(path.c_str(), nullptr, nullptr);
        bool ours = isThisLoader(format);
        EXPECT_TRUE(format == nullptr || ours) << "gdk-pixbuf chose " << formatName(format);
        if (ours) ++picked;
        Outcome whole = loadWhole(path);
        if (whole.loaded) {
            EXPECT_TRUE(ours);
        }
    }
    EXPECT_GE(picked, 6u);

    // A GdkPixbufLoader of no given type, as streams are read, sniffs the
    // bytes alone.
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(files[i].string());
        Bytes bytes = readBytes(files[i]);
        GdkPixbufLoader *loader = gdk_pixbuf_loader_new();
        GError *error = nullptr;
        bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
        if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
        EXPECT_TRUE(ok) << (error != nullptr ? error->message : "");
        EXPECT_TRUE(isThisLoader(gdk_pixbuf_loader_get_format(loader)));
        if (error != nullptr) g_error_free(error);
        g_object_unref(loader);
    }
}

// Both ways a program comes to a TGA loader, with gdk-pixbuf's own listed
// before this one (the module file as --update-cache writes it): the sniffing
// gdk_pixbuf_new_from_file and gdk_pixbuf_loader_new_with_mime_type, which
// takes the first format listing image/x-tga and then the module of that
// name read last. Both must give tgahost's pixels on every corpus file, and
// fail where tgahost fails.
TEST(BesideSystemLoaders, BothLookUpsGiveTgahostsPixelsOnTheCorpus) {
    SKIP_WITHOUT_CORPUS();
    if (TGAHOST_PATH[0] == '\0') GTEST_SKIP() << "tgahost is not built here";
    if (systemTgaFormat() == nullptr) GTEST_SKIP() << "the system has no TGA loader of gdk-pixbuf's own";
    const std::map<std::string, Picture> &expected = tgahostPictures();
    ASSERT_GT(expected.size(), 100u) << "tgahost converted too few corpus files";
    for (const std::string &file : corpusFiles()) {
        SCOPED_TRACE(file);
        auto want = expected.find(file);
        Outcome sniffed = loadWhole(kCorpus / file);
        GdkPixbufFormat *chosen = nullptr;
        Outcome typed = loadByMimeType(readBytes(kCorpus / file), &chosen);
        EXPECT_TRUE(isThisLoader(chosen)) << "image/x-tga chose " << formatName(chosen);
        if (want == expected.end()) {
            EXPECT_FALSE(sniffed.loaded) << "tgahost fails on it";
            EXPECT_FALSE(typed.loaded) << "tgahost fails on it";
            continue;
        }
        EXPECT_TRUE(sniffed.loaded && sniffed.picture == want->second) << "by sniffing: " << describe(sniffed);
        EXPECT_TRUE(typed.loaded && typed.picture == want->second) << "by MIME type: " << describe(typed);
    }
}

// Where gdk-pixbuf picks by signature (builds without GIO's content types),
// the highest relevance wins and a tie goes to the loader read last from the
// module file. This loader's patterns, scored by the documented rules (' '
// equal, '!' unequal, 'x' any, 'z' zero, 'n' non-zero, a leading '*' for
// "anywhere"), score at least as high as the system TGA loader's on every file,
// and above 0 on every file this loader loads.
int signatureScore(const GdkPixbufFormat *format, const Bytes &head) {
    int best = 0;
    for (const GdkPixbufModulePattern *pattern = format->signature; pattern->prefix != nullptr; ++pattern) {
        const char *prefix = pattern->prefix, *mask = pattern->mask;
        bool anchored = !(mask != nullptr && mask[0] == '*');
        if (!anchored) ++prefix, ++mask;
        for (size_t start = 0; start < head.size(); ++start) {
            size_t j = 0;
            for (; prefix[j] != 0 && start + j < head.size(); ++j) {
                uint8_t byte = head[start + j];
                char m = mask != nullptr ? mask[j] : ' ';
                bool ok = m == ' '   ? byte == static_cast<uint8_t>(prefix[j])
                          : m == '!' ? byte != static_cast<uint8_t>(prefix[j])
                          : m == 'z' ? byte == 0
                          : m == 'n' ? byte != 0
                                     : true;
                if (!ok) break;
            }
            if (prefix[j] == 0) best = std::max(best, pattern->relevance);
            if (anchored) break;
        }
    }
    return best;
}

TEST(BesideSystemLoaders, SignaturesScoreAtLeastAsHighAsTheSystemTgaLoader) {
    SKIP_WITHOUT_CORPUS();
    GdkPixbufFormat *ours = nullptr, *system = systemTgaFormat();
    GSList *formats = gdk_pixbuf_get_formats();
    for (GSList *f = formats; f != nullptr; f = f->next)
        if (isThisLoader(static_cast<GdkPixbufFormat *>(f->data))) ours = static_cast<GdkPixbufFormat *>(f->data);
    g_slist_free(formats);
    ASSERT_NE(ours, nullptr);
    if (system == nullptr) GTEST_SKIP() << "the system has no TGA loader of gdk-pixbuf's own";
    for (const std::string &file : corpusFiles()) {
        SCOPED_TRACE(file);
        Bytes bytes = readBytes(kCorpus / file);
        Bytes head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(bytes.size(), 4096)));
        int ourScore = signatureScore(ours, head), systemScore = signatureScore(system, head);
        EXPECT_GE(ourScore, systemScore);
        if (loadIncremental(bytes, 4096).loaded) {
            EXPECT_GT(ourScore, 0) << "a file this loader reads that its signature does not claim";
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    // The module the build made, unless the run names one or tries the
    // installation, where the kit finds the module by itself.
    if (getenv("TGAFILTER_MODULE") == nullptr && getenv("TGAFILTER_LOADER_TEST_AS_INSTALLED") == nullptr)
        setenv("TGAFILTER_MODULE", TGAFILTER_MODULE_PATH, 1);
    // This loader alone, unless the run names another module file.
    if (getenv("GDK_PIXBUF_MODULE_FILE") == nullptr) setenv("GDK_PIXBUF_MODULE_FILE", ONLY_THIS_LOADER_MODULE_FILE, 1);
    fs::create_directories(kWork);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
