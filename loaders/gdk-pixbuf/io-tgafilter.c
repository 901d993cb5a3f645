/* SPDX-License-Identifier: MIT */
/*
 * io-tgafilter.c - a gdk-pixbuf loader that reads TGA files through the
 * shipped tgafilter module, so that every GTK program, the file chooser and
 * the desktop thumbnailer show a TGA file as tgahost does.
 *
 * The loader decodes nothing itself: the host kit (libtgahostkit) opens the
 * module at run time (TGAFILTER_MODULE, else libtgafilter.so beside the running
 * program, else beside the kit in the installation's library folder), loads
 * the file through it and converts
 * its rows, upright, to 8-bit RGB or RGBA under the kit's automatic alpha
 * rule. The module reads files by name, so the whole-file entry names the
 * FILE's descriptor (/proc/self/fd/N) and the incremental entry spools the
 * bytes it is given into an anonymous memory file and names that once the
 * last byte has come.
 */
#define _GNU_SOURCE
#define GDK_PIXBUF_ENABLE_BACKEND

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmodule.h>

#include "tgahostkit.h"

/* The module, opened once for the process ------------------------------- */

/* gdk-pixbuf never unloads a loader, so the module stays open too; a module
 * that cannot be opened fails every load with the kit's reason. */

static GOnce moduleOnce = G_ONCE_INIT;
static TgaModule openedModule;
static char moduleError[1024];

static gpointer openModuleOnce(gpointer unused) {
    (void)unused;
    int32_t result = tgaKitOpenModule(NULL, &openedModule, moduleError, sizeof moduleError);
    return GINT_TO_POINTER(result == TGAKIT_OK);
}

/* The opened module, or null with error set. */
static const TgaModule *sharedModule(GError **error) {
    if (GPOINTER_TO_INT(g_once(&moduleOnce, openModuleOnce, NULL))) return &openedModule;
    /* The kit's text names the module's file and every place it looked. */
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                        moduleError[0] != '\0' ? moduleError : tgaKitResultText(RESULT_OPEN_FAILED));
    return NULL;
}

/* Errors ------------------------------------------------------------------ */

/* The GdkPixbufError that fits a result word. */
static GdkPixbufError errorCodeOf(int32_t result) {
    switch (result) {
    case RESULT_NO_MEMORY: return GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
    case RESULT_READ_FAILED:
    case RESULT_BAD_FORMAT: return GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    case RESULT_FAIL:
    case RESULT_BAD_BPP: return GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
    default: return GDK_PIXBUF_ERROR_FAILED;
    }
}

/* Sets error to the result's text; a refused header also names the header
 * fields the module decides by. */
static void setResultError(GError **error, int32_t result, const TgaHeaderView *view) {
    if (result == RESULT_BAD_FORMAT && view != NULL && view->bytesRead == tgaKitHeaderBytes())
        g_set_error(error, GDK_PIXBUF_ERROR, errorCodeOf(result),
                    "%s (image type %d, colour-map type %d, %d bits per pixel, %d x %d)", tgaKitResultText(result),
                    (int)view->imageType, (int)view->colorMapType, (int)view->pixelDepth, (int)view->width,
                    (int)view->height);
    else
        g_set_error_literal(error, GDK_PIXBUF_ERROR, errorCodeOf(result), tgaKitResultText(result));
}

/* One load into a pixbuf -------------------------------------------------- */

typedef struct PixbufLoad {
    TgaKitLoadResult result;                  /* filled by the kit before the first row */
    GdkPixbuf *pixbuf;                        /* made at the first row; owned here */
    GdkPixbufModulePreparedFunc preparedFunc; /* null for whole-file loads */
    gpointer userData;
    int32_t made; /* makePixbuf's answer: TGAKIT_OK, or why there is no pixbuf */
} PixbufLoad;

