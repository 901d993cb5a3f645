# SPDX-License-Identifier: MIT
"""Pillow as an independent reader and writer for the tgahost tests.

  pillow_tool.py dump IN OUT        OUT: width, height (uint32 LE), then RGBA bytes
  pillow_tool.py make KIND W H OUT  writes a PNG of noise: rgb, rgba, palette (200 colours), gray
  pillow_tool.py mode IN            prints the mode Pillow opens IN in, and "transparency" when
                                    the file has a tRNS chunk
"""
import random
import struct
import sys

from PIL import Image


def dump(source, target):
    with Image.open(source) as image:
        rgba = image.convert("RGBA")
        with open(target, "wb") as out:
            out.write(struct.pack("<II", rgba.width, rgba.height))
            out.write(rgba.tobytes())


def make(kind, width, height, target):
    rng = random.Random(width * 7919 + height)
    count = width * height
    if kind == "rgb":
        image = Image.frombytes("RGB", (width, height), bytes(rng.randrange(256) for _ in range(count * 3)))
    elif kind == "rgba":
        image = Image.frombytes("RGBA", (width, height), bytes(rng.randrange(256) for _ in range(count * 4)))
    elif kind == "gray":
        image = Image.frombytes("L", (width, height), bytes(rng.randrange(256) for _ in range(count)))
    elif kind == "palette":
        image = Image.frombytes("P", (width, height), bytes(rng.randrange(200) for _ in range(count)))
        image.putpalette([rng.randrange(256) for _ in range(200 * 3)])
    else:
        raise SystemExit("unknown kind " + kind)
    image.save(target)


def mode(source):
    with Image.open(source) as image:
        print(image.mode + (" transparency" if "transparency" in image.info else ""))


if __name__ == "__main__":
    if sys.argv[1] == "dump":
        dump(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "mode":
        mode(sys.argv[2])
    else:
        make(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
