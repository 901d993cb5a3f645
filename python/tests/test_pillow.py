# SPDX-License-Identifier: MIT
"""The Pillow plugin: Pillow's conventions and Pillow's own TGA read tests,
against Pillow's reference PNGs where Pillow's own reader is right and the
corpus's expected pixels everywhere."""
import glob
import io
import os
import re
import struct

import pytest

PIL = pytest.importorskip("PIL", reason="Pillow (python3-pil) is not installed for this interpreter")
from PIL import Image, ImageFile, TgaImagePlugin  # noqa: E402

import tgafilter  # noqa: E402
import tgafilter.pillow  # noqa: E402
from conftest import (CORPUS, corpus_file, NO_CORPUS, assert_same_picture, corpus_cases, corpus_path, expected_picture,  # noqa: E402
                      five_bit_other_rule, have_corpus, pillow_picture, well_formed)

ORIGIN_TO_ORIENTATION = {"tl": 1, "bl": -1}


@pytest.fixture(autouse=True)
def plugin():
    tgafilter.pillow.register()
    yield
    tgafilter.pillow.unregister()


def pillow_own(path):
    """Pillow's own TGA reader on path, whatever is registered."""
    with open(path, "rb") as source:
        image = TgaImagePlugin.TgaImageFile(source)
        image.load()
        return image


def reference_png(row):
    reference = row["reference"]
    return os.path.join(CORPUS, reference) if reference.endswith(".png") else None


def pillow_gets_it_right(row):
    """Whether Pillow's own reader gives this file's reference PNG."""
    try:
        own = pillow_own(corpus_path(row))
    except (OSError, ValueError, SyntaxError):
        return False
    with Image.open(reference_png(row)) as reference:
        return pillow_picture(own) == pillow_picture(reference)


def assert_image_equal(ours, reference):
    """Pillow's test rule: same mode, size and bytes."""
    assert (ours.mode, ours.size) == (reference.mode, reference.size)
    assert ours.tobytes() == reference.tobytes()


# -- Pillow's folder: its references where Pillow is right, the corpus's where not

PILLOW_FOLDER = lambda row: row["path"].startswith("pillow/") and well_formed(row)  # noqa: E731


@pytest.mark.parametrize("row", corpus_cases(PILLOW_FOLDER))
def test_pillow_files_against_pillows_references_or_the_corpus(row):
    path = corpus_path(row)
    with Image.open(path) as ours:
        assert isinstance(ours, tgafilter.pillow.TgaFilterImageFile)
        ours.load()
        png = reference_png(row)
        if png is not None and pillow_gets_it_right(row):
            with Image.open(png) as reference:
                if reference.mode == ours.mode:
                    assert_image_equal(ours, reference)
                    if ours.mode == "P":
                        assert ours.getpalette() == reference.getpalette()
                else:
                    # p_16.png is RGBA of an opaque picture; Pillow compares as RGB.
                    assert_image_equal(ours.convert("RGB"), reference.convert("RGB"))
        else:
            assert_same_picture(pillow_picture(ours), expected_picture(row), row["expected_pixels"])


def test_pillow_is_right_on_every_file_of_its_folder_with_a_reference():
    """The split above, pinned: Pillow 9.4 gets each of its own referenced
    files right (the manifest says so); it is the unreferenced ones whose
    alpha or depth it reads its own way."""
    if not have_corpus():
        pytest.skip(NO_CORPUS)
    from conftest import manifest
    rows = [row for row in manifest() if PILLOW_FOLDER(row) and reference_png(row)]
    assert rows and all(pillow_gets_it_right(row) for row in rows)


# -- Pillow's own TGA read tests, on the plugin ---------------------------------

