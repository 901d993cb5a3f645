# SPDX-License-Identifier: MIT
"""Shared parts of the oracle tests: running tgahost, reading what it writes,
asking Pillow and ImageMagick for their decodes, and comparing pixels.

Every picture is compared as (width, height, RGBA bytes, top row first). Run
with Debian's /usr/bin/python3, which has Pillow; numpy is not needed.
"""
import argparse
import os
import shutil
import subprocess
import sys

# ctest's SKIP_RETURN_CODE for these tests.
SKIP = 77


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIP)


def have_pillow():
    try:
        import PIL.Image  # noqa: F401
    except ImportError:
        return False
    return True


def have_magick():
    return shutil.which("convert") is not None


def require_pillow():
    if not have_pillow():
        skip("Pillow is not installed for " + sys.executable)


def require_magick():
    if not have_magick():
        skip("ImageMagick (convert) is not installed")


def corpus_arguments(*options):
    """Parses --tgahost, --corpus, --work and the given options (all required);
    skips the test when the corpus is not there."""
    parser = argparse.ArgumentParser()
    for option in ("--tgahost", "--corpus", "--work") + options:
        parser.add_argument(option, required=True)
    arguments = parser.parse_args()
    if not os.path.isfile(os.path.join(arguments.corpus, "MANIFEST.tsv")):
        skip("the TGA test corpus is not at %s" % arguments.corpus)
    return arguments


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


class Picture:
    """Upright 8-bit RGBA pixels."""

    def __init__(self, width, height, rgba):
        if len(rgba) != width * height * 4:
            raise ValueError("%d bytes for %d x %d RGBA" % (len(rgba), width, height))
        self.width, self.height, self.rgba = width, height, bytearray(rgba)

    def __eq__(self, other):
        return (self.width, self.height, self.rgba) == (other.width, other.height, other.rgba)

    def opaque(self):
        """The same colours with every alpha 255."""
        copy = Picture(self.width, self.height, self.rgba)
        copy.rgba[3::4] = b"\xff" * (self.width * self.height)
        return copy

    def top_five_bits(self):
        """Colour channels cut to their top 5 bits, for decoders that widen
        5-bit channels by different rules; alpha is kept."""
        copy = Picture(self.width, self.height, self.rgba)
        for channel in range(3):
            copy.rgba[channel::4] = bytes(v >> 3 for v in self.rgba[channel::4])
        return copy


def expand_to_rgba(samples, channels):
    """1 (gray), 2 (gray, alpha), 3 (RGB) or 4 (RGBA) channels to RGBA."""
    if channels == 4:
        return bytearray(samples)
    count = len(samples) // channels
    out = bytearray(count * 4)
    out[3::4] = b"\xff" * count
    if channels <= 2:
        gray = samples[0::channels]
        out[0::4] = gray
        out[1::4] = gray
        out[2::4] = gray
        if channels == 2:
            out[3::4] = samples[1::2]
    else:
        out[0::4] = samples[0::3]
        out[1::4] = samples[1::3]
        out[2::4] = samples[2::3]
    return out


