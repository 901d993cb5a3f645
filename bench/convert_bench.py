# SPDX-License-Identifier: MIT
"""End-to-end conversion benchmark: tgahost convert against Pillow and ImageMagick.

  /usr/bin/python3 bench/convert_bench.py --tgahost build-bench/tgahost [--before OLD_TGAHOST]
      [--repetitions 3] [--size 4096] [--markdown OUT.md] [--keep DIR]

Generates its TGA files with Pillow (bottom-up, as Pillow and most programs write them, plus
top-down and uncompressed variants of the same picture), then times every conversion and takes
its peak resident memory from /usr/bin/time -v. Times are medians of the repetitions, run
interleaved. Pillow's time is that of Image.open(x).save(y) inside one Python process (its
interpreter start is not counted); tgahost and ImageMagick are timed as whole processes.
--before adds a column for another tgahost build (the one before a change), measured in the
same run. Prints a Markdown table and whether each target is met.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image, ImageChops

PILLOW_CONVERT = (
    "import sys, time\n"
    "from PIL import Image\n"
    "start = time.perf_counter()\n"
    "Image.open(sys.argv[1]).save(sys.argv[2])\n"
    "print(time.perf_counter() - start)\n"
)


def photo_like(size):
    """A square of smooth gradients in every channel; below the top quarter each channel
    carries gaussian noise (sigma 3), as a photograph's sensor would."""
    base = Image.linear_gradient("L").resize((size, size), Image.BILINEAR)
    across = base.rotate(90)
    diagonal = ImageChops.add(base, across, 2.0)
    channels = []
    for channel in (across, base, diagonal):
        noisy = ImageChops.add(channel, Image.effect_noise((size, size), 3), 1.0, -128)
        noisy.paste(channel.crop((0, 0, size, size // 4)), (0, 0))
        channels.append(noisy)
    return Image.merge("RGB", channels)


def generate(folder, size):
    """The benchmark's files; name -> path."""
    files = {}

    def save(name, image, **options):
        path = os.path.join(folder, name + ".tga")
        image.save(path, **options)
        files[name] = path

    photo = photo_like(size)
    save("photo24_rle", photo, compression="tga_rle")                      # bottom-up
    save("photo24_rle_topdown", photo, compression="tga_rle", orientation=1)
    save("photo24_raw", photo, compression=None)                           # bottom-up
    save("map8_rle", photo.quantize(256), compression="tga_rle")           # bottom-up, 8-bit colour-mapped
    half = photo.crop((0, 0, size, size // 2))
    save("photo24_rle_topdown_half", half, compression="tga_rle", orientation=1)
    save("photo24_raw_half", half, compression=None)
    # 24 colour-mapped files of the full size (links to one file under 24 names).
    mapped_batch = []
    for index in range(24):
        path = os.path.join(folder, "mapped%02d.tga" % index)
        os.link(files["map8_rle"], path)
        mapped_batch.append(path)
    batch = []
    for index in range(16):
        small = photo_like(1024).rotate(90 * (index % 4))
        path = os.path.join(folder, "batch%02d.tga" % index)
        small.save(path, compression="tga_rle")
        batch.append(path)
    return files, batch, mapped_batch


def measure(command):
    """(seconds, peak resident KiB) of one run; the time a Pillow run prints wins over the clock."""
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-v"] + command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    elapsed = time.perf_counter() - start
    if result.returncode != 0:
        raise SystemExit("failed: %s\n%s" % (" ".join(command), result.stderr))
    peak = 0
    for line in result.stderr.splitlines():
        if "Maximum resident set size" in line:
            peak = int(line.split(":")[-1])
    if command[0] == sys.executable and command[1] == "-c":
        elapsed = float(result.stdout.split()[-1])
    return elapsed, peak


class Runs:
    """Interleaved repetitions of named commands; medians per name."""

    def __init__(self):
        self.commands = []
        self.times = {}
        self.peaks = {}

    def add(self, name, command, output):
        self.commands.append((name, command, output))

    def run(self, repetitions):
        for _ in range(repetitions):
            for name, command, output in self.commands:
                if output and os.path.exists(output):
                    os.remove(output)
                seconds, peak = measure(command)
                self.times.setdefault(name, []).append(seconds)
                self.peaks.setdefault(name, []).append(peak)

    def time(self, name):
        return statistics.median(self.times[name])

    def peak_mib(self, name):
        return max(self.peaks[name]) / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tgahost", required=True)
    parser.add_argument("--before", help="another tgahost to measure beside it")
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--markdown")
    parser.add_argument("--keep", help="folder for the files (kept); default a temporary one")
    arguments = parser.parse_args()

    folder = arguments.keep or tempfile.mkdtemp(prefix="tgahost-bench-")
    os.makedirs(folder, exist_ok=True)
    try:
        files, batch, mapped_batch = generate(folder, arguments.size)
        hosts = [("tgahost", arguments.tgahost)]
        if arguments.before:
            hosts.insert(0, ("before", arguments.before))
        have_magick = shutil.which("convert") is not None
        runs = Runs()

        def out(name, who, extension):
            return os.path.join(folder, "%s.%s.%s" % (name, who, extension))

        for name in ("photo24_rle", "map8_rle"):
            for who, path in hosts:
                runs.add((name, who), [path, "convert", files[name], out(name, who, "png")], out(name, who, "png"))
            runs.add((name, "pillow"), [sys.executable, "-c", PILLOW_CONVERT, files[name], out(name, "pillow", "png")],
                     out(name, "pillow", "png"))
            if have_magick:
                runs.add((name, "magick"), ["convert", files[name], out(name, "magick", "png")],
                         out(name, "magick", "png"))
        memory_cases = [("photo24_rle_topdown", "png"), ("photo24_rle_topdown_half", "png"), ("photo24_raw", "png"),
                        ("photo24_raw_half", "png"), ("photo24_rle", "pam")]
        for name, extension in memory_cases:
            for who, path in hosts:
                runs.add((name + "." + extension, who), [path, "convert", files[name], out(name, who, extension)],
                         out(name, who, extension))
        if have_magick:
            runs.add(("photo24_rle.pam", "magick"), ["convert", files["photo24_rle"], out("photo24_rle", "magick", "pam")],
                     out("photo24_rle", "magick", "pam"))
        batch_out = {}
        for who, path in hosts:
            for jobs in ([1, arguments.jobs] if who == "tgahost" else [None]):
                target = os.path.join(folder, "batch.%s.%s" % (who, jobs))
                batch_out[(who, jobs)] = target
                command = [path, "convert", "--out-dir", target] + (["--jobs", str(jobs)] if jobs else []) + batch
                runs.add(("batch", who, jobs), command, None)
        for who, path in hosts:
            for jobs in ([1, 0] if who == "tgahost" else [None]):
                command = [path, "convert", "--out-dir", os.path.join(folder, "mapped.%s.%s" % (who, jobs))]
                command += (["--jobs", str(jobs)] if jobs else []) + mapped_batch
                runs.add(("mapped batch", who, jobs), command, None)
        runs.run(arguments.repetitions)

        # Batches on one thread and on many write the same bytes.
        one, many = batch_out[("tgahost", 1)], batch_out[("tgahost", arguments.jobs)]
        identical = all(open(os.path.join(one, f), "rb").read() == open(os.path.join(many, f), "rb").read()
                        for f in os.listdir(one))

        lines = []
        columns = [who for who, _ in hosts] + ["pillow"] + (["magick"] if have_magick else [])
        size = arguments.size
        lines.append("| %d x %d, bottom-up, written by Pillow | %s |" % (size, size, " | ".join(columns)))
        lines.append("|---|" + "---|" * len(columns))
        for name, label in (("photo24_rle", "24-bit photo-like, run-length -> PNG"),
                            ("map8_rle", "8-bit colour-mapped, run-length -> PNG")):
            lines.append("| %s: time (s) | %s |" % (label, " | ".join("%.2f" % runs.time((name, w)) for w in columns)))
            lines.append("| peak memory (MiB) | %s |" % " | ".join("%.0f" % runs.peak_mib((name, w)) for w in columns))
            sizes = " | ".join("%.2f" % (os.path.getsize(out(name, w, "png")) / 1e6) for w in columns)
            lines.append("| PNG size (MB) | %s |" % sizes)
        lines.append("")
        lines.append("| peak memory (MiB) of one conversion | %s |" % " | ".join(w for w, _ in hosts))
        lines.append("|---|" + "---|" * len(hosts))
        labels = {"photo24_rle_topdown.png": "24-bit run-length, top-down, %d x %d -> PNG" % (size, size),
                  "photo24_rle_topdown_half.png": "the same, %d x %d" % (size, size // 2),
                  "photo24_raw.png": "24-bit uncompressed, bottom-up, %d x %d -> PNG" % (size, size),
                  "photo24_raw_half.png": "the same, %d x %d" % (size, size // 2),
                  "photo24_rle.pam": "24-bit run-length, bottom-up, %d x %d -> PAM" % (size, size)}
        for name, extension in memory_cases:
            key = name + "." + extension
            lines.append("| %s | %s |" % (labels[key], " | ".join("%.0f" % runs.peak_mib((key, w)) for w, _ in hosts)))
        if have_magick:
            lines.append("| (ImageMagick, run-length bottom-up -> PAM) | %.0f |" % runs.peak_mib(("photo24_rle.pam", "magick")))
        lines.append("")
        lines.append("| 16 files of 1024 x 1024, 24-bit run-length -> PNG | time (s) |")
        lines.append("|---|---|")
        for who, _ in hosts:
            for jobs in ([1, arguments.jobs] if who == "tgahost" else [None]):
                label = "%s, --jobs %d" % (who, jobs) if jobs else "%s (one file at a time)" % who
                lines.append("| %s | %.3f |" % (label, runs.time(("batch", who, jobs))))
        speedup = runs.time(("batch", "tgahost", 1)) / runs.time(("batch", "tgahost", arguments.jobs))
        lines.append("| speed-up of --jobs %d over --jobs 1 | %.1f (outputs %s) |"
                     % (arguments.jobs, speedup, "byte-identical" if identical else "DIFFERENT"))
        lines.append("")
        lines.append("| 24 files of %d x %d, 8-bit colour-mapped run-length -> PNG | time (s) |" % (size, size))
        lines.append("|---|---|")
        for who, _ in hosts:
            for jobs in ([1, 0] if who == "tgahost" else [None]):
                label = ("%s, --jobs %d" % (who, jobs) if jobs else "%s, default jobs (%d processors)" % (who, os.cpu_count())) \
                    if who == "tgahost" else "%s (one file at a time)" % who
                lines.append("| %s | %.2f |" % (label, runs.time(("mapped batch", who, jobs))))

        # The targets.
        checks = []
        for name in ("photo24_rle", "map8_rle"):
            ratio = os.path.getsize(out(name, "tgahost", "png")) / os.path.getsize(out(name, "pillow", "png"))
            checks.append(("%s: PNG size / Pillow's <= 1.10" % name, ratio, ratio <= 1.10))
            faster = runs.time((name, "pillow")) / runs.time((name, "tgahost"))
            checks.append(("%s: Pillow's time / tgahost's >= 2" % name, faster, faster >= 2))
        for key, limit in (("photo24_rle_topdown.png", 32), ("photo24_raw.png", 32), ("photo24_rle.png", 70)):
            peak = runs.peak_mib((key, "tgahost")) if key != "photo24_rle.png" else runs.peak_mib(("photo24_rle", "tgahost"))
            checks.append(("%s: peak memory <= %d MiB" % (key, limit), peak, peak <= limit))
        checks.append(("batch: --jobs %d speed-up >= 4, same bytes" % arguments.jobs, speedup, speedup >= 4 and identical))
        lines.append("")
        lines.append("| target | measured | met |")
        lines.append("|---|---|---|")
        for label, value, met in checks:
            lines.append("| %s | %.2f | %s |" % (label, value, "yes" if met else "NO"))
        text = "\n".join(lines) + "\n"
        sys.stdout.write(text)
        if arguments.markdown:
            with open(arguments.markdown, "w") as handle:
                handle.write(text)
        return 0 if all(met for _, _, met in checks) else 1
    finally:
        if not arguments.keep:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
