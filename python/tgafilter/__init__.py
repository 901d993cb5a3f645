# SPDX-License-Identifier: MIT
"""TGA (Truevision Targa) files through the shipped tgafilter module.

    import tgafilter
    picture = tgafilter.load("photo.tga")          # upright 8-bit pixels
    tgafilter.save("copy.tga", picture.width, picture.height, picture.mode, picture.pixels)

Pure Python on ctypes: the module (libtgafilter.so) describes, reads and writes
the files, the host kit (libtgahostkit.so) reads the header and the TGA 2.0
extension area, applies the alpha rule and converts the stored rows, as it
does for tgahost. See _native for where the libraries are found.

Paths may be str, bytes or os.PathLike; a binary file object is read from its
current position. Failures raise tgafilter.Error with the module's result word
as `code` and the message tgahost prints for it.
"""
import ctypes as _ctypes
import os as _os
import queue as _queue
import threading as _threading
import typing as _typing
import weakref as _weakref

from . import _native
from ._files import Source as _Source, Target as _Target
from ._native import LibraryNotFound, ORIENT_BOTTOM_UP, ORIENT_TOP_DOWN

# What the functions take: a path (str, bytes, os.PathLike) or a binary file
# object; pixels and palettes are any bytes-like object.
_Source_like = "_typing.Union[str, bytes, _os.PathLike, _typing.BinaryIO]"
_Target_like = _Source_like
_Bytes_like = "_typing.Union[bytes, bytearray, memoryview]"

__all__ = ["Error", "Image", "LibraryNotFound", "info", "load", "rows", "save", "ORIENT_TOP_DOWN",
           "ORIENT_BOTTOM_UP", "MODES"]

# Pillow's names of the pixel layouts, and their bytes a pixel.
MODES = {"L": 1, "LA": 2, "P": 1, "RGB": 3, "RGBA": 4}
_MODE_FORMATS = {mode: fmt for fmt, mode in _native.FORMAT_MODES.items()}

# What a row sink returns to end a load early; not a result word the kit or
# the module uses.
_STOPPED = 0x5354


class Error(Exception):
    """A failed call: `code` is the module's result word (or the kit's),
    `message` what tgahost prints for it, `filename` the file when known."""

    def __init__(self, code, message, filename=None):
        super().__init__(code, message)
        self.code, self.message, self.filename = code, message, filename

    def __str__(self):
        # As tgahost prints it: "MESSAGE (code -9, RESULT_BAD_FORMAT)".
        text = "%s (code %d, %s)" % (self.message, self.code, _libraries().result_name(self.code))
        return "%s: %s" % (_os.fsdecode(self.filename), text) if self.filename is not None else text


class Image:
    """A loaded picture: `pixels` are `height` rows of `width` pixels in
    `mode` ("L", "LA", "P", "RGB", "RGBA"), top row first, left to right,
    as a writable memoryview of bytes (no copy of what the kit decoded;
    bytes(image.pixels) makes one). numpy.asarray(image) shares them too:
    an array of height x width (x channels) uint8, through
    __array_interface__.

    palette        for "P": bytes of R, G, B for each of the palette's colours
    palette_alpha  for "P" whose palette has alpha: one byte an entry, else None
    alpha          "none", "straight" or "premultiplied" (premultiplied files
                   are written straight): the file's alpha under the rule
    alpha_all_zero True when the auto rule found every alpha 0 and made the
                   picture opaque
    orientation    ORIENT_TOP_DOWN or ORIENT_BOTTOM_UP, as the file stores rows
    compression    "Run Length" for run-length files, else None
    first_row      the picture row (from the top) of the first row of pixels
    image_id       the file's image ID field (bytes)
    extension      the TGA 2.0 extension area as a dict, or None
    """

    def __init__(self, **members):
        self.__dict__.update(members)

    @property
    def size(self) -> "tuple[int, int]":
        """(width, height), as Pillow's Image.size."""
        return self.width, self.height

    @property
    def __array_interface__(self) -> dict:
        """numpy's view of the pixels, without a copy."""
        channels = MODES[self.mode]
        shape = (self.height, self.width) if channels == 1 else (self.height, self.width, channels)
        return {"version": 3, "shape": shape, "typestr": "|u1", "data": self.pixels}

    def __repr__(self):
        return "<tgafilter.Image %dx%d %s>" % (self.width, self.height, self.mode)