@pytest.mark.parametrize("mode", ["L", "LA", "P", "RGB", "RGBA"])
def test_sanity_of_pillows_common_files(mode):
    """Pillow's test_sanity, reading part: every origin and compression."""
    pngs = glob.glob(os.path.join(corpus_file("pillow/common"), "*x*_%s.png" % mode.lower()))
    assert pngs
    for png in pngs:
        with Image.open(png) as reference:
            assert reference.mode == mode
            stem = os.path.splitext(png)[0]
            for origin in ("tl", "bl"):
                for rle in (True, False):
                    path = "%s_%s_%s.tga" % (stem, origin, "rle" if rle else "raw")
                    with Image.open(path) as ours:
                        assert ours.format == "TGA"
                        assert ours.get_format_mimetype() == "image/x-tga"
                        if rle:
                            assert ours.info["compression"] == "tga_rle"
                        assert ours.info["orientation"] == ORIGIN_TO_ORIENTATION[origin]
                        if mode == "P":
                            assert ours.getpalette() == reference.getpalette()
                        assert_image_equal(ours, reference)


def test_palette_depth_16():
    with Image.open(corpus_file("pillow/p_16.tga")) as ours:
        with Image.open(corpus_file("pillow/p_16.png")) as reference:
            assert_image_equal(ours.convert("RGB"), reference.convert("RGB"))


@pytest.mark.parametrize("name, size, id_section", [
    ("pillow/tga_id_field.tga", (100, 100), b"foobar"),
    ("pillow/rgb32rle.tga", (199, 199), None),
    ("pillow/p_16.tga", (128, 128), b"Pillow test suite sample image"),
])
def test_id_field(name, size, id_section):
    with Image.open(corpus_file(name)) as ours:
        assert ours.size == size
        assert ours.info.get("id_section") == id_section


def test_cross_scan_line():
    with Image.open(corpus_file("pillow/cross_scan_line.tga")) as ours:
        with Image.open(corpus_file("pillow/cross_scan_line.png")) as reference:
            assert_image_equal(ours, reference)


@pytest.mark.parametrize("name", ["pillow/cross_scan_line_truncated.tga", "pillow/p_8.tga"])
def test_a_truncated_file_opens_and_fails_to_load(name):
    with Image.open(corpus_file(name)) as ours:
        with pytest.raises(OSError, match="truncated"):
            ours.load()


@pytest.mark.parametrize("name, cut", [
    ("pillow/common/200x32_l_tl_raw.tga", 18 + 200 * 10 + 50),      # top-down: the top 10 rows are there
    ("pillow/common/200x32_l_bl_raw.tga", 18 + 200 * 10 + 50),      # bottom-up: the bottom 10
    ("pillow/common/200x32_p_bl_rle.tga", 3000),                    # bottom-up run-length, colour-mapped
    ("pillow/common/200x32_rgba_tl_rle.tga", 9000),
    ("pillow/common/200x32_la_bl_rle.tga", 5000),
])
def test_load_truncated_images_keeps_the_rows_before_the_damage(name, cut, monkeypatch, tmp_path):
    """Without LOAD_TRUNCATED_IMAGES a cut file fails in load(); with it,
    the rows the module delivered are those of the whole file, the others
    zero, as Pillow leaves them (black, transparent with alpha, index 0 in
    a palette picture)."""
    source = corpus_file(name)
    path = tmp_path / "cut.tga"
    path.write_bytes(open(source, "rb").read()[:cut])
    with Image.open(path) as ours:
        with pytest.raises(OSError, match="truncated"):
            ours.load()
    delivered = []
    try:
        for item in tgafilter.rows(path):
            delivered.append(item)
    except tgafilter.Error:
        pass
    assert 0 < len(delivered) < 32
    monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
    with Image.open(path) as ours:
        ours.load()
        with Image.open(source) as whole:
            assert (ours.mode, ours.size) == (whole.mode, whole.size)
            kept = {(31 - index if whole.info["orientation"] == -1 else index) for index, _, _ in delivered}
            row_bytes = len(whole.tobytes()) // 32
            for row in range(32):
                ours_row = ours.tobytes()[row * row_bytes:(row + 1) * row_bytes]
                if row in kept:
                    assert ours_row == whole.tobytes()[row * row_bytes:(row + 1) * row_bytes], row
                else:
                    assert set(ours_row) == {0}, row


@pytest.mark.parametrize("name, expected", [
    ("pillow/rgb32rle_top_right.tga", (0, 0, 0)),
    ("pillow/rgb32rle_bottom_right.tga", (0, 255, 0)),
])
def test_horizontal_orientations(name, expected):
    with Image.open(corpus_file(name)) as ours:
        assert ours.load()[90, 90][:3] == expected


