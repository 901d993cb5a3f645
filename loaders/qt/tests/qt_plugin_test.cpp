// SPDX-License-Identifier: MIT
// The Qt image-format plugin inside Qt itself (built once for each Qt major
// version), read through QImageReader as programs read images: the corpus
// against tgahost's pixels with the system's TGA plugins installed, from files
// and from memory devices; the header's answers before any decoding; hostile
// and cut files; four threads at once.
//
// ctest runs this with QT_PLUGIN_PATH naming the built plugin's folder (the
// program's default), and
// for Qt 5 again (the *Beside* entries) with a folder that holds links to all
// of the system's image-format plugins and this one, as an installation beside
// them would.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMutex>
#include <QSaveFile>
#include <QStringList>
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

namespace {

const fs::path kCorpus = CORPUS_DIR;
fs::path work;  // this process's own folder: ctest runs several at once

// The plugin's warnings, as the test's message handler caught them.
QMutex messagesLock;
QStringList messages;

void catchMessage(QtMsgType, const QMessageLogContext &context, const QString &message) {
    QMutexLocker lock(&messagesLock);
    if (context.category != nullptr && strcmp(context.category, "tgafilter.imageformat") == 0) messages << message;
}

QString takeMessages() {
    QMutexLocker lock(&messagesLock);
    QString all = messages.join(QStringLiteral("\n"));
    messages.clear();
    return all;
}

// A picture as 8-bit RGBA, rows top first.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
    bool operator==(const Picture &other) const {
        return width == other.width && height == other.height && rgba == other.rgba;
    }
};

Picture pictureOf(const QImage &image) {
    Picture picture;
    QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    picture.width = rgba.width();
    picture.height = rgba.height();
    for (int y = 0; y < rgba.height(); ++y) {
        const uchar *row = rgba.constScanLine(y);
        picture.rgba.insert(picture.rgba.end(), row, row + size_t(rgba.width()) * 4);
    }
    return picture;
}

// Reads a PAM file (P7) of 8-bit gray, gray and alpha, RGB or RGBA tuples.
bool readPam(const fs::path &path, Picture *picture) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    int depth = 0, maxval = 0;
    if (!std::getline(in, line) || line != "P7") return false;
    while (std::getline(in, line) && line != "ENDHDR") {
        std::istringstream fields(line);
        std::string key;
        fields >> key;
        if (key == "WIDTH") fields >> picture->width;
        if (key == "HEIGHT") fields >> picture->height;
        if (key == "DEPTH") fields >> depth;
        if (key == "MAXVAL") fields >> maxval;
    }
    if (maxval != 255 || depth < 1 || depth > 4) return false;
    std::vector<uint8_t> samples(size_t(picture->width) * picture->height * depth);
    if (!in.read(reinterpret_cast<char *>(samples.data()), std::streamsize(samples.size()))) return false;
    for (size_t i = 0; i < samples.size(); i += depth) {
        const uint8_t *s = &samples[i];
        if (depth <= 2)
            picture->rgba.insert(picture->rgba.end(), {s[0], s[0], s[0], depth == 2 ? s[1] : uint8_t(255)});
        else
            picture->rgba.insert(picture->rgba.end(), {s[0], s[1], s[2], depth == 4 ? s[3] : uint8_t(255)});
    }
    return true;
}