def _libraries():
    return _native.libraries()


def _result_text(code):
    return _libraries().result_text(code)


def _open_failure(name, errno_value):
    text = _result_text(_native.RESULT_OPEN_FAILED)
    if errno_value:
        text += ": " + _os.strerror(errno_value)
    return Error(_native.RESULT_OPEN_FAILED, text, name)


def _load_failure(code, name):
    # RESULT_FAIL from a load has one cause; tgahost names it.
    if code == _native.RESULT_FAIL:
        return Error(code, "no read buffer could be had for the run-length reader", name)
    return Error(code, _result_text(code), name)


def _read_view(libs, name, shown=None):
    view = _native.TgaHeaderView()
    _ctypes.set_errno(0)
    result = libs.kit.tgaKitReadHeaderOfFile(name, _ctypes.byref(view))
    if result == _native.RESULT_OPEN_FAILED:
        raise _open_failure(shown, _ctypes.get_errno())
    return result, view


def _text(chars):
    """A NUL-terminated text of the file, trailing blanks cut (as tgahost shows it)."""
    # ctypes hands a char array member over as bytes up to its NUL; an
    # element of an array of them is an array object.
    text = chars if isinstance(chars, bytes) else chars.value
    return text.decode("utf-8", errors="replace").rstrip(" ")


def _ratio(numerator, denominator):
    return None if numerator == 0 or denominator == 0 else numerator / denominator