# -- every well-formed corpus file ----------------------------------------------

@pytest.mark.parametrize("row", corpus_cases(well_formed))
def test_image_open_gives_the_corpus_reference_pixels(row):
    with Image.open(corpus_path(row)) as ours:
        assert isinstance(ours, tgafilter.pillow.TgaFilterImageFile)
        picture = pillow_picture(ours)
    expected = expected_picture(row)
    if five_bit_other_rule(row):
        picture, expected = picture.top_five_bits(), expected.top_five_bits()
    assert_same_picture(picture, expected, row["expected_pixels"])


@pytest.mark.parametrize("row", corpus_cases(well_formed))
def test_image_open_gives_the_packages_load(row):
    """Mode, palette and pixels as tgafilter.load gives them (16-bit gray
    always "LA", as in Pillow)."""
    path = corpus_path(row)
    image = tgafilter.load(path, mode="LA" if row["image_type"] in ("3", "11") and row["pixel_depth"] == "16"
                           else None)
    with Image.open(path) as ours:
        assert ours.mode == image.mode
        assert ours.tobytes() == image.pixels
        if image.mode == "P":
            colors = len(image.palette) // 3
            palette_mode = "RGBA" if image.palette_alpha is not None else "RGB"
            assert ours.palette.mode == palette_mode
            assert bytes(ours.getpalette("RGB"))[:colors * 3] == image.palette


# -- opening ------------------------------------------------------------------

@pytest.mark.parametrize("opener", [
    lambda path: io.BytesIO(open(path, "rb").read()),
    lambda path: open(path, "rb"),
], ids=["BytesIO", "file"])
def test_file_objects_open_like_paths(opener):
    path = corpus_file("pillow/common/200x32_p_bl_rle.tga")
    with opener(path) as source:
        with Image.open(source) as ours:
            assert isinstance(ours, tgafilter.pillow.TgaFilterImageFile)
            data, palette = ours.tobytes(), ours.getpalette()
    with Image.open(path) as by_path:
        assert (data, palette) == (by_path.tobytes(), by_path.getpalette())


def test_a_file_the_module_refuses_goes_to_pillows_reader(tmp_path):
    # 1-bit gray: Pillow reads it, the module does not.
    path = tmp_path / "one-bit.tga"
    path.write_bytes(b"\0\0\3" + b"\0" * 9 + b"\x08\0\1\0\1\x20" + b"\xa5")
    with Image.open(path) as image:
        assert isinstance(image, TgaImagePlugin.TgaImageFile)
        assert image.mode == "1"


def tga_header(image_type, depth, map_type=0, map_length=0, map_bits=0, width=2, height=2, descriptor=0x20):
    return struct.pack("<BBBHHBHHHHBB", 0, map_type, image_type, 0, map_length, map_bits, 0, 0, width, height, depth,
                       descriptor)


# (case, file's bytes or a corpus path, what happens): "pillow MODE" Pillow's
# own reader opens it; "open" SyntaxError from the plugin's open (Pillow's
# UnidentifiedImageError from Image.open); "load" OSError from load(); both
# with the module's reason and result word.
REFUSALS = [
    ("1-bit gray", tga_header(3, 1) + b"\xa5", "pillow 1", None),
    ("32-bit gray", tga_header(3, 32) + b"\0" * 16, "pillow", None),
    ("colour-mapped without a map", tga_header(1, 8) + b"\0" * 4, "open",
     "not a TGA file the module accepts (code -9, RESULT_BAD_FORMAT)"),
    ("gdk-pixbuf DoS.tga", "gdk-pixbuf/fail/DoS.tga", "open",
     "not a TGA file the module accepts (code -9, RESULT_BAD_FORMAT)"),
    ("uncompressed, truncated", tga_header(2, 24) + b"\0" * 5, "load",
     "the file is truncated or could not be read (code -7, RESULT_READ_FAILED)"),
    ("run-length, truncated", tga_header(10, 24, descriptor=0) + b"\x81\0\0", "load",
     "the file is truncated or could not be read (code -7, RESULT_READ_FAILED)"),
]


