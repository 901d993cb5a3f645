# SPDX-License-Identifier: MIT
"""A Pillow image plugin for TGA files on the tgafilter module.

    from PIL import Image
    import tgafilter.pillow
    tgafilter.pillow.register()              # Image.open reads TGA through the module
    tgafilter.pillow.register(save=True)     # and Image.save(..., format="TGA") writes through it

The plugin takes Pillow's "TGA" entry for reading; a file of a kind the
module does not decode (1-bit or 32-bit gray) still goes to Pillow's own
reader, while a damaged or inconsistent one (a colour-mapped header without
a map, say) raises SyntaxError from open (Pillow's UnidentifiedImageError
from Image.open) and a truncated one OSError from load, each with the
module's reason and result code. Pixels are decoded straight into Pillow's
image memory, with no copy. It keeps Pillow's
conventions: format "TGA", MIME type "image/x-tga", info["compression"]
"tga_rle" for run-length files, info["orientation"] 1 (top row first) or -1
(bottom row first), info["id_section"] the image ID when there is one; and
of a TGA 2.0 extension area the fields the file sets:
  info["author"], ["job_name"], ["software"]   texts (str)
  info["software_version"]   "4.10b": the version and its letter
  info["comment"]            the comment lines joined by "\n"
  info["date"]               the date and time of saving (datetime.datetime)
  info["job_time"]           "H:MM:SS"
  info["gamma"]              a float, as the PNG reader's
  info["aspect"]             the pixel aspect ratio (numerator, denominator),
                             as the PNG reader's
  info["key_color"]          (R, G, B, A) of the key colour
  info["attributes_type"]    the area's alpha declaration (0 to 4)
Modes
are the host kit's natural formats under the auto alpha rule: "P" for
colour-mapped files (the palette has alpha when the file's map entries do),
"L" and "LA" (16-bit gray, always) for gray, "RGB" or "RGBA" for true colour.
load() raises OSError on a truncated file, unless ImageFile.LOAD_TRUNCATED_IMAGES
is set: then the rows the module delivered before the damage are kept (the
top of a top-down file, the bottom of a bottom-up one) and the rest left zero,
as Pillow leaves them.
"""
import ctypes as _ctypes
import datetime as _datetime

from PIL import Image as _Image, ImageFile as _ImageFile, ImagePalette as _ImagePalette

import tgafilter as _tgafilter
from . import _files
from . import _native

__all__ = ["TgaFilterImageFile", "register", "unregister"]

_EXTENSIONS = [".tga", ".icb", ".vda", ".vst"]
_MIME = "image/x-tga"

# Pillow's own entries, as register() found them: its reader stays the
# fallback for files the module refuses, and unregister() puts them back.
_pillow_open = None
_pillow_save = None


def _set_mode_and_size(image, mode, size):
    # Pillow 9 keeps mode as a plain attribute and size in _size; later
    # versions make mode a property over _mode.
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode
    else:
        image.mode = mode
    image._size = size


# The raw modes of Pillow's decoder for the block's layouts, where the image
# cannot map it ("LA" has none: its gray and alpha are picked out first).
_BLOCK_RAW_MODES = {"L": "L", "P": "P", "RGB": "RGBX", "RGBA": "RGBA", "LA": "LA"}


def _pillow_image(mode, size, block, row_bytes):
    """A Pillow core image of a block in Pillow's layout of mode: the block
    itself, mapped (Pillow's frombuffer without its list of modes: every
    mode the plugin makes takes one byte a pixel or four); a copy where this
    Pillow maps no memory. A mapped image holds the block, which returns to
    the pool with it."""
    width, height = size
    mapping = getattr(_Image.core, "map_buffer", None)
    if width > 0 and height > 0 and mapping is not None:
        return mapping(block, size, "raw", 0, (mode, row_bytes, 1))
    image = _Image.core.new(mode, size)
    if width > 0 and height > 0:
        data = memoryview(block).cast("B")[:row_bytes * height]
        if mode == "LA":
            pairs = bytearray(width * height * 2)
            pairs[0::2], pairs[1::2] = data[0::4], data[3::4]
            data = pairs
        decoder = _Image._getdecoder(mode, "raw", _BLOCK_RAW_MODES[mode])
        decoder.setimage(image, (0, 0) + size)
        decoder.decode(bytes(data))
    return image


