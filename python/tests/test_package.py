# SPDX-License-Identifier: MIT
"""The package's calls: info, load, rows and save, against tgahost (which
shares the module and the kit) and against independent decoders."""
import ctypes
import gc
import io
import json
import os
import queue
import stat
import subprocess
import sys
import threading
import types

import pytest

import tgafilter
from tgafilter import _native as native

from conftest import (assert_same_picture, corpus_cases, corpus_file, corpus_path, have_compiler,
                      picture_of, rgba_of, well_formed)
import corpus as corpus_rules
import oracle_common as oc


# -- the records ------------------------------------------------------------

def test_records_have_the_layout_of_the_c_headers(tmp_path):
    """Every ctypes record, member for member, where the C compiler puts it."""
    if not have_compiler():
        pytest.skip("no C compiler (cc) to compare the records with")
    lines = ['#include <stddef.h>', '#include <stdio.h>', '#include "tgahostkit.h"', "int main(void) {"]
    expected = []
    for name, record in native.RECORDS.items():
        lines.append('printf("%%s %%zu\\n", "%s", sizeof(%s));' % (name, name))
        expected.append("%s %d" % (name, ctypes.sizeof(record)))
        for member, _ in record._fields_:
            lines.append('printf("%%s %%zu\\n", "%s.%s", offsetof(%s, %s));' % (name, member, name, member))
            expected.append("%s.%s %d" % (name, member, getattr(record, member).offset))
    lines.append("return 0; }")
    source = tmp_path / "layout.c"
    source.write_text("\n".join(lines))
    program = tmp_path / "layout"
    include = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "include")
    subprocess.run(["cc", "-I", include, str(source), "-o", str(program)], check=True)
    actual = subprocess.run([str(program)], capture_output=True, text=True, check=True).stdout.split("\n")[:-1]
    assert actual == expected


# -- info ---------------------------------------------------------------------

@pytest.mark.parametrize("row", corpus_cases(lambda row: True))
def test_info_gives_what_tgahost_info_json_gives(row, described):
    lines, messages = described
    path = corpus_path(row)
    line = lines[path]
    if line["result"] == native.RESULT_OK:
        expected = {key: value for key, value in line.items() if key not in ("file", "result", "message")}
        assert tgafilter.info(path) == expected
    else:
        with pytest.raises(tgafilter.Error) as caught:
            tgafilter.info(path)
        assert caught.value.code == line["result"]
        assert caught.value.message == line["message"]
        # tgahost prints "tgahost: FILE: MESSAGE (code CODE, NAME)".
        assert "tgahost: %s" % caught.value in messages.splitlines()


# -- load ---------------------------------------------------------------------

@pytest.mark.parametrize("row", corpus_cases(well_formed))
def test_load_gives_tgahost_converts_pixels(row, converted):
    image = tgafilter.load(corpus_path(row))
    assert (image.width, image.height) == (int(row["width"]), int(row["height"]))
    assert len(image.pixels) == image.width * image.height * tgafilter.MODES[image.mode]
    assert_same_picture(picture_of(image), converted(row), "tgahost convert's picture")


@pytest.mark.parametrize("row", corpus_cases(well_formed))
def test_load_as_rgba_is_the_natural_load_expanded(row):
    natural = tgafilter.load(corpus_path(row))
    rgba = tgafilter.load(corpus_path(row), mode="RGBA")
    assert rgba.mode == "RGBA"
    assert rgba.pixels == bytes(rgba_of(natural.mode, natural.pixels, natural.palette, natural.palette_alpha))