@pytest.mark.parametrize("case, contents, outcome, reason", REFUSALS, ids=[case[0] for case in REFUSALS])
def test_refusals_say_why_and_only_other_kinds_go_to_pillow(case, contents, outcome, reason, tmp_path):
    if isinstance(contents, str):
        path = corpus_file(contents)
    else:
        path = tmp_path / "case.tga"
        path.write_bytes(contents)
    if outcome.startswith("pillow"):
        image = Image.open(path)
        assert isinstance(image, TgaImagePlugin.TgaImageFile)
        if outcome != "pillow":
            assert image.mode == outcome.split()[1]
        return
    if outcome == "open":
        with open(path, "rb") as source:
            with pytest.raises(SyntaxError) as caught:
                tgafilter.pillow.TgaFilterImageFile(source, str(path))
        assert str(caught.value) == "%s: %s" % (path, reason)
        with pytest.raises(PIL.UnidentifiedImageError):
            Image.open(path)
        return
    with Image.open(path) as image:
        assert isinstance(image, tgafilter.pillow.TgaFilterImageFile)
        with pytest.raises(OSError, match=re.escape(reason)):
            image.load()


def test_info_keeps_pillows_keys_on_every_file_pillow_reads():
    """compression, orientation and id_section as Pillow's own plugin puts
    them, on every well-formed corpus file Pillow's reader opens."""
    if not have_corpus():
        pytest.skip(NO_CORPUS)
    compared = 0
    for row in [row for row in __import__("conftest").manifest() if well_formed(row)]:
        try:
            with open(corpus_path(row), "rb") as source:
                own = TgaImagePlugin.TgaImageFile(source)
                own_info = dict(own.info)
        except (OSError, SyntaxError, ValueError):
            continue
        with Image.open(corpus_path(row)) as ours:
            if not isinstance(ours, tgafilter.pillow.TgaFilterImageFile):
                continue
            keys = ("compression", "orientation", "id_section")
            assert {key: ours.info.get(key) for key in keys} == {key: own_info.get(key) for key in keys}, row["path"]
            compared += 1
    assert compared, "no corpus file that both readers open"


def test_info_holds_the_extension_area_as_tgahost_reads_it(described):
    by_file, _ = described
    checked = 0
    for name, line in sorted(by_file.items()):
        extension = line.get("extension")
        try:
            image = Image.open(name)
        except (OSError, SyntaxError, ValueError, Image.DecompressionBombError):
            continue
        with image:
            if not isinstance(image, tgafilter.pillow.TgaFilterImageFile):
                continue
            if not extension:
                assert "attributes_type" not in image.info and "author" not in image.info
                continue
            info = image.info
            assert info["attributes_type"] == extension["attributesType"]
            for key, member in (("author", "authorName"), ("job_name", "jobName"), ("software", "softwareId"),
                                ("software_version", "softwareVersion"), ("job_time", "jobTime")):
                assert info.get(key) == (extension[member] or None), (name, key)
            assert info.get("comment") == ("\n".join(extension["comments"]) or None)
            date = info.get("date")
            assert (date.isoformat() if date else None) == extension["dateTime"]
            assert info.get("gamma") == extension["gamma"]
            aspect = info.get("aspect")
            assert (aspect[0] / aspect[1] if aspect else None) == extension["pixelAspectRatio"]
            checked += 1
    if not checked:
        pytest.skip("no corpus file with an extension area the plugin opens")


@pytest.mark.parametrize("target", ["n" * 244, "n" * 255, "link.tga"])
def test_plugin_saves_take_long_names_and_keep_links(target, tmp_path):
    """Through the kit's safe output, as tgahost's saves: a temporary that
    fits beside any valid name, a link written through and kept."""
    tgafilter.pillow.register(save=True)
    (tmp_path / "real.tga").write_bytes(b"old")
    os.symlink("real.tga", tmp_path / "link.tga")
    picture = made_picture("RGB")
    picture.save(tmp_path / target, format="TGA")
    written = tmp_path / ("real.tga" if target == "link.tga" else target)
    assert_same_picture(pillow_picture(pillow_own(str(written))), pillow_picture(picture), "the saved file")
    assert os.path.islink(tmp_path / "link.tga")
    assert sorted(os.listdir(tmp_path)) == sorted({"real.tga", "link.tga", target})