Bytes readBytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path writeBytes(const std::string &name, const Bytes &bytes) {
    fs::path path = work / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

// What a read gave: a picture and its format, or the plugin's warning.
struct Outcome {
    bool loaded = false;
    QImage::Format format = QImage::Format_Invalid;
    Picture picture;
    QString warning;
    bool unsupported = false;  // refused as no format Qt reads (the plugin's canRead said no)
};

Outcome outcomeOf(QImageReader *reader) {
    Outcome outcome;
    QImage image = reader->read();
    outcome.loaded = !image.isNull();
    outcome.format = image.format();
    if (outcome.loaded) outcome.picture = pictureOf(image);
    outcome.warning = takeMessages();
    outcome.unsupported = reader->error() == QImageReader::UnsupportedFormatError;
    return outcome;
}

Outcome readFile(const fs::path &path) {
    QImageReader reader(QString::fromStdString(path.string()));
    return outcomeOf(&reader);
}

// Through a QBuffer, which the plugin spools, with the format named.
Outcome readMemory(const Bytes &bytes) {
    QByteArray data(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "tga");
    return outcomeOf(&reader);
}

// A device that reads as a pipe or a network reply does: its bytes once, in
// order, with no seeking and no size, a few at a time.
class SequentialDevice : public QIODevice {
public:
    explicit SequentialDevice(const Bytes &bytes) : bytes(bytes) {}
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return qint64(bytes.size() - at) + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override {
        size_t count = std::min({size_t(maxSize), bytes.size() - at, size_t(1000)});
        if (count > 0) memcpy(data, bytes.data() + at, count);
        at += count;
        return qint64(count);
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    Bytes bytes;
    size_t at = 0;
};

// Through a sequential device, with the format named.
Outcome readSequential(const Bytes &bytes) {
    SequentialDevice device(bytes);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device, "tga");
    return outcomeOf(&reader);
}

std::string describe(const Outcome &outcome) {
    if (!outcome.loaded) return "failed: " + outcome.warning.toStdString();
    return "loaded " + std::to_string(outcome.picture.width) + "x" + std::to_string(outcome.picture.height);
}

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

// tgahost's decode of each corpus file: file -> picture; files tgahost fails
// on, or gives no pixels for, are absent.
std::map<std::string, Picture> tgahostPictures() {
    std::map<std::string, Picture> pictures;
    fs::path out = work / "tgahost-pam";
    std::string command = std::string("'") + TGAHOST_PATH + "' convert --out-dir '" + out.string() + "' --to pam";
    for (const std::string &file : corpusFiles()) command += " '" + (kCorpus / file).string() + "'";
    command += " > /dev/null 2>&1";
    int status = system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << command;
    for (const std::string &file : corpusFiles()) {
        Picture picture;
        fs::path pam = out / fs::path(file).filename().replace_extension(".pam");
        if (fs::exists(pam) && readPam(pam, &picture) && picture.width > 0 && picture.height > 0)
            pictures[file] = picture;
    }
    return pictures;
}

bool isPluginFormat(QImage::Format format) {
    return format == QImage::Format_ARGB32 || format == QImage::Format_RGB32 || format == QImage::Format_Indexed8 ||
           format == QImage::Format_Grayscale8;
}

#define SKIP_WITHOUT_CORPUS()                                                      \
  do {                                                                             \
    if (!fs::exists(kCorpus / "MANIFEST.tsv"))                                     \
      GTEST_SKIP() << "the TGA corpus (testdata/tga of the repository) is absent"; \
  } while (0)

// The system's TGA plugins are there, so that the corpus shows which one reads.
bool systemTgaPluginsPresent() {
    for (const char *name : {"libqtga.so", "kimg_tga.so"})
        if (fs::exists(fs::path(SYSTEM_PLUGIN_DIR) / "imageformats" / name)) return true;
    return false;
}

// The corpus ---------------------------------------------------------------------

// Every corpus file, by name, from memory and from a sequential device:
// tgahost's pixels in one of the plugin's four formats, or a failure (with the
// kit's text logged) where tgahost fails. The system's TGA plugins give other pixels on most of the
// corpus, so this also shows that this plugin is the one that reads.
TEST(Corpus, GivesTgahostsPixelsWithTheSystemsTgaPluginsInstalled) {
    SKIP_WITHOUT_CORPUS();
    if (TGAHOST_PATH[0] == '\0') GTEST_SKIP() << "tgahost is not built here";
    if (!systemTgaPluginsPresent()) GTEST_SKIP() << "the system's TGA plugins are not installed";
    std::map<std::string, Picture> expected = tgahostPictures();
    ASSERT_GT(expected.size(), 100u) << "tgahost converted too few corpus files";
    for (const std::string &file : corpusFiles()) {
        SCOPED_TRACE(file);
        auto want = expected.find(file);
        Outcome named = readFile(kCorpus / file);
        Bytes bytes = readBytes(kCorpus / file);
        Outcome memory = readMemory(bytes);
        Outcome sequential = readSequential(bytes);
        if (want == expected.end()) {
            EXPECT_FALSE(named.loaded) << "tgahost fails on it";
            EXPECT_FALSE(memory.loaded) << "tgahost fails on it";
            EXPECT_FALSE(sequential.loaded) << "tgahost fails on it";
            // A header the module refuses is not claimed (Qt says "Unsupported image
            // format"); any later failure logs the kit's reason.
            EXPECT_TRUE(named.unsupported || !named.warning.isEmpty()) << "no reason logged";
            continue;
        }
        EXPECT_TRUE(named.loaded && named.picture == want->second) << "by name: " << describe(named);
        EXPECT_TRUE(memory.loaded && memory.picture == want->second) << "from memory: " << describe(memory);
        EXPECT_TRUE(sequential.loaded && sequential.picture == want->second)
            << "from a sequential device: " << describe(sequential);
        EXPECT_TRUE(isPluginFormat(named.format)) << named.format;
        EXPECT_EQ(named.format, memory.format);
    }
}

// The header's answers ---------------------------------------------------------------

struct HeaderCase {
    const char *what;
    Bytes header;  // the file: a header (and colour map) without its pixels
    QSize size;
    QImage::Format format;
};

// Size and format come from the header, before and without decoding: files
// that hold no pixels answer both, and then fail to read with the kit's text.
TEST(Options, SizeAndFormatFromTheHeaderAlone) {
    HeaderFields alpha32 = imageHeader(2, 32, 9, 4);
    alpha32.descriptor = 8;
    HeaderFields gray16 = imageHeader(3, 16, 5, 5);
    gray16.descriptor = 8;
    const HeaderCase cases[] = {
        {"24-bit, bottom-up", tgaFile(imageHeader(2, 24, 300, 7), {}, {}, {}), QSize(300, 7), QImage::Format_RGB32},
        {"32-bit, 8 alpha bits", tgaFile(alpha32, {}, {}, {}), QSize(9, 4), QImage::Format_ARGB32},
        {"run-length 16-bit", tgaFile(imageHeader(10, 16, 65535, 65535), {}, {}, {}), QSize(65535, 65535),
         QImage::Format_RGB32},
        {"colour-mapped", tgaFile(mappedHeader(0, 4, 24, 6, 3), {}, noise(12, 1), {}), QSize(6, 3),
         QImage::Format_Indexed8},
        {"gray", tgaFile(imageHeader(3, 8, 2, 8), {}, {}, {}), QSize(2, 8), QImage::Format_Grayscale8},
        {"gray with alpha", tgaFile(gray16, {}, {}, {}), QSize(5, 5), QImage::Format_ARGB32},
    };
    const QString truncated = QString::fromUtf8(tgaKitResultText(RESULT_READ_FAILED));
    for (const HeaderCase &c : cases) {
        SCOPED_TRACE(c.what);
        fs::path path = writeBytes("header-only.tga", c.header);
        QImageReader reader(QString::fromStdString(path.string()));
        EXPECT_TRUE(reader.canRead());
        EXPECT_EQ(reader.size(), c.size);
        EXPECT_EQ(reader.imageFormat(), c.format);
        QImage image = reader.read();
        EXPECT_TRUE(image.isNull());
        QString warning = takeMessages();
        EXPECT_TRUE(warning.contains(truncated)) << warning.toStdString();
        EXPECT_TRUE(warning.contains(QString::fromStdString(path.string()))) << "names the file";
    }
}

// A TGA file under another name is found by its content, and bytes that are
// no header the module takes are not claimed.
TEST(Options, CanReadFromTheHeader) {
    HeaderFields h = imageHeader(2, 24, 3, 2);
    Bytes file = tgaFile(h, {}, {}, noise(18, 2));
    Outcome asTga = readFile(writeBytes("content.tga", file));
    ASSERT_TRUE(asTga.loaded) << asTga.warning.toStdString();
    QImageReader sniffed(QString::fromStdString(writeBytes("content.data", file).string()));
    EXPECT_EQ(sniffed.format(), QByteArray("tga"));
    EXPECT_TRUE(pictureOf(sniffed.read()) == asTga.picture);

    HeaderFields badType = imageHeader(7, 24, 3, 2);
    HeaderFields badDepth = imageHeader(2, 13, 3, 2);
    const Bytes notTga[] = {{},
                            {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0, 0},
                            Bytes(17, 0),
                            tgaFile(badType, {}, {}, noise(18, 3)),
                            tgaFile(badDepth, {}, {}, noise(18, 3))};
    for (const Bytes &bytes : notTga) {
        QByteArray data(reinterpret_cast<const char *>(bytes.data()), int(bytes.size()));
        QBuffer buffer(&data);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "tga");
        EXPECT_FALSE(reader.canRead()) << bytes.size() << " bytes";
    }
    takeMessages();
}

