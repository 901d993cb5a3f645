# SPDX-License-Identifier: MIT
"""TGA files of our own writing (tga_writer.py) in every type, depth and
colour-map entry size the module accepts, all four origins, at one width:
tgahost's pixels must equal ImageMagick's decode. ImageMagick is the oracle
here because it reads what Pillow 9.4 refuses or misreads: run-length
packets that run on across row ends, 15- and 16-bit pixels, colour maps of
15-, 16- and 32-bit entries and maps that start above index 0.

  crafted.py --tgahost PATH --work DIR --width W
"""
import argparse
import os
import sys

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import oracle_common as oc  # noqa: E402
from tga_writer import random_entry, seeded, stored_stream, tga_file  # noqa: E402
from written_by_tools import height_for  # noqa: E402

# (name, image types, pixel depth, attribute bits, map entry size, map first, map length)
CASES = [
    ("mapped15", (1, 9), 8, 0, 15, 0, 40),
    ("mapped16", (1, 9), 8, 0, 16, 0, 40),
    ("mapped24", (1, 9), 8, 0, 24, 0, 256),
    ("mapped32", (1, 9), 8, 0, 32, 0, 40),
    # Stored entry j is palette index first + j.
    ("mapped15_first20", (1, 9), 8, 0, 15, 20, 40),
    ("mapped16_first20", (1, 9), 8, 0, 16, 20, 40),
    ("mapped24_first20", (1, 9), 8, 0, 24, 20, 40),
    ("mapped32_first20", (1, 9), 8, 0, 32, 20, 40),
    # Entries that would land at 256 or above are stepped over; the pixel
    # data still start after the whole map.
    ("mapped24_past256", (1, 9), 8, 0, 24, 200, 100),
    ("mapped16_300", (1, 9), 8, 0, 16, 0, 300),
    ("truecolor15", (2, 10), 15, 0, 0, 0, 0),
    ("truecolor16", (2, 10), 16, 0, 0, 0, 0),
    ("truecolor16_attr1", (2, 10), 16, 1, 0, 0, 0),
    ("truecolor24", (2, 10), 24, 0, 0, 0, 0),
    ("truecolor32", (2, 10), 32, 0, 0, 0, 0),
    ("truecolor32_attr8", (2, 10), 32, 8, 0, 0, 0),
    ("gray8", (3, 11), 8, 0, 0, 0, 0),
    # Gray 16-bit (gray and alpha) is left to Pillow's files and the
    # real-world files: ImageMagick 6.9 reads it as 5-5-5 colour.
]
ORIGINS = [("bottomleft", 0x00), ("bottomright", 0x10), ("topleft", 0x20), ("topright", 0x30)]


def expected_from_magick(theirs, name):
    """ImageMagick's decode as tgahost must give it. tgahost's palettes hold
    no alpha, so a 32-bit colour map's fourth byte is not alpha there; and a
    32-bit file whose descriptor declares no attribute bits is opaque to
    tgahost, where ImageMagick still takes the fourth byte as alpha. Each
    15- and 16-bit case needs no change: ImageMagick widens 5 bits as
    v * 255 / 31 rounded down, as tgahost does, reads 15-bit pixels and
    16-bit colour-map entries as opaque, and 16-bit pixels as opaque where
    no attribute bit is declared, else bit 15 set as opaque."""
    if name.startswith("mapped32") or name == "truecolor32":
        return theirs.opaque()
    return theirs


def make_file(work, case, image_type, origin, width):
    name, _, depth, attribute_bits, entry_size, first, length = case
    origin_name, origin_bits = origin
    height = height_for(width)
    rng = seeded(name, image_type, origin_name, width)
    color_map = b"".join(random_entry(rng, entry_size) for _ in range(length)) if length else b""
    if length:
        lowest, highest = first, min(first + length, 256)
        pixels = stored_stream(rng, width * height, lambda r: bytes([r.randrange(lowest, highest)]))
    else:
        pixel_bits = 16 if depth == 15 else depth
        pixels = stored_stream(rng, width * height, lambda r: random_entry(r, pixel_bits))
    image_id = b"oracle" if (width + image_type) % 2 else b""
    data = tga_file(image_type, width, height, depth, origin_bits | attribute_bits, pixels, color_map, first,
                    length, entry_size, image_id)
    path = os.path.join(work, "%s_type%d_%s_w%d.tga" % (name, image_type, origin_name, width))
    with open(path, "wb") as f:
        f.write(data)
    return path, name, height


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tgahost", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--width", type=int, required=True)
    arguments = parser.parse_args()
    oc.require_magick()

    work = oc.fresh_dir(arguments.work)
    made = []
    for case in CASES:
        for image_type in case[1]:
            for origin in ORIGINS:
                made.append(make_file(work, case, image_type, origin, arguments.width))
    host = oc.Host(arguments.tgahost)
    out_dir = os.path.join(work, "pam")
    host.convert_all([path for path, _, _ in made], out_dir)

    report = oc.Report("our own TGA files against ImageMagick, width %d" % arguments.width)
    for path, name, height in made:
        ours, _ = host.converted(path, out_dir)
        theirs = expected_from_magick(oc.magick_pixels(path, arguments.width, height), name)
        report.check(os.path.basename(path), ours, theirs, "ImageMagick")
    report.finish()


if __name__ == "__main__":
    main()
