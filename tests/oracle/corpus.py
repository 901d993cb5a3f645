# SPDX-License-Identifier: MIT
"""The real-world TGA files of the shared test corpus, one source folder per
run: every well-formed file must convert to its expected pixels, and every
malformed one must end as its row in MALFORMED says, never crash or hang.

  corpus.py --tgahost PATH --corpus DIR --folder NAME --work DIR

DIR holds MANIFEST.tsv and README.md; the README gives the comparison rules
these tables apply (5-bit channels, alpha that references do not show).
"""
import json
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import oracle_common as oc  # noqa: E402

# Expected pixels whose 5-bit channels were widened by another rule than
# tgahost's v * 255 / 31 rounded down (gdk-pixbuf replicates bits, image-rs
# rounds): for 15- and 16-bit pixels and colour-map entries these are
# compared in their top 5 bits. Every other expected file of such pixels was
# made by the floor rule (Pillow, tinytga's dumps) or uses only 0 and 31
# (Truevision's), so those are compared exactly.
FIVE_BIT_OTHER_RULE = ("gdk-pixbuf/", "image-rs/")

# Well-formed files whose expected alpha is not what the file stores, and
# where the alpha tgahost must give comes from:
#   "opaque": the descriptor declares no attribute bits, a valid extension
#             area says there is no alpha, or every alpha value is 0, so
#             tgahost writes an opaque picture though the reference decoder
#             took the stored alpha;
#   "magick": tgahost keeps the stored alpha (attribute bits declared) and
#             the reference shows none; ImageMagick, which reads these as
#             tgahost does (bit 15 set is opaque, 8-bit alpha as stored),
#             gives the alpha to compare with.
ALPHA = {
    # Stored alpha 0 everywhere, 8 attribute bits declared, and an extension
    # area of attributes type 2 (alpha undefined): no alpha; golden PNG opaque.
    "go-tga/ctc32.tga": "opaque",
    "go-tga/utc32.tga": "opaque",
    # 1 attribute bit declared, bit 15 clear in every pixel, attributes type 2:
    # no alpha; golden PNG opaque.
    "go-tga/ctc16.tga": "opaque",
    "go-tga/utc16.tga": "opaque",
    # 1 attribute bit declared, bit 15 clear in half the pixels; RGB reference.
    "image-rs/testsuite/b5-attrib.tga": "magick",
    # 16-bit pixels with descriptor 0x08: bit 15 is the alpha; Pillow 9.4
    # ignored it.
    "pillow/rgba16.tga": "magick",
    # 32-bit colour-map entries; the descriptor declares no attribute bits.
    "go-tga/rgb32_top_left_rle_colormap.tga": "opaque",
    # 32-bit pixels, descriptor declares 0 attribute bits; Pillow 9.4 took
    # the 4th byte as alpha (0 everywhere in the TwelveMonkeys files).
    "pillow/rgb32rle.tga": "opaque",
    "pillow/rgb32rle_bottom_right.tga": "opaque",
    "pillow/rgb32rle_top_right.tga": "opaque",
    "twelvemonkeys/FLAG_B32.TGA": "opaque",
    "twelvemonkeys/FLAG_T32.TGA": "opaque",
    "twelvemonkeys/XING_B32.TGA": "opaque",
    "twelvemonkeys/XING_T32.TGA": "opaque",
}