def _extension_info(view):
    """The TGA 2.0 extension area under the plugin's info keys (see the
    module's description): only the fields the file sets."""
    area = _tgafilter._extension(view)
    if area is None:
        return {}
    info = {"attributes_type": area["attributesType"]}
    texts = (("author", "authorName"), ("job_name", "jobName"), ("software", "softwareId"),
             ("software_version", "softwareVersion"), ("job_time", "jobTime"))
    for key, member in texts:
        if area[member]:
            info[key] = area[member]
    if area["comments"]:
        info["comment"] = "\n".join(area["comments"])
    if area["dateTime"]:
        info["date"] = _datetime.datetime.fromisoformat(area["dateTime"])
    if area["gamma"] is not None:
        info["gamma"] = area["gamma"]
    extension = view.extension
    if area["pixelAspectRatio"] is not None:
        info["aspect"] = (extension.aspectNumerator, extension.aspectDenominator)
    if extension.keyColor:
        key = extension.keyColor
        info["key_color"] = (key >> 16 & 0xFF, key >> 8 & 0xFF, key & 0xFF, key >> 24 & 0xFF)
    return info


class _OtherKind(SyntaxError):
    """A TGA file of a kind the module does not decode by its contract:
    Pillow's own reader gets it."""


def _refusal_text(libs, view):
    text = libs.kit.tgaKitRefusalText(view).decode(errors="replace")
    return text or libs.result_text(_native.RESULT_BAD_FORMAT)


def _check_header(prefix, filename):
    """Refuses, before any spooling, what is no TGA file (SyntaxError "not a
    TGA file": Pillow tries its other readers) and a TGA header the module
    refuses (SyntaxError with the module's reason and code)."""
    view = _native.TgaHeaderView()
    libs = _native.libraries()
    if libs.kit.tgaKitParseHeader(prefix, len(prefix), view) != _native.TGAKIT_OK or \
            view.imageClass == _native.CLASS_NONE:
        raise SyntaxError("not a TGA file")
    if not view.loadable:
        raise SyntaxError(str(_tgafilter.Error(_native.RESULT_BAD_FORMAT, _refusal_text(libs, view), filename)))


