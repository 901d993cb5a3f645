# SPDX-License-Identifier: MIT
"""A small TGA writer of our own for the oracle tests: any image type, pixel
depth, colour-map entry size and first index, origin, image ID, and
run-length data encoded over the whole pixel stream, so that packets run on
across row ends as other writers' packets may.
"""
import random
import struct


def rle_encode(pixels, pixel_bytes):
    """Run-length packets for pixels (bytes, file order), ignoring rows:
    runs of two or more equal pixels become run packets, the rest raw
    packets, each of at most 128 pixels."""
    count = len(pixels) // pixel_bytes
    pixel = [pixels[i * pixel_bytes:(i + 1) * pixel_bytes] for i in range(count)]
    out = bytearray()
    i = 0
    while i < count:
        run = 1
        while i + run < count and run < 128 and pixel[i + run] == pixel[i]:
            run += 1
        if run >= 2:
            out.append(0x80 | (run - 1))
            out += pixel[i]
            i += run
            continue
        start = i
        while i < count and i - start < 128 and (i + 1 >= count or pixel[i + 1] != pixel[i]):
            i += 1
        if i == start:  # a lone pixel before a run
            i += 1
        out.append(i - start - 1)
        out += b"".join(pixel[start:i])
    return bytes(out)


def tga_file(image_type, width, height, pixel_depth, descriptor, pixels, color_map=b"", map_first=0,
             map_length=0, map_entry_size=0, image_id=b""):
    """The bytes of a TGA file; pixels are the stored pixel bytes in file
    order, run-length encoded here for types 9, 10 and 11."""
    has_map = 1 if map_length else 0
    header = struct.pack("<BBBHHBHHHHBB", len(image_id), has_map, image_type, map_first, map_length,
                         map_entry_size, 0, 0, width, height, pixel_depth, descriptor)
    data = rle_encode(pixels, (pixel_depth + 7) // 8) if image_type >= 9 else pixels
    return header + image_id + color_map + data


def stored_stream(rng, count, pick):
    """count pixels from pick(rng), in stretches of random lengths that are
    either one repeated pixel or all different, so that both packet kinds
    appear and stretches run on across rows."""
    out = []
    while len(out) < count:
        length = rng.choice((1, 2, 3, 7, 60, 129, 300))
        if rng.random() < 0.5:
            out += [pick(rng)] * length
        else:
            out += [pick(rng) for _ in range(length)]
    return b"".join(out[:count])


def random_entry(rng, entry_bits):
    """One colour or colour-map entry as stored at entry_bits (15, 16, 24, 32)."""
    if entry_bits in (15, 16):
        return struct.pack("<H", rng.randrange(0x10000))
    return bytes(rng.randrange(256) for _ in range(entry_bits // 8))


def seeded(*key):
    return random.Random("-".join(str(k) for k in key))