// Hostile and cut files ----------------------------------------------------------------

struct HostileCase {
    const char *what;
    Bytes file;
    QString reason;  // part of the warning
};

// Each fails at once with the kit's reason, and never allocates what its
// header claims.
TEST(Hostile, FilesFailWithTheKitsText) {
    HeaderFields wide = imageHeader(2, 32, 65535, 65535);
    HeaderFields mapType = imageHeader(2, 24, 2, 2);
    mapType.colorMapType = 2;
    const QString truncated = QString::fromUtf8(tgaKitResultText(RESULT_READ_FAILED));
    const HostileCase cases[] = {
        {"65535 x 65535 in 60 bytes", tgaFile(wide, {}, {}, noise(42, 1)), truncated},
        {"run-length 65535 x 65535 in 40 bytes", tgaFile(imageHeader(10, 24, 65535, 65535), {}, {}, runPackets(5, 3)),
         truncated},
        {"packets end in the third of four rows", tgaFile(imageHeader(10, 24, 3, 4), {}, {}, runPackets(8, 3)),
         truncated},
        {"uncompressed rows past the file", tgaFile(imageHeader(2, 24, 3, 4), {}, {}, noise(20, 14)), truncated},
        {"colour-map type 2", tgaFile(mapType, {}, {}, noise(12, 2)), QString()},
        {"width 0", tgaFile(imageHeader(2, 24, 0, 5), {}, {}, {}), QStringLiteral("no pixels")},
    };
    for (const HostileCase &c : cases) {
        SCOPED_TRACE(c.what);
        Outcome named = readFile(writeBytes("hostile.tga", c.file));
        Outcome memory = readMemory(c.file);
        EXPECT_FALSE(named.loaded);
        EXPECT_FALSE(memory.loaded);
        if (!c.reason.isEmpty()) {
            EXPECT_TRUE(named.warning.contains(c.reason)) << named.warning.toStdString();
            EXPECT_TRUE(memory.warning.contains(c.reason)) << memory.warning.toStdString();
        }
    }
}