/* Makes the pixbuf for the rows the kit delivers; a result word. */
static int32_t makePixbuf(PixbufLoad *load, const TgaRowConverter *converter) {
    const TgaHeaderView *view = &load->result.view;
    gboolean hasAlpha;
    if (converter->format == TGAKIT_FORMAT_RGBA)
        hasAlpha = TRUE;
    else if (converter->format == TGAKIT_FORMAT_RGB)
        hasAlpha = FALSE;
    else
        return RESULT_FAIL;
    /* A 60-byte file may claim 65535 x 65535 pixels: no picture is allocated
     * for a file too short to hold its pixels. */
    if (!view->holdsPixels) return RESULT_READ_FAILED;
    load->pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, hasAlpha, 8, converter->width, view->height);
    if (load->pixbuf == NULL) return RESULT_NO_MEMORY;
    /* Rows a failed load never reached stay black (and transparent). */
    gdk_pixbuf_fill(load->pixbuf, 0);
    if (load->preparedFunc != NULL) load->preparedFunc(load->pixbuf, NULL, load->userData);
    return TGAKIT_OK;
}

/* The kit's picture buffer: the pixbuf, made once the rows' format is
 * settled; the kit converts each row straight into its place. A picture
 * without pixels gets none. */
static uint8_t *pixbufRows(void *context, const TgaKitLoadResult *result, size_t *stride) {
    PixbufLoad *load = context;
    const TgaRowConverter *converter = &result->converter;
    *stride = 0;
    if (converter->width <= 0 || result->view.height <= 0) {
        static uint8_t nothing[1];
        return nothing; /* rows without pixels: nothing to show */
    }
    load->made = makePixbuf(load, converter);
    if (load->made != TGAKIT_OK) return NULL;
    *stride = (size_t)gdk_pixbuf_get_rowstride(load->pixbuf);
    return gdk_pixbuf_get_pixels(load->pixbuf);
}

/* Loads fileName through the module into a new pixbuf; null with error set
 * on failure. preparedFunc, when not null, is told of the pixbuf as soon as it
 * is made. */
static GdkPixbuf *loadPixbuf(const char *fileName, GdkPixbufModulePreparedFunc preparedFunc, gpointer userData,
                             GError **error) {
    const TgaModule *module = sharedModule(error);
    if (module == NULL) return NULL;
    PixbufLoad *load = g_try_new0(PixbufLoad, 1);
    if (load == NULL) {
        setResultError(error, RESULT_NO_MEMORY, NULL);
        return NULL;
    }
    load->preparedFunc = preparedFunc;
    load->userData = userData;
    load->made = TGAKIT_OK;
    TgaKitLoadOptions options = {0};
    options.format = TGAKIT_FORMAT_RGB;
    options.alphaRule = TGAKIT_ALPHA_AUTO;
    /* RGBA where the file declares alpha (the kit writes an all-zero alpha
     * opaque), RGB otherwise; gray and colour-mapped files are widened too.
     * The view goes on to the load, which reads no header again. */
    TgaHeaderView declared;
    int32_t viewed = tgaKitReadHeaderOfFile(fileName, &declared);
    if (viewed == TGAKIT_OK && tgaKitDeclaredAlpha(&declared, TGAKIT_ALPHA_AUTO) != TGAKIT_ALPHA_NONE)
        options.format = TGAKIT_FORMAT_RGBA;
    int32_t result = tgaKitLoadPicture(module, fileName, viewed == TGAKIT_OK ? &declared : NULL, &options, pixbufRows,
                                       load, &load->result);
    /* The pixbuf's own refusal (RESULT_NO_MEMORY from a null buffer) says why. */
    if (result == RESULT_NO_MEMORY && load->made != TGAKIT_OK) result = load->made;
    GdkPixbuf *pixbuf = NULL;
    if (result != TGAKIT_OK) {
        setResultError(error, result, &load->result.view);
    } else if (load->pixbuf == NULL) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                            "the picture has no pixels (its width or height is 0)");
    } else {
        pixbuf = g_object_ref(load->pixbuf);
    }
    g_clear_object(&load->pixbuf);
    g_free(load);
    return pixbuf;
}

