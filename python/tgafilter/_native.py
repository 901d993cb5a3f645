# SPDX-License-Identifier: MIT
"""The shipped libraries through ctypes: the records of tgafilter.h and
tgahostkit.h as ctypes structures (member for member, so that the layout is
the C compiler's), the callback types, and the opening of the kernel library,
the host kit and the module.

Where the libraries are found, first match wins:
  1. $TGAFILTER_MODULE names the module; the kernel library and the kit are
     the ones beside it.
  2. The installation's library folder, which cmake --install writes into
     _installed.py relative to this package's folder; a wheel's build
     writes "." there: the package's own folder, which holds the libraries.
  3. A build tree: $TGAFILTER_BUILD_DIR, else the folder "build" of the
     source tree this package sits in (python/tgafilter in the repository),
     so that PYTHONPATH=python works after scripts/build.sh.
"""
import ctypes
import os
import threading

# Result words (tgafilter.h, tgahostkit.h).
RESULT_OK = 1
RESULT_FAIL = 0
RESULT_NO_MEMORY = -1
RESULT_WRITE_FAILED = -5
RESULT_READ_FAILED = -7
RESULT_NO_FILE_NAME = -8
RESULT_BAD_FORMAT = -9
RESULT_OPEN_FAILED = -10
RESULT_CREATE_FAILED = -14
RESULT_BAD_BPP = -27
RESULT_BAD_CONVERSION = -28
TGAKIT_OK = 1
TGAKIT_FILE_CHANGED = -40
TGAKIT_TEMPORARY_FAILED = -41

ORIENT_TOP_DOWN = 0
ORIENT_BOTTOM_UP = 2
COLORORDER_INDEXED = 0
COLORORDER_STORED = 1
ROWFLAG_UNCOMPRESSED = 0x20

OPEN_READ_ONLY = 0x0
OPEN_BINARY = 0x8000
PERMIT_READ = 0x100
KERNEL_PALETTE_BYTES = 1024

TGA_COMPRESSION_TEXT_SIZE = 32

# TgaImageClass
CLASS_NONE, CLASS_COLOR_MAPPED, CLASS_TRUE_COLOR, CLASS_GRAY = 0, 1, 2, 3
# TgaKitWarning bits that change what info shows
WARN_DATE_INVALID, WARN_JOB_TIME_INVALID = 0x20, 0x40
# TgaAlphaRule
ALPHA_RULES = {"auto": 0, "keep": 1, "opaque": 2}
# TgaAlphaKind
ALPHA_NONE, ALPHA_STRAIGHT, ALPHA_PREMULTIPLIED = 0, 1, 2
ALPHA_KIND_NAMES = {ALPHA_NONE: "none", ALPHA_STRAIGHT: "straight", ALPHA_PREMULTIPLIED: "premultiplied"}
# TgaPixelFormat
FORMAT_NATURAL, FORMAT_GRAY, FORMAT_GRAY_ALPHA, FORMAT_RGB, FORMAT_RGBA, FORMAT_INDEX = range(6)
# The formats under Pillow's mode names.
FORMAT_MODES = {FORMAT_GRAY: "L", FORMAT_GRAY_ALPHA: "LA", FORMAT_RGB: "RGB", FORMAT_RGBA: "RGBA",
                FORMAT_INDEX: "P"}
FORMAT_MODES_INVERSE = {mode: fmt for fmt, mode in FORMAT_MODES.items()}

HostWord = ctypes.c_ssize_t  # TgaHostWord: intptr_t


# -- tgafilter.h -------------------------------------------------------------

class ImageInfo(ctypes.Structure):
    _fields_ = [
        ("formatId", ctypes.c_int32),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("bitsPerPixel", ctypes.c_int32),
        ("imageSize", ctypes.c_uint32),
        ("compression", ctypes.c_char * TGA_COMPRESSION_TEXT_SIZE),
        ("orientation", ctypes.c_int32),
        ("colorOrder", ctypes.c_int32),
    ]


