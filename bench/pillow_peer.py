# SPDX-License-Identifier: MIT
"""Pillow's side of tgafilter_bench: writes the run-length files that Pillow
makes of a gray photo and of a colour-mapped one, and times Pillow's decoding
of a file, on request, for as long as the benchmark runs.

One command a line on stdin, one answer a line on stdout:
  write gray|map SIZE PATH  -> "ok": a SIZE x SIZE picture saved by Pillow
                               with compression="tga_rle", top-down rows
  load PATH                 -> "SECONDS CRC32": Image.open and load() timed
                               with perf_counter; the CRC-32 (zlib) of the
                               decoded pixel bytes, rows top first
  quit
The pictures:
  gray: a diagonal gradient with Gaussian noise of sigma 14 (Pillow's
        effect_noise): runs of about 2 pixels, raw packets of about 32;
  map:  three gradients with noise of sigma 11, quantized to 256 colours by
        median cut with Floyd-Steinberg dithering: runs of about 2.5 pixels,
        raw packets of about 5.
Run it with the Python that has Pillow (the benchmark uses /usr/bin/python3).
"""
import sys
import time
import zlib

from PIL import Image, ImageChops


def noisy(channel, sigma):
    size = channel.size
    return ImageChops.add(channel, Image.effect_noise(size, sigma), 1.0, -128)


def gray_photo(size):
    gradient = Image.linear_gradient("L").resize((size, size), Image.BILINEAR)
    return noisy(gradient, 14)


def mapped_photo(size):
    red = Image.linear_gradient("L").resize((size, size), Image.BILINEAR)
    green = red.rotate(90)
    blue = Image.radial_gradient("L").resize((size, size), Image.BILINEAR)
    rgb = Image.merge("RGB", [noisy(c, 11) for c in (red, green, blue)])
    return rgb.quantize(256, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.FLOYDSTEINBERG)


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "quit":
            break
        if words[0] == "write":
            kind, size, path = words[1], int(words[2]), words[3]
            picture = gray_photo(size) if kind == "gray" else mapped_photo(size)
            picture.save(path, compression="tga_rle", orientation=1)
            print("ok", flush=True)
        elif words[0] == "load":
            path = words[1]
            start = time.perf_counter()
            with Image.open(path) as picture:
                picture.load()
                seconds = time.perf_counter() - start
                crc = zlib.crc32(picture.tobytes())
            print("%.9f %d" % (seconds, crc), flush=True)
        else:
            print("error unknown command", flush=True)


if __name__ == "__main__":
    main()