@pytest.mark.parametrize("name", ["pillow/common/200x32_l_bl_rle.tga", "pillow/common/200x32_la_tl_raw.tga",
                                  "pillow/common/200x32_p_bl_raw.tga", "pillow/common/200x32_rgb_tl_rle.tga",
                                  "pillow/common/200x32_rgba_bl_raw.tga"])
def test_a_pillow_that_maps_no_memory_gets_a_copy_of_the_same_pixels(name, monkeypatch):
    path = corpus_file(name)
    with Image.open(path) as mapped:
        mapped.load()
        expected = (mapped.mode, mapped.tobytes(), mapped.getpalette())
    monkeypatch.delattr(Image.core, "map_buffer")
    with Image.open(path) as copied:
        copied.load()
        assert (copied.mode, copied.tobytes(), copied.getpalette()) == expected
    assert expected[:2] == (pillow_own(path).mode, pillow_own(path).tobytes())


def test_an_empty_colour_map_opens_as_black_and_saves_back(tmp_path):
    tgafilter.pillow.register(save=True)
    path = tmp_path / "empty-map.tga"
    path.write_bytes(tga_header(1, 8, map_type=1, map_bits=24) + b"\0\3\7\0")
    black = b"\0\0\0\xff" * 4
    with Image.open(path) as image:
        assert image.mode == "P" and image.convert("RGBA").tobytes() == black
        image.save(tmp_path / "again.tga", format="TGA")
    assert pillow_own(str(tmp_path / "again.tga")).convert("RGBA").tobytes() == black


def test_other_formats_still_open_as_themselves():
    with Image.open(corpus_file("pillow/common/200x32_rgb.png")) as image:
        assert image.format == "PNG"


def test_unregister_gives_tga_back_to_pillow():
    path = corpus_file("pillow/common/200x32_rgb_bl_raw.tga")
    tgafilter.pillow.unregister()
    with Image.open(path) as image:
        assert isinstance(image, TgaImagePlugin.TgaImageFile)
    tgafilter.pillow.register()
    with Image.open(path) as image:
        assert isinstance(image, tgafilter.pillow.TgaFilterImageFile)


def test_the_file_is_closed_after_loading():
    path = corpus_file("pillow/common/200x32_rgb_bl_raw.tga")
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(10):
        image = Image.open(path)
        image.load()
        assert image.fp is None
        Image.open(path).close()  # opened, never loaded
    assert len(os.listdir("/proc/self/fd")) == before


# -- saving -------------------------------------------------------------------

def made_picture(mode, size=(40, 16)):
    """A picture whose every channel varies, in mode."""
    width, height = size
    rgba = bytes((x * 7 + y * 3 + c * 60) % 256 for y in range(height) for x in range(width) for c in range(4))
    picture = Image.frombytes("RGBA", size, rgba)
    if mode == "P":
        return picture.convert("RGB").quantize(64)
    return picture.convert(mode)


@pytest.mark.parametrize("mode, bits", [("L", 8), ("P", 8), ("RGB", 16), ("RGB", 24), ("RGBA", 32), ("LA", 32),
                                        ("1", 8), ("RGBA", None)])
