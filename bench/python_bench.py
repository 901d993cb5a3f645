# SPDX-License-Identifier: MIT
"""The Python package beside Pillow's own TGA reader and writer, in one process.

  taskset -c 10-13 /usr/bin/python3 bench/python_bench.py [--build build-bench] [--size 4000x3000]
      [--repetitions 5] [--markdown OUT.md] [--keep DIR] [--no-memory]

The processors given are both sides' (Pillow decodes on one thread; the kit uses as many as the
process may run on for pictures of 8 MiB and more): give four to see the kit's threads, one
(taskset -c 14) to see a single thread against Pillow's.

Writes its files with Pillow (a radial gradient with noise, as a photograph's; Pillow's own
writer, so bottom-up rows), then for each file times, interleaved, best of the repetitions:
  pillow   Image.open(path).load() through Pillow's own TgaImagePlugin
  load     tgafilter.load(path)
  plugin   Image.open(path).load() through tgafilter.pillow (registered, then unregistered)
and the saves of a 24-bit and a 32-bit picture: Pillow's im.save(path, "TGA") against
tgafilter.save(path, ...) of the same pixels (a bytes object, as a user holding them has).
Every save writes a new file (the target is removed first), so that neither side flushes it to
the disk: the kit's safe output syncs only a file that replaces another, Pillow never does.
Peak memory: each reader loads each file in a process of its own (both packages imported there),
whose peak resident set (VmHWM) is read after the load; that load's time is shown too (a first
load, into memory the process never had: the repeated loads above reuse memory, Pillow's through
malloc's heap, the package's through its pool of picture blocks). Prints a Markdown table and whether
each target of the package is met (load 2 x Pillow's reader, the plugin 1.5 x, saves 1.5 x,
peak memory at most Pillow's + 10 %).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPOSITORY, "python"))

from PIL import Image, ImageChops  # noqa: E402

# name -> (what it is, how Pillow writes it)
FILES = [
    ("raw24", "uncompressed 24-bit"),
    ("raw32", "uncompressed 32-bit"),
    ("rle24", "run-length 24-bit"),
    ("rle32", "run-length 32-bit"),
    ("map8_rle", "run-length colour-mapped 8-bit"),
    ("gray8_rle", "run-length gray 8-bit"),
    ("gradient24_rle", "run-length 24-bit gradient (no noise)"),
]


def photo(width, height):
    """A radial gradient in red, linear ones in green and blue, gaussian noise of sigma 6."""
    def channel(gradient, noise):
        base = gradient.resize((width, height), Image.BILINEAR)
        if noise:
            base = ImageChops.add(base, Image.effect_noise((width, height), noise), 1.0, -128)
        return base
    red = channel(Image.radial_gradient("L"), 6)
    green = channel(Image.linear_gradient("L"), 6)
    blue = channel(Image.linear_gradient("L").rotate(90), 6)
    return Image.merge("RGB", [red, green, blue])


def gradient(width, height):
    red = Image.radial_gradient("L").resize((width, height), Image.BILINEAR)
    green = Image.linear_gradient("L").resize((width, height), Image.BILINEAR)
    return Image.merge("RGB", [red, green, green.transpose(Image.FLIP_LEFT_RIGHT)])


def generate(folder, width, height):
    picture = photo(width, height)
    alpha = Image.radial_gradient("L").resize((width, height), Image.BILINEAR)
    rgba = picture.copy()
    rgba.putalpha(alpha)
    made = {
        "raw24": (picture, {}),
        "raw32": (rgba, {}),
        "rle24": (picture, {"compression": "tga_rle"}),
        "rle32": (rgba, {"compression": "tga_rle"}),
        "map8_rle": (picture.quantize(256), {"compression": "tga_rle"}),
        "gray8_rle": (picture.convert("L"), {"compression": "tga_rle"}),
        "gradient24_rle": (gradient(width, height), {"compression": "tga_rle"}),
    }
    paths = {}
    for name, (image, options) in made.items():
        paths[name] = os.path.join(folder, name + ".tga")
        image.save(paths[name], **options)
    return paths, picture, rgba


def best(function, repetitions, results):
    for _ in range(repetitions):
        start = time.perf_counter()
        function()
        results.append(time.perf_counter() - start)


MEMORY_CHILD = r"""
import sys
sys.path.insert(0, sys.argv[3])
from PIL import Image, TgaImagePlugin
import tgafilter, tgafilter.pillow
tgafilter._libraries()
reader, path = sys.argv[1], sys.argv[2]
def high_water():
    # VmHWM belongs to this process's memory alone (ru_maxrss survives exec).
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
before = high_water()
import time
start = time.perf_counter()
if reader == "pillow":
    picture = Image.open(path); picture.load()
elif reader == "plugin":
    tgafilter.pillow.register(); picture = Image.open(path); picture.load()
else:
    picture = tgafilter.load(path)