class InfoRequest(ctypes.Structure):
    _fields_ = [
        ("hostReserved", HostWord),
        ("file", ctypes.c_int32),
        ("info", ctypes.POINTER(ImageInfo)),
    ]


class BitmapDesc(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("bitsPerPixel", ctypes.c_int32),
        ("colors", ctypes.c_int32),
        ("palette", ctypes.c_void_p),
        ("orientation", ctypes.c_int32),
        ("colorOrder", ctypes.c_int32),
    ]


RowCallback = ctypes.CFUNCTYPE(ctypes.c_int32, HostWord, ctypes.POINTER(BitmapDesc), ctypes.c_void_p,
                               ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, HostWord)


class LoadRequest(ctypes.Structure):
    _fields_ = [
        ("fileName", ctypes.c_char_p),
        ("bitmap", ctypes.POINTER(BitmapDesc)),
        ("rowCallback", RowCallback),
        ("callbackParam", HostWord),
        ("bufferSizeHint", ctypes.c_int32),
        ("firstRow", ctypes.c_int32),
        ("rowCount", ctypes.c_int32),
        ("callbackContext", HostWord),
    ]


BeginConversion = ctypes.CFUNCTYPE(
    ctypes.c_int32, ctypes.POINTER(BitmapDesc), ctypes.POINTER(ctypes.POINTER(BitmapDesc)), ctypes.c_int32,
    ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_void_p), ctypes.c_int32, HostWord, HostWord,
    ctypes.POINTER(ctypes.c_void_p))
GetConvertedRow = ctypes.CFUNCTYPE(
    ctypes.c_int32, ctypes.POINTER(BitmapDesc), ctypes.POINTER(BitmapDesc), ctypes.c_void_p, ctypes.c_int32,
    ctypes.c_int32, ctypes.c_int32, HostWord, HostWord, ctypes.c_void_p)
EndConversion = ctypes.CFUNCTYPE(
    ctypes.c_int32, ctypes.POINTER(BitmapDesc), ctypes.POINTER(ctypes.POINTER(BitmapDesc)),
    ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_void_p))


class SaveRequest(ctypes.Structure):
    _fields_ = [
        ("fileName", ctypes.c_char_p),
        ("bitmap", ctypes.POINTER(BitmapDesc)),
        ("bitsPerPixel", ctypes.c_int32),
        ("conversionFlags", ctypes.c_int32),
        ("conversionArg1", HostWord),
        ("conversionArg2", HostWord),
        ("beginConversion", BeginConversion),
        ("endConversion", EndConversion),
        ("getConvertedRow", GetConvertedRow),
    ]


InfoFunction = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.POINTER(InfoRequest))
LoadFunction = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.POINTER(LoadRequest))
SaveFunction = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.POINTER(SaveRequest))


# -- tgahostkit.h ------------------------------------------------------------

class TgaModule(ctypes.Structure):
    _fields_ = [
        ("handle", ctypes.c_void_p),
        ("info", InfoFunction),
        ("load", LoadFunction),
        ("save", SaveFunction),
        ("path", ctypes.c_char * 4096),
    ]


class TgaExtension(ctypes.Structure):
    _fields_ = [
        ("present", ctypes.c_int32),
        ("attributesType", ctypes.c_int32),
        ("authorName", ctypes.c_char * 41),
        ("comments", (ctypes.c_char * 81) * 4),
        ("jobName", ctypes.c_char * 41),
        ("softwareId", ctypes.c_char * 41),
        ("softwareLetter", ctypes.c_char),
        ("year", ctypes.c_int32), ("month", ctypes.c_int32), ("day", ctypes.c_int32),
        ("hour", ctypes.c_int32), ("minute", ctypes.c_int32), ("second", ctypes.c_int32),
        ("jobHours", ctypes.c_int32), ("jobMinutes", ctypes.c_int32), ("jobSeconds", ctypes.c_int32),
        ("softwareVersion", ctypes.c_int32),
        ("keyColor", ctypes.c_uint32),
        ("aspectNumerator", ctypes.c_int32), ("aspectDenominator", ctypes.c_int32),
        ("gammaNumerator", ctypes.c_int32), ("gammaDenominator", ctypes.c_int32),
        ("colorCorrectionOffset", ctypes.c_uint32), ("postageStampOffset", ctypes.c_uint32),
        ("scanLineOffset", ctypes.c_uint32),
        ("stampWidth", ctypes.c_int32), ("stampHeight", ctypes.c_int32),
    ]


