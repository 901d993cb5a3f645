// SPDX-License-Identifier: MIT
// tgafilter_imageformat.cpp - a Qt image-format plugin (Qt 5 and Qt 6 from
// this one source) that reads TGA files through the shipped module, so that
// every program reading images through QImageReader (Gwenview, Dolphin's
// previews, anything using QImage::load) shows a TGA file as tgahost does.
//
// The plugin decodes nothing itself: the host kit opens the module at run time,
// loads the file through it and converts its rows, upright, under the kit's
// automatic alpha rule, straight into the QImage's memory; a save goes through
// the kit's save into a memory file copied into the device. The module
// reads files by name, so a plain file is named by its descriptor
// (/proc/self/fd/N) and any other device is spooled once into an anonymous
// memory file that is named the same way.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QImage>
#include <QImageIOHandler>
#include <QImageIOPlugin>
#include <QIODevice>
#include <QLoggingCategory>
#include <QVector>
#include <mutex>

#include "tgahostkit.h"

// Qt's QImageReader gives a handler no way to set its error string (a failed
// read is always "Unable to read image data"), so the kit's text goes to this
// category: QT_LOGGING_RULES="tgafilter.imageformat=false" silences it. Its
// debug lines (one a read, to check that this plugin is the one that reads)
// are off unless QT_LOGGING_RULES="tgafilter.imageformat.debug=true".
Q_LOGGING_CATEGORY(tgafilterLog, "tgafilter.imageformat", QtInfoMsg)