// Small files of several kinds (tests/support/cut_cases.h) cut at every
// byte, from a file and from memory: a cut before the end of the pixel data
// fails, a longer one (only developer bytes lost) reads the whole file's
// pixels.
TEST(Hostile, CutsAtEveryByte) {
    for (const CutCase &c : cutCases()) {
        SCOPED_TRACE(c.what);
        Outcome full = readFile(writeBytes("cut-full.tga", c.file));
        ASSERT_TRUE(full.loaded) << full.warning.toStdString();
        for (size_t length = 0; length < c.file.size(); ++length) {
            Bytes cut(c.file.begin(), c.file.begin() + std::ptrdiff_t(length));
            Outcome named = readFile(writeBytes("cut.tga", cut));
            Outcome memory = readMemory(cut);
            if (length < c.pixelEnd) {
                EXPECT_FALSE(named.loaded) << "cut to " << length;
                EXPECT_FALSE(memory.loaded) << "cut to " << length;
            } else {
                EXPECT_TRUE(named.loaded && named.picture == full.picture) << "cut to " << length;
                EXPECT_TRUE(memory.loaded && memory.picture == full.picture) << "cut to " << length;
            }
        }
    }
}

// Threads ----------------------------------------------------------------------------------

TEST(Threads, FourReadAtOnce) {
    std::vector<fs::path> files;
    std::vector<Picture> alone;
    for (uint8_t type : {2, 10, 9}) {
        HeaderFields h = type == 9 ? mappedHeader(0, 256, 24, 97, 61) : imageHeader(type, 24, 97, 61);
        h.imageType = type;
        h.descriptor = type == 10 ? 0x20 : 0x00;
        int pixelBytes = type == 9 ? 1 : 3;
        Bytes pixels = noise(97 * 61 * size_t(pixelBytes), type);
        Bytes map = type == 9 ? noise(768, 5) : Bytes{};
        Bytes data = type == 2 ? pixels : rleEncode(pixels, pixelBytes);
        fs::path path = writeBytes("threads-" + std::to_string(type) + ".tga", tgaFile(h, {}, map, data));
        Outcome outcome = readFile(path);
        ASSERT_TRUE(outcome.loaded) << outcome.warning.toStdString();
        files.push_back(path);
        alone.push_back(outcome.picture);
    }
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                size_t which = size_t(round + t) % files.size();
                QImageReader reader(QString::fromStdString(files[which].string()));
                QImage image = reader.read();
                if (image.isNull() || !(pictureOf(image) == alone[which])) ++mismatches[size_t(t)];
            }
        });
    for (std::thread &thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
}