class TgaFileIdentity(ctypes.Structure):
    _fields_ = [
        ("known", ctypes.c_int32),
        ("reserved", ctypes.c_int32),
        ("device", ctypes.c_uint64),
        ("inode", ctypes.c_uint64),
        ("size", ctypes.c_int64),
        ("modifiedSeconds", ctypes.c_int64),
        ("modifiedNanoseconds", ctypes.c_int64),
    ]


class TgaHeaderView(ctypes.Structure):
    _fields_ = [
        ("bytesRead", ctypes.c_int32),
        ("idLength", ctypes.c_int32), ("colorMapType", ctypes.c_int32), ("imageType", ctypes.c_int32),
        ("colorMapFirst", ctypes.c_int32), ("colorMapLength", ctypes.c_int32),
        ("colorMapEntrySize", ctypes.c_int32),
        ("xOrigin", ctypes.c_int32), ("yOrigin", ctypes.c_int32), ("width", ctypes.c_int32),
        ("height", ctypes.c_int32), ("pixelDepth", ctypes.c_int32), ("descriptor", ctypes.c_int32),
        ("imageClass", ctypes.c_int32),
        ("runLength", ctypes.c_int32),
        ("attributeBits", ctypes.c_int32),
        ("rightToLeft", ctypes.c_int32),
        ("topToBottom", ctypes.c_int32),
        ("pixelBytes", ctypes.c_int32),
        ("loadable", ctypes.c_int32),
        ("describable", ctypes.c_int32),
        ("warnings", ctypes.c_uint32),
        ("fileSize", ctypes.c_int64),
        ("imageId", ctypes.c_uint8 * 256),
        ("imageIdBytes", ctypes.c_int32),
        ("extension", TgaExtension),
        ("hostDepth", ctypes.c_int32),
        ("pixelDataOffset", ctypes.c_int64),
        ("fewestDataBytes", ctypes.c_int64),
        ("holdsPixels", ctypes.c_int32),
        ("startBytes", ctypes.c_uint8 * 18),
        ("colorMapAlphaRead", ctypes.c_int32),
        ("colorMapAlpha", ctypes.c_uint8 * 256),
        ("identity", TgaFileIdentity),
    ]


class TgaRowConverter(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int32),
        ("pixelBytes", ctypes.c_int32),
        ("storedKind", ctypes.c_int32),
        ("format", ctypes.c_int32),
        ("alphaKind", ctypes.c_int32),
        ("mirror", ctypes.c_int32),
        ("paletteColors", ctypes.c_int32),
        ("paletteHasAlpha", ctypes.c_int32),
        ("palette", (ctypes.c_uint8 * 4) * 256),
    ]


class TgaBand(ctypes.Structure):
    _fields_ = [("firstRow", ctypes.c_int32), ("rowCount", ctypes.c_int32)]


RowSink = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.POINTER(TgaRowConverter), ctypes.c_int32,
                           ctypes.POINTER(ctypes.c_uint8))


class TgaKitLoadOptions(ctypes.Structure):
    _fields_ = [
        ("format", ctypes.c_int32),
        ("alphaRule", ctypes.c_int32),
        ("bandHeight", ctypes.c_int32),
        ("bufferSizeHint", ctypes.c_int32),
    ]


class TgaKitLoadResult(ctypes.Structure):
    _fields_ = [
        ("view", TgaHeaderView),
        ("converter", TgaRowConverter),
        ("alphaAllZero", ctypes.c_int32),
        ("rowsDelivered", ctypes.c_int32),
    ]