namespace {

// The module, opened once for the process ------------------------------------

// Qt unloads image-format plugins only at exit, so the module stays open.
std::once_flag moduleOnce;
TgaModule openedModule;
int32_t moduleResult = RESULT_OPEN_FAILED;
char moduleError[1024];

// The opened module, or null after logging why it could not be opened.
const TgaModule *sharedModule() {
    std::call_once(moduleOnce,
                   [] { moduleResult = tgaKitOpenModule(nullptr, &openedModule, moduleError, sizeof moduleError); });
    if (moduleResult == TGAKIT_OK) return &openedModule;
    qCWarning(tgafilterLog, "%s", moduleError[0] != '\0' ? moduleError : tgaKitResultText(RESULT_OPEN_FAILED));
    return nullptr;
}

// The header at the device's position, without consuming it; false when the
// device holds fewer than a header's bytes.
bool peekHeader(QIODevice *device, TgaHeaderView *view) {
    if (device == nullptr || !device->isReadable()) return false;
    const int32_t headerBytes = tgaKitHeaderBytes();
    QByteArray head = device->peek(headerBytes);
    return tgaKitParseHeader(reinterpret_cast<const uint8_t *>(head.constData()), int32_t(head.size()), view) ==
           TGAKIT_OK;
}

// The QImage format a view's picture takes, from the header alone: the kit's
// natural format under its automatic alpha rule, gray and indices kept.
QImage::Format declaredImageFormat(const TgaHeaderView *view) {
    int32_t alpha = tgaKitDeclaredAlpha(view, TGAKIT_ALPHA_AUTO);
    switch (tgaKitNaturalFormat(view, alpha)) {
    case TGAKIT_FORMAT_INDEX: return QImage::Format_Indexed8;
    case TGAKIT_FORMAT_GRAY: return QImage::Format_Grayscale8;
    case TGAKIT_FORMAT_RGB: return QImage::Format_RGB32;
    default: return QImage::Format_ARGB32;
    }
}

// The bytes a handler reads, as a file name the module can open ----------------

struct Source {
    int spool = -1;  // the anonymous memory file, when the device was copied
    char name[64] = {};
};

// Appends all of bytes to the spool; false when it cannot.
bool writeAll(int spool, const char *bytes, qint64 count) {
    while (count > 0) {
        ssize_t written = write(spool, bytes, size_t(count));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        count -= written;
    }
    return true;
}

// Names the device's bytes from its position on: a plain file at its start by
// its descriptor, anything else (a QBuffer, a network reply, a pipe, a Qt
// resource) copied once into an anonymous memory file. TGAKIT_OK or a result.
int32_t openSource(QIODevice *device, Source *source) {
    auto *file = qobject_cast<QFile *>(device);
    struct stat status;
    if (file != nullptr && file->handle() >= 0 && !device->isSequential() && device->pos() == 0 &&
        fstat(file->handle(), &status) == 0 && S_ISREG(status.st_mode)) {
        snprintf(source->name, sizeof source->name, "/proc/self/fd/%d", file->handle());
        return TGAKIT_OK;
    }
    source->spool = memfd_create("tgafilter-spool", MFD_CLOEXEC);
    if (source->spool < 0) return RESULT_NO_MEMORY;
    snprintf(source->name, sizeof source->name, "/proc/self/fd/%d", source->spool);
    char buffer[65536];
    for (;;) {
        qint64 count = device->read(buffer, sizeof buffer);
        if (count < 0) return RESULT_READ_FAILED;
        // A sequential device (a pipe, a network reply) may have more to come.
        if (count == 0 && (!device->isSequential() || !device->waitForReadyRead(30000))) break;
        if (!writeAll(source->spool, buffer, count)) return RESULT_NO_MEMORY;
    }
    return TGAKIT_OK;
}

void closeSource(Source *source) {
    if (source->spool >= 0) close(source->spool);
    source->spool = -1;
}

// One load into a QImage ---------------------------------------------------------

struct ImageLoad {
    QImage image;  // made when the kit asks for the picture's buffer
};

// Makes the image the kit loads into, once the rows' format is settled: colour
// maps stay indexed, gray stays gray, everything else comes as R, G, B, A
// bytes (Format_RGBA8888's layout), turned into ARGB32 or RGB32 once loaded.
// Its top row's address, or null when it cannot be had.
uint8_t *makeImage(void *context, const TgaKitLoadResult *result, size_t *stride) {
    auto *load = static_cast<ImageLoad *>(context);
    const TgaRowConverter *converter = &result->converter;
    QImage::Format format;
    switch (converter->format) {
    case TGAKIT_FORMAT_INDEX: format = QImage::Format_Indexed8; break;
    case TGAKIT_FORMAT_GRAY: format = QImage::Format_Grayscale8; break;
    case TGAKIT_FORMAT_RGBA: format = QImage::Format_RGBA8888; break;
    default: return nullptr;
    }
    QSize size(converter->width, result->view.height);
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt 6 refuses images above QImageReader::allocationLimit() here.
    struct Allocator : QImageIOHandler {
        static bool allocate(QSize size, QImage::Format format, QImage *image) {
            return allocateImage(size, format, image);
        }
    };
    if (!Allocator::allocate(size, format, &load->image)) return nullptr;
#else
    load->image = QImage(size, format);
    if (load->image.isNull()) return nullptr;
#endif
    // Rows a failed load never reached stay black (and transparent).
    load->image.fill(0);
    if (format == QImage::Format_Indexed8) {
        // All 256 entries, so that every stored index has its colour.
        QVector<QRgb> colors(256);
        for (int i = 0; i < 256; ++i) {
            const uint8_t *entry = converter->palette[i];
            colors[i] = qRgba(entry[0], entry[1], entry[2], entry[3]);
        }
        load->image.setColorTable(colors);
    }
    *stride = size_t(load->image.bytesPerLine());
    return load->image.bits();
}

// The kit's format for a file: its natural one, except that gray with alpha
// and RGB come as RGBA (QImage has no gray-and-alpha format, and RGB32 is four
// bytes a pixel).
int32_t kitFormatFor(const TgaHeaderView *view) {
    int32_t natural = tgaKitNaturalFormat(view, tgaKitDeclaredAlpha(view, TGAKIT_ALPHA_AUTO));
    return natural == TGAKIT_FORMAT_INDEX || natural == TGAKIT_FORMAT_GRAY ? natural : TGAKIT_FORMAT_RGBA;
}

// Loads the named file into image in one module load; TGAKIT_OK, or a result
// word (with why set when the result's own text would not say it).
int32_t loadImage(const char *fileName, QImage *image, QString *why) {
    const TgaModule *module = sharedModule();
    if (module == nullptr) return RESULT_OPEN_FAILED;
    TgaHeaderView view;
    int32_t result = tgaKitReadHeaderOfFile(fileName, &view);
    if (result != TGAKIT_OK) return result;
    if (!view.loadable) {
        *why = QString::fromUtf8(tgaKitRefusalText(&view));
        return RESULT_BAD_FORMAT;
    }
    if (view.width <= 0 || view.height <= 0) {
        *why = QStringLiteral("the picture has no pixels (its width or height is 0)");
        return RESULT_BAD_FORMAT;
    }
    // The kit refuses a file too short for its pixels before asking for the
    // buffer, so a 60-byte file claiming 65535 x 65535 pixels allocates nothing.
    ImageLoad load;
    TgaKitLoadOptions options = {};
    options.format = kitFormatFor(&view);
    options.alphaRule = TGAKIT_ALPHA_AUTO;
    TgaKitLoadResult loaded;
    result = tgaKitLoadPicture(module, fileName, &view, &options, makeImage, &load, &loaded);
    if (result != TGAKIT_OK) return result;
    if (load.image.format() == QImage::Format_RGBA8888) {
        bool opaque = loaded.converter.alphaKind == TGAKIT_ALPHA_NONE || loaded.alphaAllZero;
        // In place: both formats take four bytes a pixel.
        load.image.convertTo(opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32);
    }
    *image = load.image;
    return TGAKIT_OK;
}

// One save from a QImage -------------------------------------------------------------

// The picture the kit saves for image, converted into converted where the
// kit takes no Qt format as it is: colour tables without alpha stay indexed
// (8 bits, colour-mapped), gray stays gray (8 bits), the rest goes as RGBA
// (32 bits) or RGB (24 bits).
TgaKitPicture pictureOf(const QImage &image, QImage *converted, QVector<uint8_t> *palette) {
    TgaKitPicture picture = {};
    bool indexed = image.format() == QImage::Format_Indexed8 || image.format() == QImage::Format_Mono ||
                   image.format() == QImage::Format_MonoLSB;
    if (indexed && !image.hasAlphaChannel() && image.colorCount() > 0) {
        *converted = image.convertToFormat(QImage::Format_Indexed8);
        picture.format = TGAKIT_FORMAT_INDEX;
        picture.paletteColors = converted->colorCount();
        for (QRgb color : converted->colorTable())
            *palette << uint8_t(qRed(color)) << uint8_t(qGreen(color)) << uint8_t(qBlue(color)) << uint8_t(255);
        picture.palette = palette->constData();
    } else if (image.format() == QImage::Format_Grayscale8 || image.format() == QImage::Format_Grayscale16) {
        *converted = image.convertToFormat(QImage::Format_Grayscale8);
        picture.format = TGAKIT_FORMAT_GRAY;
    } else if (image.hasAlphaChannel()) {
        *converted = image.convertToFormat(QImage::Format_RGBA8888);
        picture.format = TGAKIT_FORMAT_RGBA;
    } else {
        *converted = image.convertToFormat(QImage::Format_RGB888);
        picture.format = TGAKIT_FORMAT_RGB;
    }
    picture.width = converted->width();
    picture.height = converted->height();
    picture.pixels = converted->constBits();
    picture.stride = converted->bytesPerLine();
    return picture;
}

// Copies the whole memory file into device; false when the device does not
// take it all.
bool copyInto(int file, QIODevice *device) {
    if (lseek(file, 0, SEEK_SET) != 0) return false;
    char buffer[65536];
    for (;;) {
        ssize_t count = read(file, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) return true;
        if (device->write(buffer, count) != count) return false;
    }
}

// Saves image through the kit into a memory file (the kit's output, written
// in place there) and copies it into device: the device is never written by
// its file name, which a QSaveFile would commit over and a QFile has already
// truncated. TGAKIT_OK, or a result word with why set.
int32_t saveImage(const QImage &image, QIODevice *device, QString *why) {
    const TgaModule *module = sharedModule();
    if (module == nullptr) return RESULT_OPEN_FAILED;
    QImage converted;
    QVector<uint8_t> palette;
    TgaKitPicture picture = pictureOf(image, &converted, &palette);
    TgaKitSaveOptions options = {};
    TgaKitSaveResult saved = {};
    TgaKitOutput output = {};
    char name[64];
    int32_t result = RESULT_CREATE_FAILED;
    int file = memfd_create("tgafilter-save", MFD_CLOEXEC);
    if (file < 0) {
        *why = QStringLiteral("the plugin could not make a memory file: %1").arg(QString::fromUtf8(strerror(errno)));
        return result;
    }
    snprintf(name, sizeof name, "/proc/self/fd/%d", file);
    result = tgaKitOutputBegin(name, TGAKIT_OUTPUT_IN_PLACE, &output);
    if (result != TGAKIT_OK) {
        *why = QString::fromUtf8(output.message);
    } else {
        result = tgaKitSave(module, &picture, &options, &output, &saved);
        if (result != TGAKIT_OK) *why = QString::fromUtf8(saved.message);
        if (result == TGAKIT_OK) {
            result = tgaKitOutputCommit(&output);
            if (result != TGAKIT_OK) *why = QString::fromUtf8(output.message);
        }
        tgaKitOutputAbandon(&output);
    }
    if (result == TGAKIT_OK && !copyInto(file, device)) {
        result = RESULT_WRITE_FAILED;
        *why = device->errorString();
    }
    close(file);
    return result;
}

// The handler ----------------------------------------------------------------------

class TgafilterHandler : public QImageIOHandler {
public:
    bool canRead() const override {
        if (!canReadDevice(device())) return false;
        setFormat("tga");
        return true;
    }

