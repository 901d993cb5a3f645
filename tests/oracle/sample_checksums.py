# SPDX-License-Identifier: MIT
"""A pixel-level check that needs no outside data: the samples tgasamples
writes (every image type, depth, colour-map entry size and origin it has),
decoded through the shipped kit and module (kit_to_pam) and through tgahost
(convert to PAM), must give the SHA-256 of upright RGBA pixels that
sample_checksums.tsv lists.

  sample_checksums.py --tgahost PATH --kit-tool PATH --samples PATH --work DIR

The table was written from independent decodes, not from ours: with
--write it is made again from Pillow's and ImageMagick's decodes of the
samples (run with /usr/bin/python3, which has Pillow, and ImageMagick
installed): for each sample the pixels of the decoders that read it, where
both do and agree; where they disagree, the one that reads it as the kit
does, the other's difference noted; where neither does, no row and the
writer fails. A decoder that cannot read a sample is named in the note.
Where the descriptor declares no attribute bits, a decoder's alpha is taken
as 255 (the module's alpha rule: none declared, none kept) and the note says
so. A checksum is always a decoder's, never ours alone.

  /usr/bin/python3 tests/oracle/sample_checksums.py --write --tgahost build/tgahost \\
      --kit-tool build/tests/kit_to_pam --samples build/tgasamples --work build/sample-checksums
"""
import argparse
import hashlib
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import oracle_common as oc  # noqa: E402

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample_checksums.tsv")
COLUMNS = ["sample", "width", "height", "rgba_sha256", "source", "note"]


def checksum(picture):
    return hashlib.sha256(bytes(picture.rgba)).hexdigest()


def read_table():
    with open(TABLE, encoding="utf-8") as f:
        lines = [line for line in f.read().splitlines() if line and not line.startswith("#")]
    columns = lines[0].split("\t")
    return {row["sample"]: row for row in (dict(zip(columns, line.split("\t"))) for line in lines[1:])}


def write_samples(samples_tool, work):
    folder = oc.fresh_dir(os.path.join(work, "samples"))
    run = subprocess.run([samples_tool, folder], capture_output=True, timeout=60)
    if run.returncode != 0:
        raise SystemExit("tgasamples failed: " + run.stderr.decode(errors="replace"))
    return folder, sorted(name[:-4] for name in os.listdir(folder) if name.endswith(".tga"))


def attribute_bits(path):
    with open(path, "rb") as f:
        header = f.read(18)
    return header[17] & 0x0F


def pillow_decode(path):
    """Pillow's pixels, or the reason it has none. formats=["TGA"]: the
    samples' first byte (an image ID of 10 bytes) also opens as PCX."""
    from PIL import Image
    try:
        with Image.open(path, formats=["TGA"]) as image:
            rgba = image.convert("RGBA")
            return oc.Picture(rgba.width, rgba.height, rgba.tobytes()), ""
    except Exception as failure:  # noqa: BLE001 - any refusal is a note in the table
        return None, "Pillow cannot read it (%s)" % str(failure).replace(path, os.path.basename(path))


def magick_decode(path, width, height):
    try:
        return oc.magick_pixels(path, width, height), ""
    except (RuntimeError, ValueError) as failure:
        return None, "ImageMagick cannot read it (%s)" % str(failure).splitlines()[0]


def independent(path, width, height, ours):
    """The checksum, its source and a note, from Pillow and ImageMagick;
    None for the checksum where no decoder gives an answer to take. Where
    the two disagree, the one whose pixels are ours is taken and the other's
    difference noted; where neither reads the sample as we do, none."""
    decodes, notes = [], []
    for name, (picture, why) in (("Pillow", pillow_decode(path)), ("ImageMagick", magick_decode(path, width, height))):
        if picture is None:
            notes.append(why)
        elif (picture.width, picture.height) != (width, height):
            notes.append("%s reads %d x %d" % (name, picture.width, picture.height))
        else:
            if attribute_bits(path) == 0 and picture != picture.opaque():
                notes.append("%s's alpha taken as 255: the descriptor declares no attribute bits" % name)
                picture = picture.opaque()
            decodes.append((name, picture))
    if not decodes:
        return None, "-", "; ".join(notes)
    chosen = decodes[0][1]
    if any(picture != chosen for _, picture in decodes):
        matching = [(name, picture) for name, picture in decodes if ours is not None and picture == ours]
        if not matching:
            return None, "-", "Pillow and ImageMagick disagree, and neither reads it as we do"
        chosen = matching[0][1]
        for name, picture in decodes:
            if picture != chosen:
                notes.append("%s reads it otherwise (%s)" % (name, oc.describe_difference(picture, chosen, 1)
                                                             .replace("\n", ":")))
    agreeing = [name for name, picture in decodes if picture == chosen]
    return checksum(chosen), "+".join(agreeing), "; ".join(notes) or "-"


