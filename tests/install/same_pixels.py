# SPDX-License-Identifier: MIT
"""Exits 0 when two PAM files hold the same picture as RGBA (gray widened,
no alpha as opaque), else prints the first difference and exits 1."""
import sys


def rgba(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in data[:end].splitlines()[1:-1])
    width, height, depth = int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), int(fields[b"DEPTH"])
    samples = data[end:]
    out = bytearray()
    for i in range(width * height):
        pixel = samples[i * depth:(i + 1) * depth]
        if depth == 1:
            out += bytes([pixel[0]] * 3 + [255])
        elif depth == 2:
            out += bytes([pixel[0]] * 3 + [pixel[1]])
        elif depth == 3:
            out += pixel + b"\xff"
        else:
            out += pixel
    return width, height, bytes(out)


a, b = rgba(sys.argv[1]), rgba(sys.argv[2])
if a[:2] != b[:2]:
    print("sizes %dx%d and %dx%d" % (a[0], a[1], b[0], b[1]))
    sys.exit(1)
for i in range(0, len(a[2]), 4):
    if a[2][i:i + 4] != b[2][i:i + 4]:
        print("pixel %d: %s and %s" % (i // 4, list(a[2][i:i + 4]), list(b[2][i:i + 4])))
        sys.exit(1)