    bool read(QImage *image) override {
        if (done) return false;  // one picture a file
        done = true;
        Source source;
        QString why;
        int32_t result = openSource(device(), &source);
        if (result == TGAKIT_OK) result = loadImage(source.name, image, &why);
        closeSource(&source);
        if (result == TGAKIT_OK) {
            qCDebug(tgafilterLog, "%s: %d x %d read through the tgafilter module", qUtf8Printable(deviceName()),
                    image->width(), image->height());
            return true;
        }
        logFailure(result, why);
        return false;
    }

    bool write(const QImage &image) override {
        QString why;
        int32_t result = image.isNull() ? RESULT_FAIL : saveImage(image, device(), &why);
        if (result == TGAKIT_OK) return true;
        logFailure(result, image.isNull() ? QStringLiteral("the image is empty") : why);
        return false;
    }

    // Size and format come from the header at the device's position, before
    // and without any decoding.
    QVariant option(ImageOption option) const override {
        TgaHeaderView view;
        if ((option != Size && option != ImageFormat) || !peekHeader(device(), &view) || !view.loadable)
            return QVariant();
        if (option == Size) return QSize(view.width, view.height);
        return int(declaredImageFormat(&view));
    }

    bool supportsOption(ImageOption option) const override { return option == Size || option == ImageFormat; }