def test_save_through_the_module_round_trips(mode, bits, tmp_path):
    tgafilter.pillow.register(save=True)
    picture = made_picture(mode)
    options = {} if bits is None else {"bits": bits}
    path = tmp_path / "saved.tga"
    picture.save(path, format="TGA", **options)
    assert path.read_bytes()[16] == (bits or 32)
    # Pillow's own reader is the oracle for what was written.
    theirs = pillow_own(str(path))
    expected = picture.convert("RGBA")
    if bits == 16:
        expected = Image.eval(expected.convert("RGB"), lambda v: ((v * 31 + 127) // 255) * 255 // 31).convert("RGBA")
    if mode == "P" or bits == 8:
        assert_same_picture(pillow_picture(theirs).opaque(), pillow_picture(expected).opaque(), "Pillow's reading")
    else:
        assert_same_picture(pillow_picture(theirs), pillow_picture(expected), "Pillow's reading")
    # and a file object receives the same bytes
    sink = io.BytesIO()
    picture.save(sink, format="TGA", **options)
    assert sink.getvalue() == path.read_bytes()


def test_saving_stays_pillows_unless_asked(tmp_path):
    with made_picture("RGB") as source:
        source.save(tmp_path / "pillow.tga", format="TGA", rle=True)  # Pillow's writer knows rle
    assert (tmp_path / "pillow.tga").read_bytes()[2] == 10


@pytest.mark.parametrize("options", [{"rle": True}, {"compression": "tga_rle"}, {"id_section": b"x"}])
def test_save_refuses_what_the_module_cannot_write(options, tmp_path):
    tgafilter.pillow.register(save=True)
    with made_picture("RGB") as source:
        with pytest.raises(ValueError):
            source.save(tmp_path / "x.tga", format="TGA", **options)


def test_save_failure_is_an_oserror_with_the_modules_text(tmp_path):
    tgafilter.pillow.register(save=True)
    with made_picture("RGB") as source:
        with pytest.raises(OSError, match="unsupported bits per pixel"):
            source.save(tmp_path / "x.tga", format="TGA", bits=12)


MALFORMED = {entry[0]: entry for entry in __import__("corpus").MALFORMED}


@pytest.mark.parametrize("row", corpus_cases(lambda row: row["malformed"] == "yes"))
def test_malformed_files_fail_as_pillow_callers_expect(row):
    """Refused at open (Pillow's errors for that), or OSError from load(),
    or a picture where tgahost converts one; never another exception. Only
    a kind the module does not decode goes on to Pillow's own reader, which
    decides."""
    convert_exit = MALFORMED[row["path"]][3]
    try:
        image = Image.open(corpus_path(row))
    except (PIL.UnidentifiedImageError, Image.DecompressionBombError):
        assert convert_exit != 0
        return
    with image:
        if not isinstance(image, tgafilter.pillow.TgaFilterImageFile):
            assert convert_exit != 0  # only what neither the module nor the kit takes
            with open(corpus_path(row), "rb") as source:
                with pytest.raises(SyntaxError, match="the kit does not convert"):
                    tgafilter.pillow.TgaFilterImageFile(source)
            try:
                image.load()
            except (OSError, ValueError):
                pass
        elif convert_exit == 0:
            image.load()
            assert image.size == (int(row["width"]), int(row["height"]))
        else:
            with pytest.raises((OSError, ValueError)):
                image.load()


@pytest.mark.parametrize("mode", ["L", "LA", "P", "RGB", "RGBA"])
@pytest.mark.parametrize("rle", [False, True], ids=["raw", "rle"])
@pytest.mark.parametrize("orientation", [1, -1], ids=["top", "bottom"])
def test_files_pillows_writer_makes_read_back_the_same(mode, rle, orientation, tmp_path):
    """Pillow's test_sanity round trip, read by the plugin: Pillow's own
    writer (saving stays Pillow's) makes every mode, origin and compression."""
    picture = made_picture(mode)
    path = tmp_path / "pillow.tga"
    picture.save(path, format="TGA", rle=rle, orientation=orientation)
    with Image.open(path) as ours:
        assert isinstance(ours, tgafilter.pillow.TgaFilterImageFile)
        assert ours.info["orientation"] == orientation
        assert ours.info.get("compression") == ("tga_rle" if rle else None)
        if mode == "P":
            assert ours.getpalette() == picture.getpalette()
        assert_image_equal(ours, picture)


@pytest.mark.parametrize("name", ["pillow/common/200x32_p_bl_rle.tga", "pillow/common/200x32_p_tl_raw.tga",
                                  "pillow/p_16.tga"])
def test_the_palette_is_there_once_opened(name):
    """As with Pillow's reader, im.palette is set by Image.open, before load()."""
    path = corpus_file(name)
    with Image.open(path) as ours:
        assert ours.palette is not None and ours.tile
        rawmode, opened = ours.palette.getdata()  # raw, as Pillow's reader leaves it
        assert rawmode == "RGB"
        ours.load()
        assert ours.getpalette() == list(opened)