def _extension(view):
    """The TGA 2.0 extension area as tgahost info --json shows it, or None."""
    area = view.extension
    if not area.present:
        return None
    date = (area.year, area.month, area.day, area.hour, area.minute, area.second)
    version = None
    if area.softwareVersion:
        version = "%d.%02d" % (area.softwareVersion // 100, area.softwareVersion % 100)
        if area.softwareLetter not in (b" ", b"\0", b""):
            version += area.softwareLetter.decode("latin-1")
    job = (area.jobHours, area.jobMinutes, area.jobSeconds)
    stamp = None
    if area.stampWidth > 0 and area.stampHeight > 0:
        stamp = {"width": area.stampWidth, "height": area.stampHeight}
    return {
        "attributesType": area.attributesType,
        "authorName": _text(area.authorName),
        "comments": [line for line in (_text(comment) for comment in area.comments) if line],
        "dateTime": "%04d-%02d-%02dT%02d:%02d:%02d" % date
                    if any(date) and not view.warnings & _native.WARN_DATE_INVALID else None,
        "jobName": _text(area.jobName),
        "jobTime": "%d:%02d:%02d" % job if any(job) and not view.warnings & _native.WARN_JOB_TIME_INVALID else None,
        "softwareId": _text(area.softwareId),
        "softwareVersion": version,
        "keyColor": area.keyColor,
        "pixelAspectRatio": _ratio(area.aspectNumerator, area.aspectDenominator),
        "gamma": _ratio(area.gammaNumerator, area.gammaDenominator),
        "postageStamp": stamp,
    }


def _warnings(libs, view):
    texts = []
    bit = 1
    while bit <= view.warnings:
        if view.warnings & bit:
            texts.append(libs.kit.tgaKitWarningText(bit).decode(errors="replace"))
        bit <<= 1
    return texts


def _alpha_rule(alpha):
    try:
        return _native.ALPHA_RULES[alpha]
    except KeyError:
        raise ValueError("alpha must be one of %s, not %r" % (", ".join(_native.ALPHA_RULES), alpha)) from None


_KIND_NAMES = {_native.CLASS_GRAY: "gray", _native.CLASS_TRUE_COLOR: "true colour",
               _native.CLASS_COLOR_MAPPED: "colour-mapped"}


def _convertible(libs, view):
    """Whether the kit converts the file's pixels: every file convert reads."""
    if view.bytesRead != libs.kit.tgaKitHeaderBytes() or not view.loadable:
        return False
    converter = _native.TgaRowConverter()
    return libs.kit.tgaKitPrepareConverter(converter, view, _native.FORMAT_NATURAL, _native.ALPHA_NONE, None, 0,
                                           -1) == _native.TGAKIT_OK


def _header_failure(libs, view):
    """The code and text of tgahost's failure table for a view convert cannot
    read, so that a refusal reads as tgahost's under every command."""
    header_bytes = libs.kit.tgaKitHeaderBytes()
    if view.bytesRead == 0:
        return _native.RESULT_READ_FAILED, "the file is empty, not a TGA file"
    if view.bytesRead < header_bytes:
        return _native.RESULT_READ_FAILED, "not a TGA file: %d bytes, shorter than the %d-byte header" % (
            view.bytesRead, header_bytes)
    if not view.loadable:
        return _native.RESULT_BAD_FORMAT, _result_text(_native.RESULT_BAD_FORMAT)
    kind = {_native.CLASS_GRAY: "gray", _native.CLASS_COLOR_MAPPED: "colour-mapped"}.get(view.imageClass, "true-colour")
    return _native.RESULT_BAD_FORMAT, "unsupported TGA file: a %s file of %d bits per pixel" % (kind, view.pixelDepth)


def info(source: "_Source_like") -> dict:
    """A file described under the keys of `tgahost info --json`: what fltInfo
    says (formatId, width, height, bitsPerPixel, imageSize, compression,
    orientation, colorOrder; None where the module refuses a file the kit
    still converts, such as 15-bit ones), `alpha` (the declared alpha under
    the auto rule: "none", "straight", "premultiplied"), `extension` (the TGA
    2.0 extension area, or None), `warnings` (the kit's texts), `kind`
    ("gray", "true colour", "colour-mapped"), `runLength`, `origin` ("top
    left", ...), `colorMap` (None or first, entries, entryBits) and `module`
    (fltInfo's result and message)."""
    libs = _libraries()
    shown_name = _shown_name(source)
    with _Source(source) as opened:
        name = opened.name
        _, view = _read_view(libs, name, shown_name)
        _ctypes.set_errno(0)
        file = libs.kernel.kernelOpen(name, _native.OPEN_BINARY | _native.OPEN_READ_ONLY, _native.PERMIT_READ)
        if file < 0:
            raise _open_failure(shown_name, _ctypes.get_errno())
        image_info = _native.ImageInfo()
        # A marker fills the text area, so that "left untouched" can be told.
        compression_area = _ctypes.addressof(image_info) + _native.ImageInfo.compression.offset
        _ctypes.memset(compression_area, 0xA5, _native.TGA_COMPRESSION_TEXT_SIZE)
        request = _native.InfoRequest(0, file, _ctypes.pointer(image_info))
        try:
            result = libs.module.info(_ctypes.byref(request))
        finally:
            libs.kernel.kernelClose(file)
    message = _result_text(result)
    if result == _native.RESULT_FAIL:
        message = libs.kit.tgaKitRefusalText(_ctypes.byref(view)).decode(errors="replace")
    accepted = result == _native.RESULT_OK
    if not accepted and not _convertible(libs, view):
        raise Error(*_header_failure(libs, view), shown_name)
    raw = _ctypes.string_at(compression_area, _native.TGA_COMPRESSION_TEXT_SIZE)
    compression = None
    if any(byte != 0xA5 for byte in raw):
        compression = raw.split(b"\0", 1)[0].decode("latin-1")
    alpha_kind = libs.kit.tgaKitDeclaredAlpha(_ctypes.byref(view), _native.ALPHA_RULES["auto"])
    color_map = None
    if view.imageClass == _native.CLASS_COLOR_MAPPED:
        color_map = {"first": view.colorMapFirst, "entries": view.colorMapLength, "entryBits": view.colorMapEntrySize}
    top = "top" if view.topToBottom else "bottom"
    return {
        "formatId": image_info.formatId if accepted else None,
        "width": view.width,
        "height": view.height,
        "bitsPerPixel": view.pixelDepth,
        "imageSize": image_info.imageSize if accepted else None,
        "compression": compression,
        "orientation": image_info.orientation if accepted else None,
        "colorOrder": image_info.colorOrder if accepted else None,
        "alpha": _native.ALPHA_KIND_NAMES.get(alpha_kind, "none"),
        "extension": _extension(view),
        "warnings": _warnings(libs, view),
        "kind": _KIND_NAMES.get(view.imageClass, "none"),
        "runLength": bool(view.runLength),
        "origin": top + (" right" if view.rightToLeft else " left"),
        "colorMap": color_map,
        "module": {"result": result, "message": message},
    }


class _Collector:
    """The kit's row sink: keeps the picture rows of a band as they come, so
    that memory follows the rows a file really holds, not its header's
    claim; pixels() joins them, rows that never came black."""

    def __init__(self, first_row, row_count):
        self.first_row, self.row_count = first_row, row_count
        self.rows = {}
        self.row_bytes = None
        self.failure = None
        self.sink = _native.RowSink(self._row)

    def _row(self, context, converter, picture_row, pixels):
        try:
            if self.row_bytes is None:
                conv = converter.contents
                self.row_bytes = conv.width * _libraries().kit.tgaKitFormatBytes(conv.format)
            index = picture_row - self.first_row
            if 0 <= index < self.row_count:
                self.rows[index] = _ctypes.string_at(pixels, self.row_bytes)
            if self.row_count == 0 or index >= self.row_count - 1:
                return _STOPPED
            return 1
        except BaseException as failure:  # a callback must not unwind through C
            self.failure = failure
            return _native.RESULT_NO_MEMORY if isinstance(failure, MemoryError) else _native.RESULT_FAIL

    def pixels(self, row_bytes):
        """The band's bytes; row_bytes for a band whose rows never came."""
        if self.row_bytes is not None:
            row_bytes = self.row_bytes
        if len(self.rows) == self.row_count:
            return memoryview(bytearray().join(self.rows[index] for index in range(self.row_count)))
        blank = bytes(row_bytes)
        return memoryview(bytearray().join(self.rows.get(index, blank) for index in range(self.row_count)))


class _LoadFailed(Exception):
    """A kit load that ended with `code`; `record` and `collector` hold what
    came before (the rows of a truncated file)."""

    def __init__(self, code, record, collector):
        super().__init__(code)
        self.code, self.record, self.collector = code, record, collector


def _kit_load(name, header_view, mode=None, alpha="auto", first_row=0, row_count=None, buffer_size_hint=0):
    """The kit's load of the picture rows first_row to first_row +
    row_count from the file's view (no header is read again): the whole
    picture straight into its buffer (one module load, or one a band on
    each of the kit's threads), a band through the row sink; (load result
    record, collector), or _LoadFailed."""
    libs = _libraries()
    fmt = _native.FORMAT_NATURAL if mode is None else _MODE_FORMATS[mode]
    options = _native.TgaKitLoadOptions(fmt, _alpha_rule(alpha), 0, buffer_size_hint)
    height = max(header_view.height, 0)
    if row_count is None:
        row_count = height - first_row
    if first_row < 0 or row_count < 0 or first_row + row_count > height:
        raise ValueError("rows %d to %d are outside the picture's %d rows"
                         % (first_row, first_row + row_count, height))
    record = _native.TgaKitLoadResult()
    if first_row == 0 and row_count == height:
        # The whole picture straight into its buffer.
        collector = _Picture(height)
        result = libs.kit.tgaKitLoadPicture(_ctypes.byref(libs.module), name, _ctypes.byref(header_view),
                                            _ctypes.byref(options), collector.buffer, None, _ctypes.byref(record))
        collector.rows = record.rowsDelivered
        # The callback holds the collector: without it the picture's block
        # returns to the pool as soon as the picture is dropped, not at the
        # next collection of cycles.
        collector.buffer = None
    else:
        collector = _Collector(first_row, row_count)
        result = libs.kit.tgaKitLoadWithView(_ctypes.byref(libs.module), name, _ctypes.byref(header_view),
                                             _ctypes.byref(options), collector.sink, None, _ctypes.byref(record))
        collector.sink = None
    if collector.failure is not None:
        raise collector.failure
    if result not in (_native.TGAKIT_OK, _STOPPED):
        raise _LoadFailed(result, record, collector)
    return record, collector


# -- picture memory -----------------------------------------------------------
# A fresh block of a picture's size comes from the system as untouched pages
# (glibc maps every block above 32 MiB on its own), and the first write to
# each page costs a fault: on a 4000 x 3000 RGB picture as long as decoding
# it. A block that comes back from a picture nobody holds any more is used
# again instead, as Pillow's blocks of 16 MiB are by malloc's heap. A caller
# gets a view of a block (a ctypes array on its memory); whatever is made of
# the view (memoryview, numpy array, slice) holds the view, and the block
# returns to the pool only once the view is gone.

# Blocks below this size come from malloc's heap, which keeps them anyway.
_SMALLEST_KEPT = 1 << 20
_KEPT_BLOCKS = 2
_KEPT_BYTES = 512 << 20

_memory_lock = _threading.Lock()
_free_blocks = []  # blocks (ctypes arrays) nobody uses, newest last


def _give_back_block(block):
    with _memory_lock:
        _free_blocks.append(block)
        while len(_free_blocks) > _KEPT_BLOCKS or sum(len(kept) for kept in _free_blocks) > _KEPT_BYTES:
            _free_blocks.pop(0)


def _take_block(size):
    """A writable ctypes array of size bytes (1 at least): fresh memory
    (zero), or a block whose bytes an earlier picture left there."""
    size = max(size, 1)
    block = None
    if size >= _SMALLEST_KEPT:
        with _memory_lock:
            # A block up to an eighth larger than asked for serves.
            for index in range(len(_free_blocks) - 1, -1, -1):
                if size <= len(_free_blocks[index]) <= size + size // 8:
                    block = _free_blocks.pop(index)
                    break
    if block is None:
        block = (_ctypes.c_uint8 * size)()
        if size < _SMALLEST_KEPT:
            return block
    view = (_ctypes.c_uint8 * size).from_buffer(block)
    finalizer = _weakref.finalize(view, _give_back_block, block)
    finalizer.atexit = False
    return view


class _Picture:
    """The kit's picture buffer for a whole load, as a _Collector of every
    row: one block (see picture memory above), asked for once the kit has
    settled the rows' format. A failed load's block is not shown: a reused
    one holds an earlier picture's pixels where the load never came."""

    def __init__(self, row_count):
        self.first_row, self.row_count = 0, row_count
        self.rows = 0  # rows placed (as a _Collector's rows, true when there are any)
        self.row_bytes = None
        self.failure = None
        self._block = None
        self.buffer = _native.PictureBuffer(self._buffer)

    def _buffer(self, context, result, stride):
        try:
            converter = result.contents.converter
            self.row_bytes = converter.width * _libraries().kit.tgaKitFormatBytes(converter.format)
            if self._block is None:
                self._block = _take_block(self.row_bytes * self.row_count)
            stride[0] = self.row_bytes
            return _ctypes.addressof(self._block)
        except BaseException as failure:  # a callback must not unwind through C
            self.failure = failure
            return None

    def pixels(self, row_bytes):
        """The picture's bytes as a memoryview on the block (no copy);
        row_bytes a row when the block was never made."""
        if self._block is None:
            return memoryview(bytearray(row_bytes * self.row_count))
        return memoryview(self._block).cast("B")[:self.row_bytes * self.row_count]


def _image_of(record, collector):
    """The Image of a kit load's record and the rows its collector kept."""
    view, converter = record.view, record.converter
    mode = _native.FORMAT_MODES[converter.format]
    pixels = collector.pixels(max(view.width, 0) * MODES[mode])
    palette = palette_alpha = None
    if mode == "P":
        entries = bytes(converter.palette)[:converter.paletteColors * 4]
        rgb = bytearray(len(entries) // 4 * 3)
        for channel in range(3):
            rgb[channel::3] = entries[channel::4]
        palette = bytes(rgb)
        if converter.paletteHasAlpha:
            palette_alpha = entries[3::4]
        if not palette:
            # A colour map of no entries: every index is opaque black, as
            # the kit converts indices past the map, and a palette of one
            # black colour says so (and saves back).
            palette = b"\0\0\0"
    return Image(
        width=view.width, height=collector.row_count, mode=mode, pixels=pixels, palette=palette,
        palette_alpha=palette_alpha,
        alpha=_native.ALPHA_KIND_NAMES.get(converter.alphaKind, "none"),
        alpha_all_zero=bool(record.alphaAllZero),
        orientation=_native.ORIENT_TOP_DOWN if view.topToBottom else _native.ORIENT_BOTTOM_UP,
        compression="Run Length" if view.runLength else None,
        first_row=collector.first_row,
        image_id=bytes(view.imageId)[:view.imageIdBytes],
        extension=_extension(view),
    )


def _salvage(name, view, fmt, alpha_kind):
    """What a damaged file still holds: the rows fltLoad delivers before it
    fails, converted by the kit to fmt with alpha_kind, as a (load result
    record, collector) pair like _kit_load's; None when the kit cannot
    convert them. For readers that keep what they can (Pillow's
    LOAD_TRUNCATED_IMAGES): a whole load by the kit delivers nothing of a
    bottom-up file whose top is missing."""
    libs = _libraries()
    stored_bytes = max(view.width, 0) * max(view.pixelBytes, 0)
    stored = []

    def keep(context, bitmap, line_buffer, flags, row_index, rows_in_buffer, param):
        try:
            stored.append((row_index, _ctypes.string_at(line_buffer, stored_bytes)))
            return 1
        except BaseException:  # a callback must not unwind through C
            return _native.RESULT_FAIL

    callback = _native.RowCallback(keep)
    bitmap = _native.BitmapDesc()
    bitmap.width, bitmap.height, bitmap.bitsPerPixel = view.width, view.height, _host_depth(view.pixelDepth)
    request = _native.LoadRequest()
    request.fileName = name
    request.bitmap = _ctypes.pointer(bitmap)
    request.rowCallback = callback
    request.bufferSizeHint = 65536
    request.rowCount = max(view.height, 0)
    libs.module.load(_ctypes.byref(request))
    record = _native.TgaKitLoadResult()
    record.view = view
    try:
        entries = libs.kernel.kernelPaletteEntries(bitmap.palette) if bitmap.palette else None
        colors = libs.kernel.kernelPaletteColors(bitmap.palette) if bitmap.palette else 0
        # The kit reads a 32-bit colour map's alpha from the file itself.
        file = libs.kernel.kernelOpen(name, _native.OPEN_BINARY | _native.OPEN_READ_ONLY, _native.PERMIT_READ)
        try:
            prepared = libs.kit.tgaKitPrepareConverter(_ctypes.byref(record.converter), _ctypes.byref(view), fmt,
                                                       alpha_kind, entries, colors, file)
        finally:
            if file >= 0:
                libs.kernel.kernelClose(file)
    finally:
        if bitmap.palette:
            libs.kernel.kernelDestroyPalette(bitmap.palette)
    if prepared != _native.TGAKIT_OK:
        return None
    collector = _Collector(0, max(view.height, 0))
    collector.row_bytes = view.width * libs.kit.tgaKitFormatBytes(record.converter.format)
    converted = _ctypes.create_string_buffer(max(collector.row_bytes, 1))
    for row_index, data in stored:
        libs.kit.tgaKitConvertRow(_ctypes.byref(record.converter), data, converted)
        collector.rows[libs.kit.tgaKitPictureRow(_ctypes.byref(view), None, row_index)] = \
            converted.raw[:collector.row_bytes]
    return record, collector


def _view_of(name, shown=None):
    """The kit's header view of a file name; Error (naming `shown`) when it
    cannot be opened."""
    return _read_view(_libraries(), name, shown)[1]


def _shown_name(source):
    return _os.fspath(source) if isinstance(source, (str, bytes, _os.PathLike)) else None


def load(source: "_Source_like", first_row: int = 0, row_count: "int | None" = None, alpha: str = "auto",
         mode: "str | None" = None, buffer_size_hint: int = 0) -> Image:
    """Loads a picture, upright whatever the file's origin, converted by the
    host kit.

    first_row, row_count  a band of picture rows, counted from the top
                          (default: all); ValueError outside the picture
    alpha                 the rule: "auto" (the extension area, else the
                          attribute bits, decide; all-zero alpha is opaque),
                          "keep" (the stored alpha wherever the depth has one)
                          or "opaque"
    mode                  the layout asked for ("L", "LA", "P", "RGB",
                          "RGBA"); by default the file's own: "P" for
                          colour-mapped files, "L"/"LA" for gray, "RGB" or
                          "RGBA" for true colour as the alpha rule says
    buffer_size_hint      the module's read buffer in bytes (0: the kit's)
    """
    if mode is not None and mode not in MODES:
        raise ValueError("mode must be one of %s, not %r" % (", ".join(MODES), mode))
    _alpha_rule(alpha)
    with _Source(source) as opened:
        view = _view_of(opened.name, _shown_name(source))
        try:
            record, collector = _kit_load(opened.name, view, mode, alpha, first_row, row_count, buffer_size_hint)
        except _LoadFailed as failure:
            raise _load_failure(failure.code, _shown_name(source)) from None
    return _image_of(record, collector)


def _host_depth(pixel_depth):
    """The smallest host bitmap depth of 8, 16, 24, 32 that holds pixel_depth."""
    for depth in (8, 16, 24, 32):
        if pixel_depth <= depth:
            return depth
    return 32


_END = object()


def rows(source: "_Source_like", first_row: int = 0, row_count: "int | None" = None,
         buffer_size_hint: int = 65536) -> "_typing.Iterator[tuple[int, int, bytes]]":
    """The rows exactly as fltLoad delivers them, as (row_index, flags,
    row_bytes): stored bytes at the file's depth, rows in file order (see
    info()'s orientation), for streaming. first_row and row_count are the
    module's band (uncompressed files; counted from the picture's top).
    The load runs on a thread of its own, a few rows ahead of the consumer;
    rows delivered before a failure come first, then Error is raised."""
    libs = _libraries()
    opened = _Source(source)
    try:
        view = _view_of(opened.name, _shown_name(source))
    except BaseException:
        opened.close()
        raise
    row_bytes = max(view.width, 0) * max(view.pixelBytes, 0) if view.bytesRead == libs.kit.tgaKitHeaderBytes() else 0
    handoff = _queue.Queue(maxsize=8)
    stop = _threading.Event()

    def deliver(item):
        while not stop.is_set():
            try:
                handoff.put(item, timeout=0.05)
                return True
            except _queue.Full:
                continue
        return False

    def row_callback(context, bitmap, line_buffer, flags, row_index, rows_in_buffer, param):
        try:
            data = _ctypes.string_at(line_buffer, row_bytes) if row_bytes else b""
            return 1 if deliver((row_index, flags, data)) else _STOPPED
        except BaseException:  # a callback must not unwind through C
            return _native.RESULT_FAIL

    callback = _native.RowCallback(row_callback)

    def run():
        result = _native.RESULT_FAIL
        try:
            bitmap = _native.BitmapDesc()
            bitmap.width = view.width
            bitmap.height = view.height
            bitmap.bitsPerPixel = _host_depth(view.pixelDepth)
            bitmap.orientation = bitmap.colorOrder = -1
            request = _native.LoadRequest()
            request.fileName = opened.name
            request.bitmap = _ctypes.pointer(bitmap)
            request.rowCallback = callback
            request.bufferSizeHint = buffer_size_hint
            request.firstRow = first_row
            request.rowCount = (max(view.height, 0) - first_row) if row_count is None else row_count
            result = libs.module.load(_ctypes.byref(request))
            # The palette object is the host's, whatever the result.
            if bitmap.palette:
                libs.kernel.kernelDestroyPalette(bitmap.palette)
        finally:
            deliver((_END, result))

    worker = _threading.Thread(target=run, name="tgafilter.rows", daemon=True)

    def generate():
        try:
            worker.start()
            while True:
                item = handoff.get()
                if item[0] is _END:
                    if item[1] != _native.RESULT_OK:
                        raise _load_failure(item[1], _shown_name(source))
                    return
                yield item
        finally:
            stop.set()
            try:
                # A generator caught in a reference cycle may be collected
                # on the worker itself, which cannot wait for itself: it is
                # told to stop and ends on its own.
                if _threading.current_thread() is not worker and worker.ident is not None:
                    worker.join()
            finally:
                opened.close()

    return generate()


# -- saving ------------------------------------------------------------------

def _pixel_address(pixels, keep):
    """The address of a bytes-like object's bytes, without a copy where ctypes
    can reach them (writable buffers, bytes); other buffers are copied once.
    What must stay alive for the address to hold is appended to keep."""
    view = memoryview(pixels).cast("B")
    if not view.readonly:
        array = (_ctypes.c_uint8 * len(view)).from_buffer(view)
        keep.append(array)
        return _ctypes.addressof(array)
    data = pixels if isinstance(pixels, bytes) else view.tobytes()
    keep.append(data)
    return _ctypes.cast(_ctypes.c_char_p(data), _ctypes.c_void_p).value


def save(target: "_Target_like", width: int, height: int, mode: str, pixels: "_Bytes_like", bits: "int | None" = None,
         palette: "_Bytes_like | None" = None) -> None:
    """Writes pixels (rows top first, in mode "L", "LA", "P", "RGB" or
    "RGBA"; palette: R, G, B bytes for "P") as an uncompressed TGA file
    through fltSave at bits 8 (colour-mapped), 16, 24 or 32; by default
    tgahost's: 32 with alpha, 8 for gray and palette pictures, else 24.

    A path is written through the kit's safe output: under a temporary
    name beside it (beside a symbolic link's target, so that the link stays
    a link), renamed into place, so that a failure leaves what was there; a
    binary file object receives the file's bytes once it is complete."""
    if mode not in MODES:
        raise ValueError("mode must be one of %s, not %r" % (", ".join(MODES), mode))
    if width < 0 or height < 0:
        raise ValueError("width and height must not be negative")
    given = pixels
    pixels = memoryview(pixels).cast("B")
    if len(pixels) != width * height * MODES[mode]:
        raise ValueError("%d bytes of pixels for %d x %d %s (%d expected)"
                         % (len(pixels), width, height, mode, width * height * MODES[mode]))
    if mode == "P":
        if palette is None:
            raise ValueError('mode "P" needs a palette')
        palette = bytes(palette)
        if len(palette) % 3 or not 3 <= len(palette) <= 768:
            raise ValueError("the palette must hold 1 to 256 colours of R, G, B bytes")
    libs = _libraries()
    keep = []
    picture = _native.TgaKitPicture()
    picture.width, picture.height = width, height
    picture.format = _native.FORMAT_MODES_INVERSE[mode]
    picture.pixels = _pixel_address(given, keep)
    if mode == "P":
        entries = bytearray(b"\xff" * (len(palette) // 3 * 4))
        for channel in range(3):
            entries[channel::4] = palette[channel::3]
        table = (_ctypes.c_uint8 * len(entries)).from_buffer(entries)
        keep.append(table)
        picture.palette = _ctypes.addressof(table)
        picture.paletteColors = len(palette) // 3
    options = _native.TgaKitSaveOptions()
    options.bitsPerPixel = 0 if bits is None else bits
    result = _native.TgaKitSaveResult()
    shown = _shown_name(target)
    output = _Target(target)
    try:
        code, message = output.begin(libs.kit)
        if code != _native.TGAKIT_OK:
            raise Error(code, message, shown)
        code = libs.kit.tgaKitSave(_ctypes.byref(libs.module), _ctypes.byref(picture), _ctypes.byref(options),
                                   _ctypes.byref(output.output), _ctypes.byref(result))
        if code != _native.TGAKIT_OK:
            raise Error(code, result.message.decode(errors="replace") or _result_text(code), shown)
        code, message = output.commit(libs.kit)
        if code != _native.TGAKIT_OK:
            raise Error(code, message, shown)
    finally:
        output.discard(libs.kit)