# Every malformed file: the module's result (tgahost load), the rows it
# delivered before that, tgahost convert's exit status, and whether the
# picture it then writes (of the header's size) must also show the
# reference's colours.
#   (path, load result, rows delivered, convert exit, colours as reference, why)
MALFORMED = [
    ("gdk-pixbuf/fail/DoS.tga", -9, 0, 1, False, "colour-mapped type without a colour map (map type 0)"),
    ("gdk-pixbuf/fail/androstanRezeptor.tga", -7, 0, 1, False, "header only: no pixels for 875 x 842"),
    ("gdk-pixbuf/fail/colormap-image-without-colormap.tga", -9, 0, 1, False,
     "colour-mapped type without a colour map (map type 0)"),
    ("gdk-pixbuf/fail/empty-file.tga", -7, 0, 1, False, "zero bytes: the header cannot be read"),
    ("gdk-pixbuf/fail/overflow.tga", -7, 0, 1, False,
     "22627 x 26435 run-length pixels in a 69-byte file: the data end in the first row"),
    ("gdk-pixbuf/reftests/colormap-too-small.tga", 1, 48, 0, True,
     "indices past the 106-entry map meet empty palette entries: black, as in gdk-pixbuf's result"),
    ("gdk-pixbuf/reftests/rle-too-many-pixels.tga", 1, 2, 0, True,
     "packets past the last pixel are never read"),
    ("gdk-pixbuf/reftests/rle-too-many-pixels-2.tga", 1, 2, 0, True,
     "a run that reaches past the last pixel is cut there"),
    ("image-rs/regression/bad-color-map.tga", -9, 0, 1, False, "colour-mapped type with 24-bit indices and no map"),
    ("image-rs/regression/flip-zero-height.tga", -9, 0, 1, False, "image type 163 and map type 2"),
    ("image-rs/regression/flip-zero-height2.tga", -9, 0, 1, False, "image type 0 (no image) and map type 218"),
    ("image-rs/regression/orientation-zero-width.tga", -9, 0, 1, False, "image type 0 (no image)"),
    ("image-rs/regression/overfull-image.tga", -7, 0, 1, False, "a 10 x 1 32-bit run-length row from 3 bytes"),
    ("image-rs/regression/sixteen-bit-gray-colormap.tga", -9, 0, 1, False, "image type 0 (no image)"),
    # The module reads 4 bytes a pixel for this 1 x 1 gray run-length file;
    # tgahost has no gray 32-bit conversion and says so.
    ("image-rs/regression/sixteen-bit-gray-colormap2.tga", 1, 1, 1, False,
     "gray of 32 bits per pixel loads; tgahost refuses to convert the depth"),
    ("image-rs/regression/slice-copy-length.tga", -7, 0, 1, False, "8224 x 32 run-length pixels, no data at all"),
    ("pillow/cross_scan_line_truncated.tga", -7, 63, 1, False,
     "run-length data end inside the last row; the 63 complete rows come first"),
    ("pillow/p_8.tga", -7, 0, 1, False, "header only: the 256-entry colour map is missing"),
    ("tinytga/error_color_map.tga", -7, 0, 1, False, "a 65535-entry colour map longer than the file"),
    ("tinytga/error_no_image_data.tga", -7, 0, 1, False, "no pixel data after the header"),
    ("tinytga/error_truncated_image_data.tga", -7, 0, 1, False, "pixel data end inside the first row"),
]

# No run of tgahost on a corpus file may take longer than this.
TIMEOUT_SECONDS = 20


def read_manifest(corpus):
    with open(os.path.join(corpus, "MANIFEST.tsv"), encoding="utf-8") as f:
        lines = f.read().splitlines()
    columns = lines[0].split("\t")
    return [dict(zip(columns, line.split("\t"))) for line in lines[1:] if line]


def five_bit(row):
    if row["image_type"] in ("2", "10"):
        return row["pixel_depth"] in ("15", "16")
    if row["image_type"] in ("1", "9"):
        return row["cmap_entry_size"] in ("15", "16")
    return False


def expected_picture(corpus, row, report):
    """The expected pixels with the alpha rule of ALPHA applied, or None
    (with the reason reported) when they cannot be had."""
    expected, _ = oc.read_netpbm(os.path.join(corpus, row["expected_pixels"]))
    rule = ALPHA.get(row["path"])
    if rule == "opaque":
        return expected.opaque()
    if rule == "magick":
        if not oc.have_magick():
            print("note: %s: ImageMagick is not installed, alpha taken as the reference's" % row["path"])
            return expected
        theirs = oc.magick_pixels(os.path.join(corpus, row["path"]), expected.width, expected.height)
        expected.rgba[3::4] = theirs.rgba[3::4]
    return expected