# TgaKitPictureBuffer: (context, result, stride) -> the picture's top row.
PictureBuffer = ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(TgaKitLoadResult),
                                 ctypes.POINTER(ctypes.c_size_t))


# Every record mirrored here, for the layout check against the C headers.
RECORDS = {
    "ImageInfo": ImageInfo, "InfoRequest": InfoRequest, "BitmapDesc": BitmapDesc, "LoadRequest": LoadRequest,
    "SaveRequest": SaveRequest, "TgaModule": TgaModule, "TgaExtension": TgaExtension,
    "TgaFileIdentity": TgaFileIdentity, "TgaHeaderView": TgaHeaderView, "TgaRowConverter": TgaRowConverter, "TgaBand": TgaBand,
    "TgaKitLoadOptions": TgaKitLoadOptions, "TgaKitLoadResult": TgaKitLoadResult,
}

# (library attribute, function, result type, argument types)
_KERNEL_FUNCTIONS = [
    ("kernelOpen", ctypes.c_int32, [ctypes.c_char_p, ctypes.c_int32, ctypes.c_int32]),
    ("kernelClose", ctypes.c_int32, [ctypes.c_int32]),
    ("kernelPaletteColors", ctypes.c_int32, [ctypes.c_void_p]),
    ("kernelPaletteEntries", ctypes.c_void_p, [ctypes.c_void_p]),
    ("kernelDestroyPalette", None, [ctypes.c_void_p]),
]
_KIT_FUNCTIONS = [
    ("tgaKitOpenModule", ctypes.c_int32,
     [ctypes.c_char_p, ctypes.POINTER(TgaModule), ctypes.c_char_p, ctypes.c_size_t]),
    ("tgaKitCloseModule", None, [ctypes.POINTER(TgaModule)]),
    ("tgaKitResultText", ctypes.c_char_p, [ctypes.c_int32]),
    ("tgaKitResultName", ctypes.c_char_p, [ctypes.c_int32]),
    ("tgaKitReadHeader", ctypes.c_int32, [ctypes.c_int32, ctypes.POINTER(TgaHeaderView)]),
    ("tgaKitReadHeaderOfFile", ctypes.c_int32, [ctypes.c_char_p, ctypes.POINTER(TgaHeaderView)]),
    ("tgaKitHeaderBytes", ctypes.c_int32, []),
    ("tgaKitParseHeader", ctypes.c_int32, [ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(TgaHeaderView)]),
    ("tgaKitWarningText", ctypes.c_char_p, [ctypes.c_uint32]),
    ("tgaKitRefusalText", ctypes.c_char_p, [ctypes.POINTER(TgaHeaderView)]),
    ("tgaKitDeclaredAlpha", ctypes.c_int32, [ctypes.POINTER(TgaHeaderView), ctypes.c_int32]),
    ("tgaKitNaturalFormat", ctypes.c_int32, [ctypes.POINTER(TgaHeaderView), ctypes.c_int32]),
    ("tgaKitFormatBytes", ctypes.c_int32, [ctypes.c_int32]),
    ("tgaKitPrepareConverter", ctypes.c_int32,
     [ctypes.POINTER(TgaRowConverter), ctypes.POINTER(TgaHeaderView), ctypes.c_int32, ctypes.c_int32,
      ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32]),
    ("tgaKitConvertRow", None, [ctypes.POINTER(TgaRowConverter), ctypes.c_void_p, ctypes.c_void_p]),
    ("tgaKitBandCount", ctypes.c_int32, [ctypes.POINTER(TgaHeaderView), ctypes.c_int32]),
    ("tgaKitBand", TgaBand, [ctypes.POINTER(TgaHeaderView), ctypes.c_int32, ctypes.c_int32]),
    ("tgaKitPictureRow", ctypes.c_int32, [ctypes.POINTER(TgaHeaderView), ctypes.POINTER(TgaBand), ctypes.c_int32]),
    ("tgaKitLoad", ctypes.c_int32,
     [ctypes.POINTER(TgaModule), ctypes.c_char_p, ctypes.POINTER(TgaKitLoadOptions), RowSink, ctypes.c_void_p,
      ctypes.POINTER(TgaKitLoadResult)]),
    ("tgaKitLoadWithView", ctypes.c_int32,
     [ctypes.POINTER(TgaModule), ctypes.c_char_p, ctypes.POINTER(TgaHeaderView), ctypes.POINTER(TgaKitLoadOptions),
      RowSink, ctypes.c_void_p, ctypes.POINTER(TgaKitLoadResult)]),
    ("tgaKitLoadPicture", ctypes.c_int32,
     [ctypes.POINTER(TgaModule), ctypes.c_char_p, ctypes.POINTER(TgaHeaderView), ctypes.POINTER(TgaKitLoadOptions),
      PictureBuffer, ctypes.c_void_p, ctypes.POINTER(TgaKitLoadResult)]),
]

