# SPDX-License-Identifier: MIT
"""TGA -> PNG: size and wall time of tgahost at every --png-level, on one core and on all,
beside Pillow (default and compress_level=1) and ImageMagick (png:compression-level=1).

  /usr/bin/python3 bench/png_bench.py --tgahost build/tgahost [--size 4096] [--repetitions 1]
      [--levels 0,1,2,3,4,5,6,7,8,9] [--one-core 0] [--cores 0-7 --jobs 8] [--before old/tgahost]

The inputs are run-length TGA files made with Pillow: the convert benchmark's photo-like picture
at 24 bits and with an alpha ramp at 32 bits, a drawing (lines, shapes, text on white), the photo
quantized to 256 colours (colour-mapped, written as an indexed PNG) and as gray. Every
conversion writes into a fresh folder. Times are medians of the repetitions; Pillow's is that of
Image.open(x).save(y) inside its process, the others' whole processes. "One core" is
`taskset -c ONE_CORE tgahost convert -j 1`; "all cores" runs every tool under `taskset -c CORES`
(when given; tgahost with `-j JOBS` when given, else its default). --before names another
tgahost (the build before a change), measured beside this one at the default level.
"""
import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageDraw

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from convert_bench import photo_like  # noqa: E402

PILLOW_SAVE = (
    "import sys, time\n"
    "from PIL import Image\n"
    "start = time.perf_counter()\n"
    "options = {} if sys.argv[3] == 'default' else {'compress_level': int(sys.argv[3])}\n"
    "Image.open(sys.argv[1]).save(sys.argv[2], **options)\n"
    "print(time.perf_counter() - start)\n"
)


def drawing(size):
    image = Image.new("RGB", (size, size), "white")
    draw = ImageDraw.Draw(image)
    rng = random.Random(1)
    for _ in range(600):
        x, y = rng.randrange(size), rng.randrange(size)
        colour = (rng.randrange(256), rng.randrange(256), rng.randrange(256))
        kind = rng.randrange(3)
        if kind == 0:
            draw.line((x, y, rng.randrange(size), rng.randrange(size)), fill=colour, width=rng.randrange(1, 9))
        elif kind == 1:
            draw.ellipse((x, y, x + rng.randrange(400), y + rng.randrange(400)), outline=colour, width=3)
        else:
            draw.rectangle((x, y, x + rng.randrange(300), y + rng.randrange(300)), fill=colour)
    for y in range(0, size, 40):
        draw.text((10, y), "The quick brown fox jumps over the lazy dog 0123456789 " * 8, fill=(0, 0, 0))
    return image


def generate(folder, size):
    photo = photo_like(size)
    with_alpha = photo.copy()
    with_alpha.putalpha(Image.linear_gradient("L").resize(photo.size))
    pictures = {
        "photo24": photo,
        "photo32": with_alpha,
        "drawing": drawing(size),
        "mapped8": photo.quantize(256),
        "gray8": photo.convert("L"),
    }
    files = {}
    for name, image in pictures.items():
        files[name] = os.path.join(folder, name + ".tga")
        image.save(files[name], compression="tga_rle")
    return files


def timed(command, env=None):
    start = time.perf_counter()
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit("failed: %s\n%s" % (" ".join(command), result.stderr))
    return elapsed, result.stdout


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tgahost", required=True)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--repetitions", type=int, default=1)
    parser.add_argument("--levels", default="0,1,2,3,4,5,6,7,8,9")
    parser.add_argument("--one-core", default="0", help="the core of the one-core runs")
    parser.add_argument("--cores", default="", help="taskset core list of the all-cores runs (default: unpinned)")
    parser.add_argument("--jobs", type=int, default=0, help="tgahost -j of the all-cores runs (default: its own)")
    parser.add_argument("--before", default="", help="another tgahost measured at the default level")
    args = parser.parse_args()
    levels = [int(level) for level in args.levels.split(",")]
    magick = shutil.which("convert")
    work = tempfile.mkdtemp(prefix="png_bench.")
    serial = [0]

    def fresh(name):
        serial[0] += 1
        folder = os.path.join(work, "out%05d" % serial[0])
        os.mkdir(folder)
        return os.path.join(folder, name + ".png")

    every_core = ["taskset", "-c", args.cores] if args.cores else []
    jobs = ["-j", str(args.jobs)] if args.jobs > 0 else []

    def tgahost_run(binary, level):
        return lambda target, pin: [binary, "convert"] + (["-j", "1"] if pin else jobs) + [
            "--png-level", str(level), path, target]

    try:
        files = generate(work, args.size)
        print("| picture | tool | size (bytes) | one core (s) | all cores (s) |")
        print("|---|---|---|---|---|")
        for name, path in files.items():
            rows = []

            def run(label, command_of, pinnable):
                one, every, size = [], [], 0
                for _ in range(args.repetitions):
                    target = fresh(name)
                    if pinnable:
                        one.append(timed(["taskset", "-c", args.one_core] + command_of(target, 1))[0])
                        os.remove(target)
                    elapsed, out = timed(every_core + command_of(target, 0))
                    every.append(float(out) if label.startswith("Pillow") else elapsed)
                    size = os.path.getsize(target)
                    shutil.rmtree(os.path.dirname(target))
                one_text = "%.2f" % statistics.median(one) if one else "-"
                rows.append("| %s | %s | %d | %s | %.2f |" % (name, label, size, one_text, statistics.median(every)))

            for level in levels:
                label = "tgahost --png-level %d%s" % (level, " (default)" if level == 3 else "")
                run(label, tgahost_run(args.tgahost, level), True)
            if args.before:
                run("tgahost before (default)", tgahost_run(args.before, 3), True)
            for setting in ("default", "1"):
                run("Pillow %s" % ("default" if setting == "default" else "compress_level=1"),
                    lambda target, pin, setting=setting: ["/usr/bin/python3", "-c", PILLOW_SAVE, path, target,
                                                         setting], False)
            if magick:
                run("ImageMagick png:compression-level=1",
                    lambda target, pin: [magick, path, "-define", "png:compression-level=1", target], False)
            for row in rows:
                print(row)
            sys.stdout.flush()
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