    // A header the module loads and the kit converts (their acceptance, not a
    // rule of our own: the module also takes depths no TGA kind stores).
    static bool canReadDevice(QIODevice *device) {
        TgaHeaderView view;
        TgaRowConverter probe;
        return peekHeader(device, &view) && view.loadable &&
               tgaKitPrepareConverter(&probe, &view, TGAKIT_FORMAT_NATURAL, TGAKIT_ALPHA_NONE, nullptr, 0, -1) ==
                   TGAKIT_OK;
    }

private:
    // Logs a failed read or write: the device's file name and the reason.
    void logFailure(int32_t result, QString why) const {
        QString name = deviceName();
        if (why.isEmpty()) why = QString::fromUtf8(tgaKitResultText(result));
        qCWarning(tgafilterLog, "%s%s%s", qUtf8Printable(name), name.isEmpty() ? "" : ": ", qUtf8Printable(why));
    }

    // The device's file name, or an empty one for other devices.
    QString deviceName() const {
        auto *file = qobject_cast<QFile *>(device());
        return file != nullptr ? file->fileName() : QString();
    }

    bool done = false;
};

}  // namespace

// The plugin -------------------------------------------------------------------------

class TgafilterPlugin : public QImageIOPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "tgafilter.json")

public:
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override {
        static const QByteArray keys[] = {"tga", "targa", "icb", "vda", "vst"};
        for (const QByteArray &key : keys)
            if (format.compare(key, Qt::CaseInsensitive) == 0) return CanRead | CanWrite;
        if (!format.isEmpty() || device == nullptr || !device->isOpen()) return {};
        return TgafilterHandler::canReadDevice(device) ? CanRead : Capabilities();
    }

    QImageIOHandler *create(QIODevice *device, const QByteArray &format) const override {
        auto *handler = new TgafilterHandler;
        handler->setDevice(device);
        handler->setFormat(format.isEmpty() ? QByteArray("tga") : format);
        return handler;
    }
};

#include "tgafilter_imageformat.moc"