@pytest.mark.parametrize("name, mode, palette_colors, orientation, compression, image_id", [
    ("pillow/common/200x32_p_bl_rle.tga", "P", 256, tgafilter.ORIENT_BOTTOM_UP, "Run Length", b""),
    ("pillow/common/200x32_la_tl_raw.tga", "LA", None, tgafilter.ORIENT_TOP_DOWN, None, b""),
    ("pillow/common/200x32_l_bl_raw.tga", "L", None, tgafilter.ORIENT_BOTTOM_UP, None, b""),
    ("pillow/common/200x32_rgba_tl_rle.tga", "RGBA", None, tgafilter.ORIENT_TOP_DOWN, "Run Length", b""),
    ("pillow/tga_id_field.tga", "RGB", None, tgafilter.ORIENT_BOTTOM_UP, None, b"foobar"),
    # All alpha 0 and an extension area that leaves alpha undefined: opaque.
    ("go-tga/ctc32.tga", "RGB", None, tgafilter.ORIENT_BOTTOM_UP, "Run Length", b"Truevision(R) Sample Image"),
    ("pillow/rgba16.tga", "RGBA", None, tgafilter.ORIENT_BOTTOM_UP, None, b""),
])
def test_load_describes_the_picture(name, mode, palette_colors, orientation, compression, image_id):
    image = tgafilter.load(corpus_file(name))
    assert image.mode == mode
    assert (len(image.palette) // 3 if image.palette is not None else None) == palette_colors
    assert (image.orientation, image.compression, image.image_id) == (orientation, compression, image_id)


@pytest.mark.parametrize("alpha, mode, alpha_bytes", [
    ("auto", "RGB", None),        # the extension area says alpha is undefined
    ("keep", "RGBA", b"\0"),      # the stored alpha: 0 in every pixel
    ("opaque", "RGB", None),
])
def test_alpha_rule_picks_the_alpha(alpha, mode, alpha_bytes):
    path = corpus_file("go-tga/ctc32.tga")
    image = tgafilter.load(path, alpha=alpha)
    assert image.mode == mode
    if alpha_bytes is not None:
        assert set(image.pixels[3::4]) == set(alpha_bytes)
    opaque = tgafilter.load(path, alpha="opaque")
    assert bytes(rgba_of(image.mode, image.pixels))[0::4] == bytes(rgba_of("RGB", opaque.pixels))[0::4]


def test_auto_rule_makes_all_zero_alpha_opaque():
    # 1 attribute bit declared, bit 15 clear everywhere; no extension area.
    path = corpus_file("pillow/common/200x32_rgba_bl_raw.tga")
    assert tgafilter.load(path).mode == "RGBA"
    assert tgafilter.load(path, alpha="opaque").mode == "RGB"


@pytest.mark.parametrize("name", ["pillow/common/200x32_rgb_bl_raw.tga", "pillow/common/200x32_rgb_tl_rle.tga",
                                  "pillow/common/200x32_p_bl_rle.tga", "go-tga/utc16.tga"])
@pytest.mark.parametrize("first_row, row_count", [(0, 1), (5, 7), (31, 1), (0, 32), (10, 0), (3, None)])
def test_load_of_a_band_is_that_band_of_the_whole(name, first_row, row_count):
    path = corpus_file(name)
    whole = tgafilter.load(path)
    band = tgafilter.load(path, first_row=first_row, row_count=row_count)
    count = whole.height - first_row if row_count is None else row_count
    row_bytes = whole.width * tgafilter.MODES[whole.mode]
    assert (band.height, band.first_row, band.mode) == (count, first_row, whole.mode)
    assert band.pixels == whole.pixels[first_row * row_bytes:(first_row + count) * row_bytes]


@pytest.mark.parametrize("first_row, row_count", [(-1, 2), (0, 33), (32, 1), (2, -1)])
def test_load_refuses_a_band_outside_the_picture(first_row, row_count):
    with pytest.raises(ValueError):
        tgafilter.load(corpus_file("pillow/common/200x32_rgb_bl_raw.tga"), first_row=first_row, row_count=row_count)


# -- malformed files ------------------------------------------------------------

MALFORMED = {entry[0]: entry for entry in corpus_rules.MALFORMED}


@pytest.mark.parametrize("row", corpus_cases(lambda row: row["malformed"] == "yes"))
def test_malformed_files_end_as_the_module_says(row):
    """rows() delivers what fltLoad delivers (the oracle tests' table: result
    and rows before it); load() fails exactly where tgahost convert does."""
    _, result, delivered, convert_exit, _, why = MALFORMED[row["path"]]
    path = corpus_path(row)
    got_rows = []
    try:
        for item in tgafilter.rows(path):
            got_rows.append(item)
        got_result = native.RESULT_OK
    except tgafilter.Error as error:
        got_result = error.code
    assert (got_result, len(got_rows)) == (result, delivered), why
    if convert_exit == 0:
        image = tgafilter.load(path)
        assert (image.width, image.height) == (int(row["width"]), int(row["height"]))
    else:
        with pytest.raises(tgafilter.Error) as caught:
            tgafilter.load(path)
        if result != native.RESULT_OK:
            assert caught.value.code == result


# -- rows ---------------------------------------------------------------------

ROW_FILES = ["pillow/common/200x32_rgb_bl_raw.tga", "pillow/common/200x32_rgba_tl_rle.tga",
             "pillow/common/200x32_p_bl_rle.tga", "pillow/common/200x32_la_bl_raw.tga", "go-tga/ctc16.tga",
             "pillow/cross_scan_line.tga"]


def tgahost_load(tgahost, path, tmp_path, *options):
    raw = tmp_path / "rows.raw"
    run = tgahost.run("load", "--json", path, "--raw", str(raw), *options)
    return json.loads(run.stdout), raw.read_bytes() if raw.exists() else b""


@pytest.mark.parametrize("name", ROW_FILES)
def test_rows_are_what_tgahost_load_delivers(name, tgahost, tmp_path):
    path = corpus_file(name)
    loaded, raw = tgahost_load(tgahost, path, tmp_path)
    delivered = list(tgafilter.rows(path))
    assert [(index, flags) for index, flags, _ in delivered] == [(row["rowIndex"], row["flags"])
                                                                for row in loaded["rows"]]
    assert b"".join(data for _, _, data in delivered) == raw


@pytest.mark.parametrize("first_row, row_count", [(0, 4), (10, 5), (31, 1)])
def test_rows_of_a_band_are_the_modules_band(first_row, row_count, tgahost, tmp_path):
    path = corpus_file("pillow/common/200x32_rgb_bl_raw.tga")
    loaded, raw = tgahost_load(tgahost, path, tmp_path, "--first", str(first_row), "--count", str(row_count))
    delivered = list(tgafilter.rows(path, first_row=first_row, row_count=row_count))
    assert [(index, flags) for index, flags, _ in delivered] == [(row["rowIndex"], row["flags"])
                                                                for row in loaded["rows"]]
    assert b"".join(data for _, _, data in delivered) == raw


def test_rows_stopped_early_end_the_load():
    path = corpus_file("pillow/common/200x32_rgb_bl_raw.tga")
    for _ in range(3):  # a stopped load leaves nothing behind for the next
        stream = tgafilter.rows(path)
        assert [next(stream)[0], next(stream)[0]] == [0, 1]
        stream.close()
    assert len(list(tgafilter.rows(path))) == 32


def test_rows_after_a_failure_raise_once_the_delivered_rows_are_out():
    path = corpus_file("pillow/cross_scan_line_truncated.tga")
    delivered = []
    with pytest.raises(tgafilter.Error) as caught:
        for item in tgafilter.rows(path):
            delivered.append(item)
    assert caught.value.code == native.RESULT_READ_FAILED
    assert len(delivered) == 63


def test_rows_collected_on_their_own_worker_close_their_file(monkeypatch):
    """A rows() generator dropped in a reference cycle may be collected on
    its own worker thread (whatever thread allocates when the collector
    runs): it must not try to join itself, and must close the file."""
    path = corpus_file("pillow/common/200x32_rgb_bl_raw.tga")
    dropped = threading.Event()
    failures = []

    class CollectingQueue(tgafilter._queue.Queue):
        # The worker blocks in put() on a full queue: collect there.
        def put(self, item, block=True, timeout=None):
            if dropped.is_set() and threading.current_thread().name == "tgafilter.rows":
                dropped.clear()
                gc.collect()
            return super().put(item, block, timeout)

    monkeypatch.setattr(tgafilter, "_queue", types.SimpleNamespace(Queue=CollectingQueue, Full=queue.Full))
    monkeypatch.setattr(threading, "excepthook", lambda args: failures.append(args.exc_value))
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", lambda args: unraisable.append(args.exc_value))
    before = len(os.listdir("/proc/self/fd"))
    gc.disable()
    try:
        with open(path, "rb") as source:
            stream = tgafilter.rows(source)
            next(stream)
            cycle = [stream]
            cycle.append(cycle)
            del stream, cycle
            dropped.set()
            for worker in [t for t in threading.enumerate() if t.name == "tgafilter.rows"]:
                worker.join(10)
                assert not worker.is_alive()
    finally:
        gc.enable()
    assert not dropped.is_set(), "the worker never collected the generator"
    assert (failures, unraisable) == ([], [])
    assert len(os.listdir("/proc/self/fd")) == before


# -- the namespace ------------------------------------------------------------------

@pytest.mark.parametrize("module_name", ["tgafilter", "tgafilter.pillow"])
def test_the_namespace_holds_the_api_alone_documented(module_name):
    pytest.importorskip("PIL", reason="Pillow (python3-pil) is not installed for this interpreter")
    module = __import__(module_name, fromlist=["__all__"])
    public = {name for name in vars(module) if not name.startswith("_")} - {"pillow"}
    assert public == set(module.__all__)
    undocumented = [name for name in module.__all__
                    if callable(getattr(module, name)) and not getattr(module, name).__doc__]
    assert undocumented == []


# -- numpy ----------------------------------------------------------------------

@pytest.mark.parametrize("name, mode, shape", [
    ("pillow/common/200x32_l_bl_raw.tga", "L", (32, 200)),
    ("pillow/common/200x32_la_tl_rle.tga", "LA", (32, 200, 2)),
    ("pillow/common/200x32_p_bl_rle.tga", "P", (32, 200)),
    ("pillow/common/200x32_rgb_tl_raw.tga", "RGB", (32, 200, 3)),
    ("pillow/common/200x32_rgba_bl_rle.tga", "RGBA", (32, 200, 4)),
])
def test_numpy_shares_a_loaded_pictures_pixels(name, mode, shape):
    numpy = pytest.importorskip("numpy", reason="numpy (python3-numpy) is not installed for this interpreter")
    image = tgafilter.load(corpus_file(name))
    array = numpy.asarray(image)
    assert (image.mode, array.shape, array.dtype) == (mode, shape, numpy.uint8)
    assert numpy.shares_memory(array, numpy.frombuffer(image.pixels, numpy.uint8))
    assert array.tobytes() == bytes(image.pixels)
    # The array keeps the pixels alive, and no later load reuses them.
    expected = bytes(image.pixels)
    del image
    for _ in range(3):
        tgafilter.load(corpus_file(name))
    assert array.tobytes() == expected


def test_reused_picture_memory_keeps_every_picture_its_own(tmp_path):
    """Pictures above a MiB take their memory from blocks earlier pictures
    gave back: one still held is never handed out, one dropped is."""
    width, height = 1024, 512
    paths = []
    for shade in (0x11, 0x22, 0x33):
        path = tmp_path / ("shade%x.tga" % shade)
        tgafilter.save(path, width, height, "RGB", bytes([shade]) * (width * height * 3))
        paths.append(path)
    held = [tgafilter.load(path) for path in paths]
    assert [set(bytes(image.pixels)) for image in held] == [{0x11}, {0x22}, {0x33}]
    dropped_address = ctypes.addressof(ctypes.c_char.from_buffer(held[1].pixels))
    del held[1]
    again = tgafilter.load(paths[0])
    assert ctypes.addressof(ctypes.c_char.from_buffer(again.pixels)) == dropped_address
    assert [set(bytes(image.pixels)) for image in held + [again]] == [{0x11}, {0x33}, {0x11}]


# -- errors and file names -------------------------------------------------------

@pytest.mark.parametrize("call", [tgafilter.info, tgafilter.load, tgafilter.rows])
def test_a_missing_file_is_an_open_failure_with_the_reason(call, tmp_path):
    missing = tmp_path / "missing.tga"
    with pytest.raises(tgafilter.Error) as caught:
        list(call(missing)) if call is tgafilter.rows else call(missing)
    error = caught.value
    assert error.code == native.RESULT_OPEN_FAILED
    assert error.message == "the file could not be opened: No such file or directory"
    assert str(error) == "%s: %s (code -10, RESULT_OPEN_FAILED)" % (missing, error.message)


@pytest.mark.parametrize("contents, call, code, message", [
    (b"", tgafilter.load, native.RESULT_READ_FAILED, "the file is truncated or could not be read"),
    (b"\0\0\2" + b"\0" * 9 + b"\2\0\2\0\x18\0", tgafilter.load, native.RESULT_READ_FAILED,
     "the file is truncated or could not be read"),
    (b"\0\0\7" + b"\0" * 9 + b"\2\0\2\0\x18\0", tgafilter.load, native.RESULT_BAD_FORMAT,
     "not a TGA file the module accepts"),
    (b"\0\0\7" + b"\0" * 9 + b"\2\0\2\0\x18\0", tgafilter.info, native.RESULT_BAD_FORMAT,
     "not a TGA file the module accepts"),
])
def test_failures_carry_the_result_word_and_tgahosts_text(contents, call, code, message, tmp_path):
    path = tmp_path / "bad.tga"
    path.write_bytes(contents)
    with pytest.raises(tgafilter.Error) as caught:
        call(path)
    assert (caught.value.code, caught.value.message) == (code, message)


def test_info_describes_a_depth_fltinfo_refuses_and_gives_its_reason(tmp_path, tgahost):
    # 15 bits: fltLoad loads it and the kit converts it, fltInfo refuses it:
    # described as tgahost describes it, with the module's reason beside.
    path = tmp_path / "fifteen.tga"
    path.write_bytes(b"\0\0\2" + b"\0" * 9 + b"\1\0\1\0\x0f\0" + b"\xff\x7f")
    described = tgafilter.info(path)
    run = tgahost.run("info", "--json", str(path))
    line = json.loads(run.stdout)
    assert described == {key: value for key, value in line.items() if key not in ("file", "result", "message")}
    assert described["bitsPerPixel"] == 15 and described["kind"] == "true colour"
    assert described["formatId"] is None
    assert described["module"] == {"result": native.RESULT_FAIL, "message":
                                   "unsupported TGA file: 15 bits per pixel; the module describes 8, 16, 24 and 32 only"}
    assert tgafilter.load(path).pixels == b"\xff\xff\xff"


@pytest.mark.parametrize("as_name", [str, os.fsencode, lambda path: path], ids=["str", "bytes", "PathLike"])
def test_paths_may_be_str_bytes_or_pathlike(as_name, tmp_path):
    source = corpus_file("pillow/common/200x32_l_tl_raw.tga")
    path = tmp_path / "copy.tga"
    path.write_bytes(open(source, "rb").read())
    assert tgafilter.load(as_name(path)).pixels == tgafilter.load(source).pixels
    assert tgafilter.info(as_name(path))["width"] == 200
    assert len(list(tgafilter.rows(as_name(path)))) == 32


@pytest.mark.parametrize("source, error", [
    (b"a\0b.tga", ValueError), (42, TypeError), (io.StringIO("text"), TypeError)])
def test_sources_that_name_no_file_are_refused(source, error):
    with pytest.raises(error):
        tgafilter.load(source)


@pytest.mark.parametrize("keyword, value", [("mode", "CMYK"), ("alpha", "premultiplied")])
def test_load_refuses_unknown_options(keyword, value):
    with pytest.raises(ValueError):
        tgafilter.load(corpus_file("go-tga/ctc24.tga"), **{keyword: value})


def test_library_not_found_names_the_place(tmp_path):
    from conftest import run_python
    env = dict(os.environ, TGAFILTER_MODULE=str(tmp_path / "libtgafilter.so"))
    run = run_python("import tgafilter\ntry:\n tgafilter.info('x')\nexcept tgafilter.LibraryNotFound as e:"
                     "\n print('not found:', e)", env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("not found:") and str(tmp_path) in run.stdout


# -- file objects ---------------------------------------------------------------

def pipe_reader(data):
    """A file object on a pipe (not seekable, no regular file behind it)."""
    read_end, write_end = os.pipe()

    def write():  # on a thread: the pipe holds less than a file
        with open(write_end, "wb") as writer:
            writer.write(data)

    threading.Thread(target=write, daemon=True).start()
    return open(read_end, "rb", buffering=0)


@pytest.mark.parametrize("opener", [
    lambda path: io.BytesIO(open(path, "rb").read()),
    lambda path: open(path, "rb"),
    lambda path: open(path, "rb", buffering=0),
    lambda path: pipe_reader(open(path, "rb").read()),
], ids=["BytesIO", "file", "unbuffered-file", "pipe"])
@pytest.mark.parametrize("name", ["pillow/common/200x32_p_bl_rle.tga", "go-tga/utc32.tga"])
def test_file_objects_load_like_their_paths(opener, name):
    path = corpus_file(name)
    with opener(path) as source:
        image = tgafilter.load(source)
    expected = tgafilter.load(path)
    assert (image.mode, image.pixels, image.palette) == (expected.mode, expected.pixels, expected.palette)
    with opener(path) as source:
        assert tgafilter.info(source) == tgafilter.info(path)
    with opener(path) as source:
        assert list(tgafilter.rows(source)) == list(tgafilter.rows(path))


def test_a_file_object_is_read_from_its_position(tmp_path):
    data = open(corpus_file("go-tga/ctc24.tga"), "rb").read()
    container = tmp_path / "container"
    container.write_bytes(b"PREFIX" + data)
    with open(container, "rb") as source:
        source.seek(6)
        assert tgafilter.load(source).pixels == tgafilter.load(io.BytesIO(data)).pixels


def test_a_truncated_file_object_fails_as_its_path_does():
    data = open(corpus_file("pillow/cross_scan_line_truncated.tga"), "rb").read()
    with pytest.raises(tgafilter.Error) as caught:
        tgafilter.load(io.BytesIO(data))
    assert caught.value.code == native.RESULT_READ_FAILED and caught.value.filename is None


def test_file_objects_leave_no_descriptor_open():
    path = corpus_file("go-tga/ctc24.tga")
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(20):
        tgafilter.load(io.BytesIO(open(path, "rb").read()))
        with open(path, "rb") as source:
            tgafilter.load(source)
    assert len(os.listdir("/proc/self/fd")) == before


# -- save ---------------------------------------------------------------------

def five_bit(value):
    """A channel after the 16-bit save and load: nearest 5-bit level, widened."""
    return ((value * 31 + 127) // 255) * 255 // 31


def gradient(width, height, mode):
    """A picture with every channel varying, and its palette for "P"."""
    channels = tgafilter.MODES[mode]
    pixels = bytearray(width * height * channels)
    for y in range(height):
        for x in range(width):
            for c in range(channels):
                pixels[(y * width + x) * channels + c] = (x * 37 + y * 11 + c * 71) % 256 if mode != "P" else \
                    (x + y * width) % 200
    palette = bytes((i * 3 + c * 50) % 256 for i in range(200) for c in range(3)) if mode == "P" else None
    return bytes(pixels), palette


def expected_after_save(mode, pixels, palette, bits):
    rgba = rgba_of(mode, pixels, palette)
    if bits == 8:
        rgba[3::4] = b"\xff" * (len(rgba) // 4)  # the colour map holds no alpha
    elif bits == 16:
        for channel in range(3):
            rgba[channel::4] = bytes(five_bit(v) for v in rgba[channel::4])
        rgba[3::4] = bytes(255 if v >= 128 else 0 for v in rgba[3::4]) if mode in ("LA", "RGBA") else \
            b"\xff" * (len(rgba) // 4)
    elif bits == 24:
        rgba[3::4] = b"\xff" * (len(rgba) // 4)
    return rgba


SAVE_CASES = [(mode, bits) for mode in ("L", "LA", "P", "RGB", "RGBA") for bits in (8, 16, 24, 32)
              if not (bits == 8 and mode in ("RGB", "RGBA"))]


@pytest.mark.parametrize("mode, bits", SAVE_CASES)
def test_save_round_trip_through_the_module_and_pillow(mode, bits, tmp_path):
    """Saved files read back through the package and through Pillow's own
    TGA reader (an independent decoder) give the pixels the depth keeps."""
    width, height = 13, 5
    pixels, palette = gradient(width, height, mode)
    path = tmp_path / "saved.tga"
    tgafilter.save(path, width, height, mode, pixels, bits=bits, palette=palette)
    expected = expected_after_save(mode, pixels, palette, bits)
    header = path.read_bytes()[:18]
    assert header[16] == bits
    assert header[17] == ({32: 8, 16: 1}.get(bits, 0) if mode in ("LA", "RGBA") else 0)
    loaded = tgafilter.load(path, mode="RGBA")
    assert_same_picture(oc.Picture(width, height, loaded.pixels), oc.Picture(width, height, expected), "reloaded")
    from PIL import TgaImagePlugin
    with open(path, "rb") as source:
        theirs = TgaImagePlugin.TgaImageFile(source)
        rgba = theirs.convert("RGBA").tobytes()
    if bits == 16:
        # Pillow 9.4 reads 16-bit pixels opaque; compare its colours.
        rgba, expected = bytearray(rgba), bytearray(expected)
        rgba[3::4] = expected[3::4] = b"\xff" * (width * height)
    assert_same_picture(oc.Picture(width, height, rgba), oc.Picture(width, height, expected), "Pillow's reading")


@pytest.mark.parametrize("mode, depth", [("L", 8), ("P", 8), ("LA", 32), ("RGB", 24), ("RGBA", 32)])
def test_save_defaults_to_tgahosts_depths(mode, depth, tmp_path):
    pixels, palette = gradient(3, 2, mode)
    path = tmp_path / "default.tga"
    tgafilter.save(path, 3, 2, mode, pixels, palette=palette)
    assert path.read_bytes()[16] == depth


def test_save_of_a_few_colours_at_8_bits_keeps_them(tmp_path):
    pixels = bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 0, 0] * 2)
    path = tmp_path / "few.tga"
    tgafilter.save(path, 4, 2, "RGB", pixels, bits=8)
    loaded = tgafilter.load(path)
    assert loaded.mode == "P" and bytes(rgba_of("P", loaded.pixels, loaded.palette))[0::4] == bytes(
        rgba_of("RGB", pixels))[0::4]


def test_save_to_a_file_object_writes_the_same_bytes(tmp_path):
    pixels, _ = gradient(9, 4, "RGBA")
    path = tmp_path / "saved.tga"
    tgafilter.save(path, 9, 4, "RGBA", pixels)
    sink = io.BytesIO()
    tgafilter.save(sink, 9, 4, "RGBA", pixels)
    assert sink.getvalue() == path.read_bytes()


@pytest.mark.parametrize("bits, code, message", [
    (15, native.RESULT_BAD_BPP, "unsupported bits per pixel"),
    (8, native.RESULT_FAIL, "the picture has more than 256 colours; save it at 16, 24 or 32 bits "
                            "(or quantize it first)"),
])
def test_a_failed_save_leaves_the_file_that_was_there(bits, code, message, tmp_path):
    path = tmp_path / "kept.tga"
    path.write_bytes(b"what was there")
    os.chmod(path, 0o640)
    pixels = b"".join(bytes((i % 256, i // 256, 7)) for i in range(300))  # 300 colours
    with pytest.raises(tgafilter.Error) as caught:
        tgafilter.save(path, 30, 10, "RGB", pixels, bits=bits)
    assert (caught.value.code, caught.value.message) == (code, message)
    assert path.read_bytes() == b"what was there"
    assert sorted(os.listdir(tmp_path)) == ["kept.tga"]


def test_save_replaces_a_file_and_keeps_its_permissions(tmp_path):
    path = tmp_path / "replaced.tga"
    path.write_bytes(b"old")
    os.chmod(path, 0o640)
    tgafilter.save(path, 1, 1, "L", b"\x80")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640
    assert tgafilter.load(path).pixels == b"\x80"
    assert sorted(os.listdir(tmp_path)) == ["replaced.tga"]


def test_save_into_a_missing_folder_is_a_create_failure(tmp_path):
    with pytest.raises(tgafilter.Error) as caught:
        tgafilter.save(tmp_path / "no" / "such.tga", 1, 1, "L", b"\0")
    assert caught.value.code == native.RESULT_CREATE_FAILED


def test_save_takes_the_longest_names_and_writes_through_links(tmp_path):
    """The kit's safe output: a temporary that fits beside any valid name,
    links written through (the link stays, its target is replaced or made),
    a read-only file replaced and still read-only."""
    for length in (244, 255):
        name = tmp_path / ("n" * length)
        tgafilter.save(name, 1, 1, "L", b"\x10")
        assert tgafilter.load(name).pixels == b"\x10"
    (tmp_path / "real.tga").write_bytes(b"old")
    os.symlink("real.tga", tmp_path / "link.tga")
    tgafilter.save(tmp_path / "link.tga", 1, 1, "L", b"\x20")
    assert os.path.islink(tmp_path / "link.tga")
    assert tgafilter.load(tmp_path / "real.tga").pixels == b"\x20"
    os.symlink("made.tga", tmp_path / "dangling.tga")
    with pytest.raises(tgafilter.Error, match="symbolic link to a file that does not exist"):
        tgafilter.save(tmp_path / "dangling.tga", 1, 1, "L", b"\x30")
    assert os.path.islink(tmp_path / "dangling.tga")
    (tmp_path / "locked.tga").write_bytes(b"old")
    os.chmod(tmp_path / "locked.tga", 0o444)
    tgafilter.save(tmp_path / "locked.tga", 1, 1, "L", b"\x40")
    assert stat.S_IMODE(os.stat(tmp_path / "locked.tga").st_mode) == 0o444
    assert tgafilter.load(tmp_path / "locked.tga").pixels == b"\x40"
    assert sorted(os.listdir(tmp_path)) == sorted(["n" * 244, "n" * 255, "real.tga", "link.tga", "dangling.tga",
                                                   "locked.tga"])


@pytest.mark.parametrize("descriptor", [0x20, 0x00], ids=["top-down", "bottom-up"])
def test_an_empty_colour_map_loads_as_a_palette_that_saves_back(descriptor, tmp_path):
    """A colour map of length 0: every index is opaque black (as the kit
    converts indices past a map), one black palette entry says so."""
    path = tmp_path / "empty-map.tga"
    path.write_bytes(b"\0\1\1\0\0\0\0\x18" + b"\0" * 4 + b"\2\0\2\0\x08" + bytes([descriptor]) + b"\0\3\7\0")
    image = tgafilter.load(path)
    assert (image.mode, image.palette, image.palette_alpha) == ("P", b"\0\0\0", None)
    tgafilter.save(tmp_path / "again.tga", image.width, image.height, image.mode, image.pixels, palette=image.palette)
    again = tgafilter.load(tmp_path / "again.tga")
    black = b"\0\0\0\xff" * 4
    assert rgba_of(again.mode, again.pixels, again.palette) == rgba_of(image.mode, image.pixels, image.palette) == black


@pytest.mark.parametrize("arguments", [
    (2, 2, "L", b"\0" * 3),           # too few pixels
    (2, 2, "CMYK", b"\0" * 16),
    (1, 1, "P", b"\0"),                # no palette
    (-1, 1, "L", b""),
])
def test_save_refuses_pixels_that_do_not_fit(arguments, tmp_path):
    with pytest.raises(ValueError):
        tgafilter.save(tmp_path / "x.tga", *arguments)
    assert os.listdir(tmp_path) == []


def test_loads_on_several_threads_at_once_give_the_same_pixels():
    """Each thread has its own run-length reader in the module; the row
    callbacks into Python run on the calling thread."""
    names = ["pillow/common/200x32_rgba_tl_rle.tga", "pillow/common/200x32_p_bl_rle.tga", "go-tga/ctc24.tga"]
    paths = [corpus_file(name) for name in names]
    expected = {path: tgafilter.load(path).pixels for path in paths}
    failures = []

    def work():
        try:
            for _ in range(15):
                for path in paths:
                    if tgafilter.load(path).pixels != expected[path]:
                        failures.append(path)
                    if b"".join(row for _, _, row in tgafilter.rows(path)) == b"":
                        failures.append("no rows: " + path)
        except Exception as error:  # reported below, not lost in the thread
            failures.append(repr(error))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []


@pytest.mark.parametrize("descriptor", [0x20, 0x00], ids=["top-down", "bottom-up"])
def test_a_header_claiming_a_huge_picture_fails_on_the_missing_rows(descriptor, tmp_path):
    """60000 x 60000 gray (3.6 GB as claimed) with one row stored: the load
    keeps only what came, and fails as truncated."""
    path = tmp_path / "claims.tga"
    path.write_bytes(b"\0\0\3" + b"\0" * 9 + (60000).to_bytes(2, "little") * 2 + bytes((8, descriptor))
                     + b"\x11" * 60000)
    with pytest.raises(tgafilter.Error) as caught:
        tgafilter.load(path)
    assert caught.value.code == native.RESULT_READ_FAILED