/* The bytes of a stream, into a new anonymous memory file: its descriptor, or
 * -1 with error set. */
static int spoolStream(FILE *stream, GError **error);

/* Whole-file entry ---------------------------------------------------------- */

static GdkPixbuf *tgafilterLoad(FILE *f, GError **error) {
    int descriptor = fileno(f);
    int spooled = -1;
    struct stat status;
    /* A regular file is named as it is; anything else is copied first, since
     * the module reads by name and seeks. */
    if (descriptor < 0 || fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        spooled = spoolStream(f, error);
        if (spooled < 0) return NULL;
        descriptor = spooled;
    }
    char name[64];
    g_snprintf(name, sizeof name, "/proc/self/fd/%d", descriptor);
    GdkPixbuf *pixbuf = loadPixbuf(name, NULL, NULL, error);
    if (spooled >= 0) close(spooled);
    return pixbuf;
}

/* Incremental entry --------------------------------------------------------- */

typedef struct IncrementalLoad {
    GdkPixbufModuleSizeFunc sizeFunc;
    GdkPixbufModulePreparedFunc preparedFunc;
    GdkPixbufModuleUpdatedFunc updatedFunc;
    gpointer userData;
    int spool;          /* the anonymous memory file */
    char spoolName[64]; /* /proc/self/fd/N of it */
    guint64 spooledBytes;
    gboolean sizeTold; /* sizeFunc has been called */
    gboolean sizeOnly; /* the caller wants the size only: the rest is dropped */
} IncrementalLoad;

/* A new anonymous memory file, or -1 with error set. */
static int newSpool(GError **error) {
    int spool = memfd_create("tgafilter-spool", MFD_CLOEXEC);
    if (spool < 0)
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                    "the loader could not make a memory file for the data: %s", g_strerror(errno));
    return spool;
}

/* Appends all of bytes to the spool; FALSE with error set when it cannot. */
static gboolean writeAll(int spool, const guchar *bytes, size_t count, GError **error) {
    while (count > 0) {
        ssize_t written = write(spool, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                        "the loader could not keep the data in memory: %s",
                        written < 0 ? g_strerror(errno) : "no space");
            return FALSE;
        }
        bytes += written;
        count -= (size_t)written;
    }
    return TRUE;
}

static int spoolStream(FILE *stream, GError **error) {
    int spool = newSpool(error);
    if (spool < 0) return -1;
    guchar buffer[65536];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, stream)) > 0) {
        if (!writeAll(spool, buffer, count, error)) goto fail;
    }
    if (ferror(stream)) {
        setResultError(error, RESULT_READ_FAILED, NULL);
        goto fail;
    }
    return spool;
fail:
    close(spool);
    return -1;
}

static gpointer tgafilterBeginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                                   GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError **error) {
    /* Open the module first, so that a missing module fails at once. */
    if (sharedModule(error) == NULL) return NULL;
    IncrementalLoad *load = g_try_new0(IncrementalLoad, 1);
    if (load == NULL) {
        setResultError(error, RESULT_NO_MEMORY, NULL);
        return NULL;
    }
    load->spool = newSpool(error);
    if (load->spool < 0) {
        g_free(load);
        return NULL;
    }
    g_snprintf(load->spoolName, sizeof load->spoolName, "/proc/self/fd/%d", load->spool);
    load->sizeFunc = sizeFunc;
    load->preparedFunc = preparedFunc;
    load->updatedFunc = updatedFunc;
    load->userData = userData;
    return load;
}

/* Tells the size once the header has come and the module would take it. */
static void tellSize(IncrementalLoad *load) {
    TgaHeaderView view;
    load->sizeTold = TRUE;
    if (tgaKitReadHeaderOfFile(load->spoolName, &view) != TGAKIT_OK || !view.loadable || view.width <= 0 ||
        view.height <= 0 || load->sizeFunc == NULL)
        return;
    gint width = view.width;
    gint height = view.height;
    load->sizeFunc(&width, &height, load->userData);
    if (width == 0 || height == 0) load->sizeOnly = TRUE;
}