seconds = time.perf_counter() - start
after = high_water()
print(before, after, seconds)
"""


def peak_memory(reader, path):
    """(peak KiB before the load, peak KiB after it, seconds of the load) of a process that
    loads path once: a first load, into memory the process never had."""
    run = subprocess.run([sys.executable, "-c", MEMORY_CHILD, reader, path, os.path.join(REPOSITORY, "python")],
                         capture_output=True, text=True, check=True, env=os.environ.copy())
    before, after, seconds = run.stdout.split()
    return int(before), int(after), float(seconds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(REPOSITORY, "build-bench"),
                        help="the build folder holding libtgafilter.so (default build-bench)")
    parser.add_argument("--size", default="4000x3000")
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--markdown")
    parser.add_argument("--keep", help="write the files into this folder and keep them")
    parser.add_argument("--no-memory", action="store_true", help="leave out the peak memory runs")
    arguments = parser.parse_args()
    if not os.environ.get("TGAFILTER_MODULE"):
        os.environ["TGAFILTER_MODULE"] = os.path.join(os.path.abspath(arguments.build), "libtgafilter.so")
    width, height = (int(part) for part in arguments.size.split("x"))

    import tgafilter
    import tgafilter.pillow

    folder = arguments.keep or tempfile.mkdtemp(prefix="tgafilter-python-bench-")
    os.makedirs(folder, exist_ok=True)
    try:
        paths, picture, rgba = generate(folder, width, height)
        Image.init()
        rows = []
        for name, what in FILES:
            path = paths[name]
            times = {"pillow": [], "load": [], "plugin": []}

            def pillow_load():
                with Image.open(path) as image:
                    image.load()

            def plugin_load():
                tgafilter.pillow.register()
                try:
                    with Image.open(path) as image:
                        image.load()
                finally:
                    tgafilter.pillow.unregister()

            for _ in range(arguments.repetitions):
                best(pillow_load, 1, times["pillow"])
                best(lambda: tgafilter.load(path), 1, times["load"])
                best(plugin_load, 1, times["plugin"])
            memory = None
            if not arguments.no_memory:
                memory = {reader: peak_memory(reader, path) for reader in ("pillow", "load", "plugin")}
            rows.append((what, {key: min(value) for key, value in times.items()}, memory))

        saves = []
        for bits, image in ((24, picture), (32, rgba)):
            data = image.tobytes()
            target_ours = os.path.join(folder, "save_ours.tga")
            target_pillow = os.path.join(folder, "save_pillow.tga")
            times = {"pillow": [], "save": []}

            def pillow_save():
                image.save(target_pillow, format="TGA")

            def our_save():
                tgafilter.save(target_ours, image.width, image.height, image.mode, data)

            for _ in range(arguments.repetitions):
                for target in (target_ours, target_pillow):
                    if os.path.exists(target):
                        os.unlink(target)
                best(pillow_save, 1, times["pillow"])
                best(our_save, 1, times["save"])
            saves.append((bits, {key: min(value) for key, value in times.items()}))
    finally:
        if not arguments.keep:
            shutil.rmtree(folder, ignore_errors=True)

    lines = ["%d x %d files written by Pillow 9.4, best of %d, one process; ratios are Pillow's time over ours"
             % (width, height, arguments.repetitions), "",
             "| file | Pillow's reader ms | `tgafilter.load` ms | × | plugin `open().load()` ms | × |"
             + (" peak MiB Pillow / load / plugin | first load ms Pillow / load / plugin |"
                if not arguments.no_memory else ""),
             "|---|---:|---:|---:|---:|---:|" + ("---|---|" if not arguments.no_memory else "")]
    met = True
    for what, times, memory in rows:
        load_ratio, plugin_ratio = times["pillow"] / times["load"], times["pillow"] / times["plugin"]
        met = met and load_ratio >= 2 and plugin_ratio >= 1.5
        line = "| %s | %.1f | %.1f | %.2f | %.1f | %.2f |" % (
            what, times["pillow"] * 1e3, times["load"] * 1e3, load_ratio, times["plugin"] * 1e3, plugin_ratio)
        if memory:
            peaks = [memory[reader][1] / 1024 for reader in ("pillow", "load", "plugin")]
            met = met and peaks[1] <= peaks[0] * 1.1 and peaks[2] <= peaks[0] * 1.1
            line += " %.0f / %.0f / %.0f |" % tuple(peaks)
            line += " %.1f / %.1f / %.1f |" % tuple(memory[reader][2] * 1e3 for reader in ("pillow", "load", "plugin"))
        lines.append(line)
    lines += ["", "| save (new file, not flushed) | Pillow's writer ms | `tgafilter.save` ms | × |", "|---|---:|---:|---:|"]
    for bits, times in saves:
        ratio = times["pillow"] / times["save"]
        met = met and ratio >= 1.5
        lines.append("| %d-bit | %.1f | %.1f | %.2f |" % (bits, times["pillow"] * 1e3, times["save"] * 1e3, ratio))
    lines += ["", "targets %s" % ("met" if met else "NOT met")]
    text = "\n".join(lines)
    print(text)
    if arguments.markdown:
        with open(arguments.markdown, "w") as out:
            out.write(text + "\n")


if __name__ == "__main__":
    main()