def check_well_formed(host, corpus, rows, work, report):
    for row, ours in host.converted_by_folder(corpus, rows, work, report):
        name = row["path"]
        expected = expected_picture(corpus, row, report)
        if ours is not None and five_bit(row) and name.startswith(FIVE_BIT_OTHER_RULE):
            ours, expected = ours.top_five_bits(), expected.top_five_bits()
        report.check(name, ours, expected, row["expected_pixels"])


def check_malformed(host, corpus, rows, work, report):
    table = {entry[0]: entry for entry in MALFORMED}
    for row in rows:
        name = row["path"]
        if name not in table:
            report.fail(name, "malformed file missing from the MALFORMED table")
            continue
        _, result, delivered, exit_status, as_reference, why = table[name]
        path = os.path.join(corpus, name)
        picture = os.path.join(work, "malformed.pam")
        if os.path.exists(picture):
            os.remove(picture)
        try:
            load = host.run("load", "--json", path, timeout=TIMEOUT_SECONDS)
            convert = host.run("convert", path, picture, timeout=TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            report.fail(name, "tgahost did not finish within %d s (%s)" % (TIMEOUT_SECONDS, why))
            continue
        if load.returncode < 0 or convert.returncode < 0:
            report.fail(name, "tgahost died of signal %d (%s)" % (-min(load.returncode, convert.returncode), why))
            continue
        try:
            loaded = json.loads(load.stdout)
        except ValueError:
            report.fail(name, "tgahost load --json wrote no JSON: %r" % load.stdout[:200])
            continue
        got = (loaded["result"], len(loaded["rows"]), convert.returncode)
        if got != (result, delivered, exit_status):
            report.fail(name, "(load result, rows delivered, convert exit) %s, expected %s (%s); %s"
                        % (got, (result, delivered, exit_status), why, convert.stderr.decode(errors="replace")))
            continue
        if exit_status != 0:
            message = convert.stderr.decode(errors="replace")
            code = "(code %d," % result
            if os.path.exists(picture) or not message.startswith("tgahost: ") or (result != 1 and code not in message):
                report.fail(name, "a failed conversion must name the reason and code %s and write nothing: %r"
                            % (code, message))
            else:
                report.checked += 1
            continue
        ours, _ = oc.read_netpbm(picture)
        width, height = int(row["width"]), int(row["height"])
        if (ours.width, ours.height) != (width, height):
            report.fail(name, "picture of %d x %d, header says %d x %d" % (ours.width, ours.height, width, height))
        elif as_reference:
            reference, _ = oc.read_netpbm(os.path.join(corpus, row["expected_pixels"]))
            report.check(name, ours.opaque(), reference.opaque(), "the colours of " + row["expected_pixels"])
        else:
            report.checked += 1


def main():
    arguments = oc.corpus_arguments("--folder")
    corpus = arguments.corpus

    rows = [row for row in read_manifest(corpus) if row["path"].startswith(arguments.folder + "/")]
    report = oc.Report("corpus folder %s" % arguments.folder)
    if not rows:
        report.fail(arguments.folder, "no files of this folder in MANIFEST.tsv")
        report.finish()
    known = {entry[0] for entry in MALFORMED}
    for row in rows:
        if row["path"] in known and row["malformed"] != "yes":
            report.fail(row["path"], "in the MALFORMED table but not malformed in MANIFEST.tsv")
    work = oc.fresh_dir(arguments.work)
    host = oc.Host(arguments.tgahost)
    check_well_formed(host, corpus, [row for row in rows if row["malformed"] == "no"], work, report)
    check_malformed(host, corpus, [row for row in rows if row["malformed"] == "yes"], work, report)
    report.finish()


if __name__ == "__main__":
    main()