# -- the kit's save and safe output (tgahostkit.h) ---------------------------

TGAKIT_OUTPUT_NO_CLOBBER = 0x1
TGAKIT_OUTPUT_IN_PLACE = 0x2
TGAKIT_PATH_BYTES = 4096


class TgaKitOutput(ctypes.Structure):
    _fields_ = [
        ("path", ctypes.c_char * TGAKIT_PATH_BYTES),
        ("descriptor", ctypes.c_int32),
        ("replacing", ctypes.c_int32),
        ("inPlace", ctypes.c_int32),
        ("clobberRefused", ctypes.c_int32),
        ("systemError", ctypes.c_int32),
        ("message", ctypes.c_char * 256),
        ("finalPath", ctypes.c_char * TGAKIT_PATH_BYTES),
        ("flags", ctypes.c_int32),
        ("mode", ctypes.c_int32),
        ("active", ctypes.c_int32),
    ]


RowSource = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p)
Quantizer = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p,
                             ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_int32))


class TgaKitPicture(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("format", ctypes.c_int32),
        ("pixels", ctypes.c_void_p),
        ("stride", ctypes.c_int64),
        ("rowSource", RowSource),
        ("rowContext", ctypes.c_void_p),
        ("palette", ctypes.c_void_p),
        ("paletteColors", ctypes.c_int32),
    ]


class TgaKitSaveOptions(ctypes.Structure):
    _fields_ = [
        ("bitsPerPixel", ctypes.c_int32),
        ("extension", ctypes.POINTER(TgaExtension)),
        ("quantizer", Quantizer),
        ("quantizerContext", ctypes.c_void_p),
    ]


class TgaKitSaveResult(ctypes.Structure):
    _fields_ = [
        ("bitsPerPixel", ctypes.c_int32),
        ("alphaBits", ctypes.c_int32),
        ("colors", ctypes.c_int32),
        ("quantized", ctypes.c_int32),
        ("distinctColors", ctypes.c_int32),
        ("widthLimit", ctypes.c_int32),
        ("fittingDepths", ctypes.c_int32),
        ("tooWide", ctypes.c_int32),
        ("fileSize", ctypes.c_int64),
        ("message", ctypes.c_char * 256),
    ]


RECORDS.update({"TgaKitOutput": TgaKitOutput, "TgaKitPicture": TgaKitPicture,
                "TgaKitSaveOptions": TgaKitSaveOptions, "TgaKitSaveResult": TgaKitSaveResult})
_KIT_FUNCTIONS += [
    ("tgaKitOutputBegin", ctypes.c_int32, [ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(TgaKitOutput)]),
    ("tgaKitOutputCommit", ctypes.c_int32, [ctypes.POINTER(TgaKitOutput)]),
    ("tgaKitOutputAbandon", None, [ctypes.POINTER(TgaKitOutput)]),
    ("tgaKitDefaultSaveDepth", ctypes.c_int32, [ctypes.c_int32]),
    ("tgaKitSave", ctypes.c_int32,
     [ctypes.POINTER(TgaModule), ctypes.POINTER(TgaKitPicture), ctypes.POINTER(TgaKitSaveOptions),
      ctypes.POINTER(TgaKitOutput), ctypes.POINTER(TgaKitSaveResult)]),
]