def read_netpbm(path):
    """The PAM (P7) or PPM (P6) files tgahost writes, as a Picture; also the
    number of channels the file holds (3 means tgahost wrote it opaque)."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"P7\n"):
        end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
        fields = {}
        for line in data[3:end].decode("ascii").splitlines():
            key, _, value = line.partition(" ")
            fields[key] = value
        if fields.get("MAXVAL") != "255":
            raise ValueError(path + ": MAXVAL " + str(fields.get("MAXVAL")))
        width, height, channels = int(fields["WIDTH"]), int(fields["HEIGHT"]), int(fields["DEPTH"])
    elif data.startswith(b"P6\n"):
        header = data.split(b"\n", 3)
        width, height = (int(v) for v in header[1].split())
        if header[2] != b"255":
            raise ValueError(path + ": maxval " + header[2].decode())
        end = sum(len(part) + 1 for part in header[:3])
        channels = 3
    else:
        raise ValueError(path + ": neither PAM nor PPM")
    samples = data[end:]
    if len(samples) != width * height * channels:
        raise ValueError("%s: %d sample bytes for %d x %d x %d" % (path, len(samples), width, height, channels))
    return Picture(width, height, expand_to_rgba(samples, channels)), channels


class Host:
    """tgahost, the program under test."""

    def __init__(self, path):
        self.path = path

    def run(self, *arguments, timeout=60):
        return subprocess.run([self.path] + list(arguments), capture_output=True, timeout=timeout)

    def convert_all(self, files, out_dir, to="pam"):
        """Converts every file into out_dir in one batch run; returns the run
        (its exit status says whether any failed, stderr names which)."""
        os.makedirs(out_dir, exist_ok=True)
        return self.run("convert", "--out-dir", out_dir, "--to", to, *files, timeout=300)

    def converted(self, tga, out_dir, to="pam"):
        """What convert_all wrote for tga, or None when it wrote nothing."""
        stem = os.path.splitext(os.path.basename(tga))[0]
        path = os.path.join(out_dir, stem + "." + to)
        return read_netpbm(path) if os.path.exists(path) else (None, 0)

    def converted_by_folder(self, corpus, rows, work, report):
        """Converts the manifest rows' files, one batch per source folder
        (file stems are unique within a folder), and yields each row with the
        picture tgahost wrote for it (None when it wrote none). A folder that
        cannot be converted is reported and left out."""
        by_folder = {}
        for row in rows:
            by_folder.setdefault(os.path.dirname(row["path"]), []).append(row)
        for number, (folder, group) in enumerate(sorted(by_folder.items())):
            out_dir = os.path.join(work, "pam%d" % number)
            stems = [os.path.splitext(os.path.basename(row["path"]))[0] for row in group]
            if len(set(stems)) != len(stems):
                report.fail(folder, "two files share a stem; convert them apart")
                continue
            try:
                run = self.convert_all([os.path.join(corpus, row["path"]) for row in group], out_dir)
            except subprocess.TimeoutExpired:
                report.fail(folder, "tgahost convert did not finish")
                continue
            if run.returncode != 0:
                print(run.stderr.decode(errors="replace"))
            for row in group:
                yield row, self.converted(row["path"], out_dir)[0]


def magick_pixels(path, width, height):
    """ImageMagick's decode, upright (-auto-orient applies the right-to-left
    bit it records as the picture's orientation)."""
    run = subprocess.run(["convert", path, "-auto-orient", "-depth", "8", "rgba:-"], capture_output=True,
                         timeout=60)
    if run.returncode != 0:
        raise RuntimeError("ImageMagick cannot read %s: %s" % (path, run.stderr.decode(errors="replace")))
    return Picture(width, height, run.stdout)


def pillow_pixels(path):
    from PIL import Image
    with Image.open(path) as image:
        rgba = image.convert("RGBA")
        return Picture(rgba.width, rgba.height, rgba.tobytes())


def describe_difference(ours, theirs, limit=5):
    """A short account of where two pictures differ."""
    if (ours.width, ours.height) != (theirs.width, theirs.height):
        return "size %d x %d, expected %d x %d" % (ours.width, ours.height, theirs.width, theirs.height)
    lines, count = [], 0
    for i in range(0, len(ours.rgba), 4):
        if ours.rgba[i:i + 4] != theirs.rgba[i:i + 4]:
            count += 1
            if len(lines) < limit:
                pixel = i // 4
                lines.append("  (%d, %d): got %s, expected %s" % (pixel % ours.width, pixel // ours.width,
                                                                   tuple(ours.rgba[i:i + 4]),
                                                                   tuple(theirs.rgba[i:i + 4])))
    return "%d of %d pixels differ\n%s" % (count, ours.width * ours.height, "\n".join(lines))


class Report:
    """Collects failures; finish() prints them and exits non-zero if any."""

    def __init__(self, title):
        self.title, self.failures, self.checked = title, [], 0

    def check(self, name, ours, theirs, how):
        self.checked += 1
        if ours is None:
            self.failures.append("%s: tgahost wrote no picture" % name)
        elif not ours == theirs:
            self.failures.append("%s: pixels differ from %s: %s" % (name, how, describe_difference(ours, theirs)))

    def fail(self, name, message):
        self.checked += 1
        self.failures.append("%s: %s" % (name, message))

    def finish(self):
        for failure in self.failures:
            print("FAILED " + failure)
        print("%s: %d checks, %d failed" % (self.title, self.checked, len(self.failures)))
        sys.exit(1 if self.failures or self.checked == 0 else 0)