// Every corpus file alike by name, from memory and from a sequential device
// (this also runs where tgahost is not built, under the sanitizers).
TEST(Corpus, ReadsAlikeFromEveryDevice) {
    SKIP_WITHOUT_CORPUS();
    for (const std::string &file : corpusFiles()) {
        SCOPED_TRACE(file);
        Bytes bytes = readBytes(kCorpus / file);
        Outcome named = readFile(kCorpus / file);
        Outcome memory = readMemory(bytes);
        Outcome sequential = readSequential(bytes);
        EXPECT_EQ(named.loaded, memory.loaded);
        EXPECT_EQ(named.loaded, sequential.loaded);
        EXPECT_TRUE(named.picture == memory.picture && named.picture == sequential.picture);
    }
}

// Writing ---------------------------------------------------------------------------------

// A small picture of every kind of pixel a Qt program may hand over.
QImage testImage(QImage::Format format) {
    QImage argb(7, 5, QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x)
            argb.setPixel(x, y, qRgba(x * 36, y * 60, 255 - x * 30, x == 0 ? 0 : 60 + y * 45));
    if (format == QImage::Format_Indexed8) {
        QImage indexed(7, 5, QImage::Format_Indexed8);
        indexed.setColorTable({qRgb(255, 0, 0), qRgb(0, 128, 0), qRgb(1, 2, 3), qRgb(250, 250, 250)});
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x) indexed.setPixel(x, y, uint((x + y) % 4));
        return indexed;
    }
    if (format == QImage::Format_Mono) return argb.convertToFormat(QImage::Format_Mono, Qt::ThresholdDither);
    return argb.convertToFormat(format);
}

// Pillow's reading of a TGA file as RGBA, when /usr/bin/python3 has PIL.
bool pillowPicture(const fs::path &path, Picture *picture) {
    fs::path out = work / "pillow.rgba";
    std::string command =
        "/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
        "im = im.convert('RGBA'); open(sys.argv[2], 'wb').write(b'%d %d ' % im.size + "
        "im.tobytes())\" '" +
        path.string() + "' '" + out.string() + "' 2>/dev/null";
    if (system(command.c_str()) != 0) return false;
    Bytes bytes = readBytes(out);
    std::string text(bytes.begin(), bytes.end());
    size_t first = text.find(' '), second = text.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return false;
    picture->width = std::stoi(text.substr(0, first));
    picture->height = std::stoi(text.substr(first + 1, second - first - 1));
    picture->rgba.assign(bytes.begin() + std::ptrdiff_t(second + 1), bytes.end());
    return true;
}

struct WriteCase {
    QImage::Format format;
    int32_t depth;      // the file's bits per pixel
    int32_t imageType;  // 1 colour-mapped, 2 true colour
};