class TgaFilterImageFile(_ImageFile.ImageFile):
    """A TGA file opened through the module: Pillow's ImageFile, whose
    load() has the kit decode the picture straight into its memory."""

    format = "TGA"
    format_description = "Targa (tgafilter module)"

    def _open(self):
        start = self.fp.tell()
        prefix = self.fp.read(_native.libraries().kit.tgaKitHeaderBytes())
        self.fp.seek(start)
        _check_header(prefix, self.filename or None)
        self._tga_source = _files.Source(self.fp)
        try:
            self._open_view()
        except BaseException:
            self._close_tga_source()
            raise

    def _open_view(self):
        libs = _native.libraries()
        try:
            view = _tgafilter._view_of(self._tga_source.name)
        except _tgafilter.Error as error:
            raise SyntaxError(str(error)) from None
        if view.bytesRead != libs.kit.tgaKitHeaderBytes() or not view.loadable:
            # Damaged or inconsistent (a colour-mapped header without a
            # map, say): refused with the module's reason, not handed to a
            # reader that would show garbage.
            raise SyntaxError(str(_tgafilter.Error(_native.RESULT_BAD_FORMAT, _refusal_text(libs, view),
                                                  self.filename or None)))
        # A depth the module reads but the kit does not convert (1-bit gray,
        # 32-bit gray): not the module's by its contract, Pillow's reader's.
        converter = _native.TgaRowConverter()
        if libs.kit.tgaKitPrepareConverter(converter, view, _native.FORMAT_NATURAL, _native.ALPHA_NONE, None, 0,
                                           -1) != _native.TGAKIT_OK:
            raise _OtherKind("a TGA file of %d-bit pixels the kit does not convert" % view.pixelDepth)
        self._tga_view = view
        # 16-bit gray is "LA" whatever its alpha, as in Pillow; otherwise the
        # kit's natural format under the auto rule.
        gray_alpha = view.imageClass == _native.CLASS_GRAY and view.pixelDepth == 16
        self._tga_mode = "LA" if gray_alpha else None
        alpha_kind = libs.kit.tgaKitDeclaredAlpha(view, _native.ALPHA_RULES["auto"])
        fmt = libs.kit.tgaKitNaturalFormat(view, alpha_kind)
        self._tga_direct_im = None
        if gray_alpha:
            fmt = _native.FORMAT_GRAY_ALPHA
        elif fmt == _native.FORMAT_INDEX or (alpha_kind != _native.ALPHA_NONE and fmt == _native.FORMAT_RGBA):
            record = self._probe()
            if record is not None:
                fmt = record.converter.format
                if fmt == _native.FORMAT_INDEX:
                    self.palette = self._palette_of(record)
        _set_mode_and_size(self, _native.FORMAT_MODES[fmt], (view.width, view.height))
        self.info["orientation"] = 1 if view.topToBottom else -1
        if view.runLength:
            self.info["compression"] = "tga_rle"
        if view.idLength:
            self.info["id_section"] = bytes(view.imageId)[:view.imageIdBytes]
        self.info.update(_extension_info(view))
        self.tile = [("tgafilter", (0, 0) + self.size, 0, None)]

    def _probe(self):
        """The kit's load record before any pixel is placed: the format under
        the auto rule (a file that declares alpha but stores 0 in every alpha
        value is opaque, which only the pixels tell: the kit's scan stops at
        the first alpha above 0) and the palette. The kit fills the record
        before it asks for the picture's memory at the first row, and the
        load ends there. None when the load fails before: the file keeps its
        declared format and fails in load()."""
        libs = _native.libraries()
        fmt = _native.FORMAT_GRAY_ALPHA if self._tga_mode == "LA" else _native.FORMAT_NATURAL
        options = _native.TgaKitLoadOptions(fmt, _native.ALPHA_RULES["auto"], 0, 0)
        record = _native.TgaKitLoadResult()
        settled = []

        def no_memory(context, result, stride):
            settled.append(True)
            return None

        callback = _native.PictureBuffer(no_memory)
        libs.kit.tgaKitLoadPicture(_ctypes.byref(libs.module), self._tga_source.name, _ctypes.byref(self._tga_view),
                                   _ctypes.byref(options), callback, None, _ctypes.byref(record))
        return record if settled else None

    def _load_direct(self):
        """A whole load by the kit straight into picture memory laid out as
        Pillow keeps the mode the kit settles ("RGB" and "LA" in four bytes
        a pixel: the kit writes them as RGBA, opaque or with gray repeated),
        which the Pillow image then maps, with no copy: the load record,
        with _tga_direct_im and _tga_direct_mode set; _LoadFailed."""
        libs = _native.libraries()
        view = self._tga_view
        wide = view.imageClass == _native.CLASS_TRUE_COLOR or self._tga_mode == "LA"
        fmt = _native.FORMAT_RGBA if wide else _native.FORMAT_NATURAL
        options = _native.TgaKitLoadOptions(fmt, _native.ALPHA_RULES["auto"], 0, 0)
        record = _native.TgaKitLoadResult()
        made = {}

        def buffer(context, result, stride):
            try:
                converter, alpha_all_zero = result.contents.converter, result.contents.alphaAllZero
                if self._tga_mode == "LA":
                    mode = "LA"
                elif converter.format == _native.FORMAT_RGBA:
                    mode = "RGB" if converter.alphaKind == _native.ALPHA_NONE or alpha_all_zero else "RGBA"
                else:
                    mode = _native.FORMAT_MODES[converter.format]
                row_bytes = view.width * libs.kit.tgaKitFormatBytes(converter.format)
                block = _tgafilter._take_block(row_bytes * view.height)
                made.update(mode=mode, block=block, row_bytes=row_bytes)
                stride[0] = row_bytes
                return _ctypes.addressof(block)
            except BaseException as failure:  # a callback must not unwind through C
                made["failure"] = failure
                return None

        callback = _native.PictureBuffer(buffer)
        result = libs.kit.tgaKitLoadPicture(_ctypes.byref(libs.module), self._tga_source.name, _ctypes.byref(view),
                                            _ctypes.byref(options), callback, None, _ctypes.byref(record))
        if "failure" in made:
            raise made["failure"]
        if result != _native.TGAKIT_OK:
            raise _tgafilter._LoadFailed(result, record, _tgafilter._Collector(0, 0))
        mode = made["mode"]
        self._tga_direct_mode = mode
        self._tga_direct_im = _pillow_image(mode, (view.width, view.height), made["block"], made["row_bytes"])
        return record

    def load(self):
        if self.tile and getattr(self, "_tga_source", None) is not None:
            self._load_pixels()
        return super().load()

    def _load_pixels(self):
        try:
            try:
                record = self._load_direct()
                if self._tga_direct_mode != self.mode:
                    # Cannot happen for a file that did not change since _open.
                    raise OSError("the file changed while open: %s instead of %s"
                                  % (self._tga_direct_mode, self.mode))
                self.im = self._tga_direct_im
                if self.mode == "P":
                    self.palette = self._palette_of(record, self.im)
                return
            except _tgafilter._LoadFailed as failure:
                error = _tgafilter._load_failure(failure.code, self.filename or None)
                salvaged = self._salvage(failure) if _ImageFile.LOAD_TRUNCATED_IMAGES else None
                if salvaged is None:
                    raise OSError("image file is truncated or unreadable: %s" % error) from error
                record, collector = salvaged
            picture = _tgafilter._image_of(record, collector)
            self.im = _Image.core.new(self.mode, self.size)
            self.frombytes(bytes(picture.pixels))
            if picture.mode == "P":
                self.palette = self._palette_of(record, self.im)
        finally:
            self.tile = []
            self._tga_direct_im = None
            self._close_tga_source()
            if self._exclusive_fp and self._close_exclusive_fp_after_loading and self.fp is not None:
                self.fp.close()
            self.fp = None

    def _salvage(self, failure):
        """The rows a failed load still gives, in this image's mode: the
        kit's (top-down files), else the module's converted by the kit
        (bottom-up files, whose top was lost); None when there are none."""
        if failure.collector.rows:
            return failure.record, failure.collector
        libs = _native.libraries()
        fmt = _native.FORMAT_MODES_INVERSE[self.mode]
        alpha_kind = _native.ALPHA_NONE
        if self.mode in ("LA", "RGBA") or (self.mode == "P" and self._tga_view.colorMapEntrySize == 32):
            alpha_kind = libs.kit.tgaKitDeclaredAlpha(self._tga_view, _native.ALPHA_RULES["auto"])
        salvaged = _tgafilter._salvage(self._tga_source.name, self._tga_view, fmt, alpha_kind)
        return salvaged if salvaged is not None and salvaged[1].rows else None

    @staticmethod
    def _palette_of(record, im=None):
        """Pillow's palette of a load record's colour map; im, when given,
        the picture whose indices may pass the map."""
        picture = _tgafilter._image_of(record, _tgafilter._Collector(0, 0))
        rgb, alpha = picture.palette, picture.palette_alpha
        colors = len(rgb) // 3
        if im is not None and colors < 256 and im.getextrema()[1] >= colors:
            # Indices past the colour map (or rows never read) meet empty
            # entries: opaque black, as the kit converts them (Pillow would
            # show its default gray ramp).
            rgb = rgb.ljust(768, b"\0")
            if alpha is not None:
                alpha = alpha.ljust(256, b"\xff")
            colors = 256
        if alpha is None:
            return _ImagePalette.raw("RGB", rgb)
        rgba = bytearray(colors * 4)
        for channel in range(3):
            rgba[channel::4] = rgb[channel::3]
        rgba[3::4] = alpha
        return _ImagePalette.raw("RGBA", bytes(rgba))

    def _close_tga_source(self):
        source = getattr(self, "_tga_source", None)
        if source is not None:
            source.close()
            self._tga_source = None

    def close(self):
        self._close_tga_source()
        super().close()