static gboolean tgafilterLoadIncrement(gpointer context, const guchar *bytes, guint count, GError **error) {
    IncrementalLoad *load = context;
    if (load->sizeOnly) return TRUE;
    if (!writeAll(load->spool, bytes, count, error)) return FALSE;
    load->spooledBytes += count;
    /* The size is known once the header has come. */
    if (!load->sizeTold && load->spooledBytes >= (guint64)tgaKitHeaderBytes()) tellSize(load);
    return TRUE;
}

static gboolean tgafilterStopLoad(gpointer context, GError **error) {
    IncrementalLoad *load = context;
    gboolean ok = TRUE;
    if (!load->sizeOnly) {
        GdkPixbuf *pixbuf = loadPixbuf(load->spoolName, load->preparedFunc, load->userData, error);
        if (pixbuf == NULL) {
            ok = FALSE;
        } else {
            if (load->updatedFunc != NULL)
                load->updatedFunc(pixbuf, 0, 0, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                                  load->userData);
            g_object_unref(pixbuf);
        }
    }
    close(load->spool);
    g_free(load);
    return ok;
}

/* The module interface ------------------------------------------------------ */

/* TGA has no magic number. These patterns give bytes 1 and 2 (colour-map type
 * and image type) of every header the module loads. They score as high as the
 * patterns of gdk-pixbuf's own TGA loader, and higher for true-colour files
 * with an empty colour-map field, so that this loader wins wherever both
 * match; where the scores tie (and where gdk-pixbuf picks by MIME type), the
 * loader read last from the module file comes first, and
 * gdk-pixbuf-query-loaders writes "tgafilter" after "tga". Mask characters:
 * 'x' any byte, 'z' a zero byte, ' ' the byte as given. */
static GdkPixbufModulePattern tgaSignature[] = {
    {" \x01\x01", "x  ", 100},        /* colour-mapped */
    {" \x01\x09", "x  ", 100},        /* colour-mapped, run-length */
    {"  \x02     ", "xz zzzzz", 100}, /* true colour, no colour map */
    {"  \x0a     ", "xz zzzzz", 100}, /* true colour, run-length, no colour map */
    {"  \x02", "xz ", 99},            /* true colour */
    {"  \x03", "xz ", 100},           /* gray */
    {"  \x0a", "xz ", 100},           /* true colour, run-length */
    {"  \x0b", "xz ", 100},           /* gray, run-length */
    {" \x01\x02", "x  ", 80},         /* true colour with a colour map stepped over */
    {" \x01\x0a", "x  ", 80},
    {" \x01\x03", "x  ", 80},
    {" \x01\x0b", "x  ", 80},
    {NULL, NULL, 0}};

static gchar *tgaMimeTypes[] = {"image/x-tga", NULL};
static gchar *tgaExtensions[] = {"tga", "targa", "icb", "vda", "vst", NULL};

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info);

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module) {
    module->load = tgafilterLoad;
    module->begin_load = tgafilterBeginLoad;
    module->stop_load = tgafilterStopLoad;
    module->load_increment = tgafilterLoadIncrement;
}

/* The format is named "tga", as gdk-pixbuf's own TGA loader is: a program that
 * asks for a loader by MIME type (eog, anything that opens files by content
 * type) is handed the first format listing "image/x-tga" in the module file's
 * order and then the module of that format's *name* that was read last; the
 * sniffing look-up takes the last loader read as well. With the same name and
 * a file name that sorts after libpixbufloader-tga.so, both look-ups come
 * here (docs/gdk-pixbuf-loader.md). The description and the licence tell the
 * two loaders apart in gdk_pixbuf_get_formats(). */
G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info) {
    info->name = "tga";
    info->signature = tgaSignature;
    info->description = "Targa (tgafilter module)";
    info->mime_types = tgaMimeTypes;
    info->extensions = tgaExtensions;
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = "MIT";
}