def our_decodes(arguments, folder, names, work):
    """{decoder: {sample: Picture or None}} for the kit and tgahost."""
    kit_dir = oc.fresh_dir(os.path.join(work, "kit"))
    pairs = []
    for name in names:
        pairs += [os.path.join(folder, name + ".tga"), os.path.join(kit_dir, name + ".pam")]
    kit = subprocess.run([arguments.kit_tool, "0"] + pairs, capture_output=True, timeout=120)
    if kit.returncode != 0:
        print(kit.stderr.decode(errors="replace"))
    host_dir = os.path.join(work, "tgahost")
    host = oc.Host(arguments.tgahost).convert_all([os.path.join(folder, name + ".tga") for name in names], host_dir)
    if host.returncode != 0:
        print(host.stderr.decode(errors="replace"))
    decodes = {"kit": {}, "tgahost": {}}
    for name in names:
        kit_pam = os.path.join(kit_dir, name + ".pam")
        decodes["kit"][name] = oc.read_netpbm(kit_pam)[0] if os.path.exists(kit_pam) else None
        host_pam = os.path.join(host_dir, name + ".pam")
        decodes["tgahost"][name] = oc.read_netpbm(host_pam)[0] if os.path.exists(host_pam) else None
    return decodes


def write_table(arguments):
    oc.require_pillow()
    oc.require_magick()
    folder, names = write_samples(arguments.samples, arguments.work)
    ours = our_decodes(arguments, folder, names, arguments.work)
    rows, unanswered = [], []
    for name in names:
        path = os.path.join(folder, name + ".tga")
        with open(path, "rb") as f:
            header = f.read(18)
        width, height = header[12] | header[13] << 8, header[14] | header[15] << 8
        digest, source, note = independent(path, width, height, ours["kit"][name])
        if digest is None:
            unanswered.append("%s: %s" % (name, note))
            continue
        rows.append([name, str(width), str(height), digest, source, note])
        mine = ours["kit"][name]
        if mine is None or checksum(mine) != digest:
            print("note: %s: the kit's decode differs from %s" % (name, source))
    if unanswered:
        print("no independent decode for:\n  " + "\n  ".join(unanswered))
        sys.exit(1)
    with open(TABLE, "w", encoding="utf-8") as f:
        f.write("# SHA-256 of the upright RGBA pixels of each tgasamples sample, from independent decodes\n")
        f.write("# (Pillow, ImageMagick). Written by sample_checksums.py --write (its comment says how\n")
        f.write("# the decodes are chosen); to write it again, from a build in build/:\n")
        f.write("#   /usr/bin/python3 tests/oracle/sample_checksums.py --write --tgahost build/tgahost \\\n")
        f.write("#     --kit-tool build/tests/kit_to_pam --samples build/tgasamples --work build/sample-checksums\n")
        f.write("\t".join(COLUMNS) + "\n")
        for row in rows:
            f.write("\t".join(row) + "\n")
    print("wrote %d rows to %s" % (len(rows), TABLE))


def check_table(arguments):
    table = read_table()
    folder, names = write_samples(arguments.samples, arguments.work)
    report = oc.Report("sample pixel checksums")
    for name in sorted(set(table) - set(names)):
        report.fail(name, "in sample_checksums.tsv but tgasamples no longer writes it")
    for name in names:
        if name not in table:
            report.fail(name, "tgasamples writes it but sample_checksums.tsv has no row (run --write)")
    decodes = our_decodes(arguments, folder, names, arguments.work)
    for decoder, pictures in sorted(decodes.items()):
        for name in names:
            if name not in table:
                continue
            row, picture = table[name], pictures[name]
            what = "%s through %s" % (name, decoder)
            if picture is None:
                report.fail(what, "no picture")
            elif (picture.width, picture.height) != (int(row["width"]), int(row["height"])):
                report.fail(what, "%d x %d, the table says %s x %s" % (picture.width, picture.height, row["width"],
                                                                     row["height"]))
            elif checksum(picture) != row["rgba_sha256"]:
                report.fail(what, "pixels differ from the table's (from %s)" % row["source"])
            else:
                report.checked += 1
    report.finish()


def main():
    parser = argparse.ArgumentParser()
    for option in ("--tgahost", "--kit-tool", "--samples", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--write", action="store_true", help="write the table again from Pillow and ImageMagick")
    arguments = parser.parse_args()
    if arguments.write:
        write_table(arguments)
    else:
        check_table(arguments)


if __name__ == "__main__":
    main()