MODULE_NAME = "libtgafilter.so"
KERNEL_NAME = "libtgakernel.so"
KIT_NAME = "libtgahostkit.so"


class LibraryNotFound(OSError):
    """The shipped libraries could not be found or opened."""


def _package_folder():
    return os.path.dirname(os.path.abspath(__file__))


def _installed_library_folder():
    try:
        from . import _installed
    except ImportError:
        return None
    return os.path.normpath(os.path.join(_package_folder(), _installed.LIBRARY_FOLDER_FROM_PACKAGE))


def _build_tree_candidates():
    build = os.environ.get("TGAFILTER_BUILD_DIR")
    if build:
        return [build]
    source_root = os.path.dirname(os.path.dirname(_package_folder()))
    return [os.path.join(source_root, "build")]


def _existing(folder, name):
    path = os.path.join(folder, name)
    return path if os.path.exists(path) else None


def locate():
    """(module, kernel, kit) paths, or LibraryNotFound naming every place tried."""
    module = os.environ.get("TGAFILTER_MODULE")
    if module:
        if not os.path.exists(module):
            raise LibraryNotFound("the module named by $TGAFILTER_MODULE does not exist: " + module)
        candidates = [os.path.abspath(module)]
    else:
        folders = [folder for folder in [_installed_library_folder()] + _build_tree_candidates() if folder]
        candidates = [os.path.join(folder, MODULE_NAME) for folder in folders]
    for candidate in candidates:
        if not os.path.exists(candidate):
            continue
        # The kernel library and the kit are installed and built beside the module.
        folder = os.path.dirname(candidate)
        kernel, kit = _existing(folder, KERNEL_NAME), _existing(folder, KIT_NAME)
        if kernel is None or kit is None:
            missing = [name for name, path in ((KERNEL_NAME, kernel), (KIT_NAME, kit)) if path is None]
            raise LibraryNotFound("%s not found beside the module %s" % (" and ".join(missing), candidate))
        return candidate, kernel, kit
    raise LibraryNotFound("%s not found; tried %s (set TGAFILTER_MODULE to the module's path)"
                          % (MODULE_NAME, ", ".join(candidates)))


class Libraries:
    """The opened kernel library, kit and module."""

    def __init__(self):
        module_path, kernel_path, kit_path = locate()
        try:
            # The kernel library first and global: the kit and the module
            # name it by its soname, which then resolves to this copy, so
            # that kernel handles and palette objects are shared.
            self.kernel = ctypes.CDLL(kernel_path, mode=ctypes.RTLD_GLOBAL, use_errno=True)
            self.kit = ctypes.CDLL(kit_path, use_errno=True)
        except OSError as error:
            raise LibraryNotFound(str(error)) from None
        for library, table in ((self.kernel, _KERNEL_FUNCTIONS), (self.kit, _KIT_FUNCTIONS)):
            for name, restype, argtypes in table:
                function = getattr(library, name)
                function.restype, function.argtypes = restype, argtypes
        self.module = TgaModule()
        error = ctypes.create_string_buffer(8192)
        result = self.kit.tgaKitOpenModule(os.fsencode(module_path), ctypes.byref(self.module), error,
                                           ctypes.sizeof(error))
        if result != TGAKIT_OK:
            raise LibraryNotFound(error.value.decode(errors="replace") or "the module could not be opened")
        self.module_path = module_path
        self.kernel_path = kernel_path
        self.kit_path = kit_path

    def result_text(self, code):
        return self.kit.tgaKitResultText(code).decode(errors="replace")

    def result_name(self, code):
        return self.kit.tgaKitResultName(code).decode(errors="replace")


_libraries = None
_libraries_lock = threading.Lock()


def libraries():
    """The libraries, opened at the first call."""
    global _libraries
    with _libraries_lock:
        if _libraries is None:
            _libraries = Libraries()
        return _libraries