def _open(fp, filename=None):
    try:
        return TgaFilterImageFile(fp, filename)
    except _OtherKind:
        if _pillow_open is None:
            raise
        fp.seek(0)
        return _pillow_open[0](fp, filename)


def _save(image, fp, filename):
    """_Image.save(..., format="TGA") through fltSave; bits= 8, 16, 24 or 32."""
    options = image.encoderinfo
    if options.get("rle", options.get("compression") == "tga_rle"):
        raise ValueError("the tgafilter module writes uncompressed TGA files only")
    if options.get("id_section"):
        raise ValueError("the tgafilter module writes no image ID")
    mode = image.mode
    if mode == "1":
        image, mode = image.convert("L"), "L"
    elif mode == "PA":
        image, mode = image.convert("RGBA"), "RGBA"
    if mode not in _tgafilter.MODES:
        raise OSError("cannot write mode %s as TGA" % mode)
    palette = None
    if mode == "P":
        palette = bytes(image.getpalette("RGB") or b"\0\0\0")[:768]
    try:
        _tgafilter.save(fp, image.width, image.height, mode, image.tobytes(), bits=options.get("bits"),
                       palette=palette)
    except _tgafilter.Error as error:
        raise OSError(str(error)) from error


def register(save: bool = False) -> None:
    """Makes _Image.open read TGA files through the module (Pillow's reader
    stays for files the module refuses); with save=True also
    _Image.save(..., format="TGA")."""
    global _pillow_open, _pillow_save
    # Pillow's plugins first: a later Image.init() would otherwise register
    # its own TGA reader over ours.
    _Image.init()
    current = _Image.OPEN.get("TGA")
    if current is not None and current[0] is not _open:
        _pillow_open = current
    _Image.register_open("TGA", _open)
    _Image.register_extensions("TGA", _EXTENSIONS)
    _Image.register_mime("TGA", _MIME)
    if save:
        current_save = _Image.SAVE.get("TGA")
        if current_save is not None and current_save is not _save:
            _pillow_save = current_save
        _Image.register_save("TGA", _save)


def unregister() -> None:
    """Gives the "TGA" entries back to Pillow's own plugin."""
    if _pillow_open is not None:
        _Image.register_open("TGA", *_pillow_open)
    if _pillow_save is not None and _Image.SAVE.get("TGA") is _save:
        _Image.register_save("TGA", _pillow_save)
