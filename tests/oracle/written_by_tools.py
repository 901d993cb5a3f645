# SPDX-License-Identifier: MIT
"""TGA files written by Pillow or by ImageMagick, in every type and depth
each writes, both orientations (all four origins for ImageMagick), at one
width: tgahost converts them to PAM and its pixels must equal the writer's
own decode of the same file.

  written_by_tools.py pillow|magick --tgahost PATH --work DIR --width W
"""
import argparse
import os
import sys

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import oracle_common as oc  # noqa: E402
from tga_writer import seeded  # noqa: E402

# Few rows for wide pictures, many for narrow ones, so that every width has
# rows enough for packets to end on and cross row ends.
HEIGHTS = {1: 300, 1000: 4}


def height_for(width):
    return HEIGHTS.get(width, 9)


def noisy_bytes(rng, count, bands, levels=256):
    """Pixels with flat stretches and noise, so both packet kinds appear."""
    out = bytearray()
    while len(out) < count * bands:
        length = rng.choice((1, 2, 5, 40, 130, 400))
        if rng.random() < 0.5:
            out += bytes(rng.randrange(levels) for _ in range(bands)) * length
        else:
            out += bytes(rng.randrange(levels) for _ in range(bands * length))
    return bytes(out[:count * bands])


def source_picture(mode, width, height):
    from PIL import Image
    rng = seeded(mode, width, height)
    bands = {"1": 1, "L": 1, "LA": 2, "P": 1, "RGB": 3, "RGBA": 4}[mode]
    if mode == "1":
        return Image.frombytes("L", (width, height), noisy_bytes(rng, width * height, 1, 2)).point(
            lambda v: v * 255).convert("1")
    image = Image.frombytes(mode, (width, height), noisy_bytes(rng, width * height, bands))
    if mode == "P":
        image.putpalette([rng.randrange(256) for _ in range(768)])
    return image


# -- Pillow ---------------------------------------------------------------------

# Each mode Pillow 9.4 writes TGA files in, and what tgahost must make of them.
# Pillow's decode is the oracle for all of them: it reads back its own L, LA,
# P (24-bit colour map), RGB and RGBA files, whose descriptors declare 8
# attribute bits exactly where there is alpha, as tgahost keeps it.
PILLOW_MODES = [
    ("L", "converts"),
    ("LA", "converts"),
    ("P", "converts"),
    ("RGB", "converts"),
    ("RGBA", "converts"),
    # Pillow stores 1-bit pictures as TGA files of pixel depth 1, packed 8
    # pixels a byte, which the module does not decode (it reads whole bytes
    # per pixel): the uncompressed files end short (the load fails, -7), the
    # run-length ones load and tgahost refuses the depth. Either way tgahost
    # must exit 1 and write nothing.
    ("1", "refused"),
]


def pillow_files(work, width):
    height = height_for(width)
    made = []
    for mode, outcome in PILLOW_MODES:
        picture = source_picture(mode, width, height)
        for compression in (None, "tga_rle"):
            for orientation in (-1, 1):  # bottom-up, top-down
                name = "pillow_%s_%s_%s_w%d" % (mode, compression or "raw", "top" if orientation > 0 else "bottom",
                                                width)
                path = os.path.join(work, name + ".tga")
                options = {"orientation": orientation}
                if compression:
                    options["compression"] = compression
                picture.save(path, **options)
                made.append((path, outcome))
    return made


# -- ImageMagick ----------------------------------------------------------------

# The ImageMagick 6.9 options for each kind of TGA file it writes.
MAGICK_KINDS = [
    ("truecolor24", ["-type", "TrueColor"]),
    ("truecolor32", ["-type", "TrueColorAlpha"]),             # descriptor 8 attribute bits
    ("truecolor16", ["-type", "TrueColor", "-depth", "5"]),    # 5-5-5, no attribute bits
    ("truecolor16a", ["-type", "TrueColorAlpha", "-depth", "5"]),  # 1-5-5-5, 1 attribute bit
    ("gray8", ["-type", "Grayscale"]),
    ("palette24", ["-type", "Palette"]),                       # 24-bit colour-map entries
    ("palette16", ["-type", "Palette", "-depth", "5"]),        # 16-bit colour-map entries
]
MAGICK_ORIGINS = ["BottomLeft", "TopLeft", "TopRight", "BottomRight"]


def magick_files(work, width):
    import subprocess
    height = height_for(width)
    source = os.path.join(work, "source_w%d.png" % width)
    source_picture("RGBA", width, height).save(source)
    made = []
    for kind, options in MAGICK_KINDS:
        for compression in ("None", "RLE"):
            for origin in MAGICK_ORIGINS:
                path = os.path.join(work, "magick_%s_%s_%s_w%d.tga" % (kind, compression.lower(), origin, width))
                command = ["convert", source] + options + ["-compress", compression, "-orient", origin, path]
                subprocess.run(command, check=True, capture_output=True, timeout=60)
                made.append((path, "converts"))
    return made


def tga_size(path):
    with open(path, "rb") as f:
        header = f.read(18)
    return header[12] | header[13] << 8, header[14] | header[15] << 8


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("writer", choices=("pillow", "magick"))
    parser.add_argument("--tgahost", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--width", type=int, required=True)
    arguments = parser.parse_args()
    oc.require_pillow()
    if arguments.writer == "magick":
        oc.require_magick()

    work = oc.fresh_dir(arguments.work)
    made = (pillow_files if arguments.writer == "pillow" else magick_files)(work, arguments.width)
    host = oc.Host(arguments.tgahost)
    out_dir = os.path.join(work, "pam")
    host.convert_all([path for path, _ in made], out_dir)

    report = oc.Report("%s-written TGA files, width %d" % (arguments.writer, arguments.width))
    for path, outcome in made:
        name = os.path.basename(path)
        ours, _ = host.converted(path, out_dir)
        if outcome == "refused":
            run = host.run("convert", path, os.path.join(work, "refused.pam"))
            if run.returncode != 1 or ours is not None or not run.stderr.startswith(b"tgahost: "):
                report.fail(name, "expected a refusal (exit 1, a message, no picture), got exit %d: %s"
                            % (run.returncode, run.stderr.decode(errors="replace")))
            else:
                report.checked += 1
            continue
        if arguments.writer == "pillow":
            theirs = oc.pillow_pixels(path)
        else:
            theirs = oc.magick_pixels(path, *tga_size(path))
        report.check(name, ours, theirs, arguments.writer)
    report.finish()


if __name__ == "__main__":
    main()