// QImageWriter to a file, a QBuffer and a QSaveFile: the same bytes each way,
// at the depth the image's kind takes; read back by this plugin and by Pillow
// as the image was (formats without alpha read back opaque).
TEST(Write, RoundTripsThroughQImageWriter) {
    const WriteCase cases[] = {
        {QImage::Format_ARGB32, 32, 2}, {QImage::Format_ARGB32_Premultiplied, 32, 2},
        {QImage::Format_RGB32, 24, 2},  {QImage::Format_RGB888, 24, 2},
        {QImage::Format_RGB16, 24, 2},  {QImage::Format_Indexed8, 8, 1},
        {QImage::Format_Mono, 8, 1},    {QImage::Format_Grayscale8, 8, 1},  // colour-mapped through a gray ramp
    };
    bool pillowSeen = false;
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(int(c.format));
        QImage image = testImage(c.format);
        Picture want = pictureOf(
            c.format == QImage::Format_ARGB32_Premultiplied ? image.convertToFormat(QImage::Format_ARGB32) : image);
        fs::path path = work / "written.tga";
        fs::remove(path);
        QImageWriter writer(QString::fromStdString(path.string()), "tga");
        ASSERT_TRUE(writer.write(image)) << takeMessages().toStdString();
        TgaHeaderView view;
        ASSERT_EQ(tgaKitReadHeaderOfFile(path.c_str(), &view), TGAKIT_OK);
        EXPECT_EQ(view.pixelDepth, c.depth);
        EXPECT_EQ(view.imageType, c.imageType);
        Outcome back = readFile(path);
        EXPECT_TRUE(back.loaded && back.picture == want) << describe(back);
        Picture pillow;
        if (pillowPicture(path, &pillow)) {
            pillowSeen = true;
            EXPECT_TRUE(pillow == want) << "Pillow reads other pixels";
        }

        QByteArray memory;
        QBuffer buffer(&memory);
        buffer.open(QIODevice::WriteOnly);
        ASSERT_TRUE(QImageWriter(&buffer, "tga").write(image));
        Bytes fileBytes = readBytes(path);
        EXPECT_EQ(Bytes(memory.begin(), memory.end()), fileBytes);

        fs::path saved = work / "saved.tga";
        QSaveFile saveFile(QString::fromStdString(saved.string()));
        ASSERT_TRUE(saveFile.open(QIODevice::WriteOnly));
        ASSERT_TRUE(QImageWriter(&saveFile, "tga").write(image));
        ASSERT_TRUE(saveFile.commit());
        EXPECT_EQ(readBytes(saved), fileBytes);
    }
    if (!pillowSeen) std::cout << "Pillow is not there: written files were read back by this plugin only\n";
}

// Without the module -----------------------------------------------------------------------

// ctest runs this with TGAFILTER_MODULE naming a file that does not exist.
TEST(MissingModule, ReadsFailWithTheKitsReason) {
    const char *named = getenv("TGAFILTER_MODULE");
    if (named == nullptr || strstr(named, "no-such-module") == nullptr)
        GTEST_SKIP() << "runs with TGAFILTER_MODULE naming a missing module";
    fs::path path = writeBytes("missing-module.tga", tgaFile(imageHeader(2, 24, 2, 2), {}, {}, noise(12, 3)));
    for (int attempt = 0; attempt < 2; ++attempt) {
        Outcome outcome = readFile(path);
        EXPECT_FALSE(outcome.loaded);
        EXPECT_TRUE(outcome.warning.contains(QString::fromUtf8(named))) << outcome.warning.toStdString();
    }
}

}  // namespace

// Qt's offscreen platform never frees the screen it makes (its QScreen, the
// QObjects and guard pointers around it): under LeakSanitizer (the sanitizer
// build) those blocks are not reported. Qt is built without frame pointers, so
// a report shows only the Qt function that allocated; the plugin allocates no
// QObject of its own per read.
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions();
extern "C" __attribute__((visibility("default"))) const char *__lsan_default_suppressions() {
    return "leak:libqoffscreen.so\n"
           "leak:QPlatformScreen::QPlatformScreen\n"
           "leak:QScreen::QScreen\n"
           "leak:QWindowSystemInterface::handleScreenAdded\n"
           "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
           "leak:QObject::QObject\n";
}

int main(int argc, char **argv) {
    // The module the build made, unless the run names one or tries the
    // installation, where the kit finds the module by itself.
    if (getenv("TGAFILTER_MODULE") == nullptr && getenv("TGAFILTER_QT_TEST_AS_INSTALLED") == nullptr)
        setenv("TGAFILTER_MODULE", TGAFILTER_MODULE_PATH, 1);
    if (getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (getenv("QT_PLUGIN_PATH") == nullptr) setenv("QT_PLUGIN_PATH", BUILT_PLUGIN_DIR, 1);
    work = fs::path(TEST_WORK_DIR) / std::to_string(getpid());
    fs::remove_all(work);
    fs::create_directories(work);
    qInstallMessageHandler(catchMessage);
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    fs::remove_all(work);
    return status;
}
