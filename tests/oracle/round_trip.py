# SPDX-License-Identifier: MIT
"""Saving at one width: pictures (PNG written by Pillow; PAM and PPM written
by ImageMagick) go through `tgahost convert IN OUT.tga --bpp N`, and the TGA
files written are read by tgahost, Pillow and ImageMagick. Where the depth
holds the picture all three must give back the source's pixels; where it
does not (16 bits, or 8 bits for a picture of many colours) all three must
still agree.

  round_trip.py --tgahost PATH --work DIR --width W
"""
import argparse
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import oracle_common as oc  # noqa: E402
from written_by_tools import height_for, source_picture  # noqa: E402

# (source kind, --bpp (0: tgahost's choice), pixel depth written, outcome)
#   "lossless": the source's pixels, opaque where the depth holds no alpha;
#   "agree": the three readers give the same pixels.
CASES = [
    ("RGB", 0, 24, "lossless"),
    ("RGB", 24, 24, "lossless"),
    ("RGB", 32, 32, "lossless"),
    ("RGB", 16, 16, "agree"),
    ("RGB", 8, 8, "agree"),      # many colours: quantized
    ("RGBA", 0, 32, "lossless"),
    ("RGBA", 32, 32, "lossless"),
    ("RGBA", 24, 24, "lossless"),  # alpha dropped, colours kept
    ("RGBA", 16, 16, "agree"),
    ("RGBA", 8, 8, "agree"),
    ("P", 0, 8, "lossless"),
    ("P", 8, 8, "lossless"),
    ("P", 24, 24, "lossless"),
    ("L", 0, 8, "lossless"),
    ("L", 24, 24, "lossless"),
    ("L", 16, 16, "agree"),
    ("LA", 0, 32, "lossless"),
    ("LA", 8, 8, "lossless"),    # gray ramp; alpha dropped
    ("magick.pam", 0, 32, "lossless"),
    ("magick.ppm", 0, 24, "lossless"),
]


def make_source(work, kind, width, height):
    """The source file and its pixels as Pillow (or, for ImageMagick's
    files, ImageMagick) reads them."""
    if kind.startswith("magick."):
        extension = kind.split(".")[1]
        png = os.path.join(work, "for_%s.png" % extension)
        source_picture("RGBA" if extension == "pam" else "RGB", width, height).save(png)
        path = os.path.join(work, "source_%s.%s" % (extension, extension))
        subprocess.run(["convert", png, path], check=True, capture_output=True, timeout=60)
        return path, oc.magick_pixels(path, width, height)
    path = os.path.join(work, "source_%s.png" % kind)
    # The "P" picture has at most 256 colours, so 8 bits hold it exactly.
    source_picture(kind, width, height).save(path)
    return path, oc.pillow_pixels(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tgahost", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--width", type=int, required=True)
    arguments = parser.parse_args()
    oc.require_pillow()
    oc.require_magick()

    work = oc.fresh_dir(arguments.work)
    width, height = arguments.width, height_for(arguments.width)
    host = oc.Host(arguments.tgahost)
    report = oc.Report("round trips through TGA, width %d" % width)
    sources = {}
    for number, (kind, bits, depth, outcome) in enumerate(CASES):
        name = "%s_bpp%d_w%d" % (kind.replace(".", "_"), bits, width)
        if kind not in sources:
            sources[kind] = make_source(work, kind, width, height)
        source, source_pixels = sources[kind]
        tga = os.path.join(work, name + ".tga")
        save = host.run("convert", source, tga, *(["--bpp", str(bits)] if bits else []))
        if save.returncode != 0:
            report.fail(name, "not saved: " + save.stderr.decode(errors="replace"))
            continue
        with open(tga, "rb") as f:
            written_depth = f.read(18)[16]
        if written_depth != depth:
            report.fail(name, "pixel depth %d written, expected %d" % (written_depth, depth))
            continue
        back = os.path.join(work, name + ".pam")
        load = host.run("convert", tga, back)
        ours = oc.read_netpbm(back)[0] if load.returncode == 0 else None
        pillow = oc.pillow_pixels(tga)
        magick = oc.magick_pixels(tga, width, height)
        if outcome == "lossless":
            expected = source_pixels if depth == 32 else source_pixels.opaque()
            report.check(name + " read by tgahost", ours, expected, "the source")
            report.check(name + " read by Pillow", pillow, expected, "the source")
            report.check(name + " read by ImageMagick", magick, expected, "the source")
        else:
            report.check(name + " read by ImageMagick", ours, magick, "ImageMagick")
            # Pillow 9.4 reads 16-bit pixels as opaque whatever bit 15 says;
            # its colours (5 bits widened as v * 255 / 31 rounded down) must
            # still be tgahost's.
            report.check(name + " read by Pillow", ours.opaque() if ours is not None and depth == 16 else ours, pillow, "Pillow")
    report.finish()


if __name__ == "__main__":
    main()
