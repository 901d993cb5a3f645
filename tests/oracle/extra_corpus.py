# SPDX-License-Identifier: MIT
"""The second real-world TGA corpus (tga2/ in the TGAFILTER_EXTRA_TESTDATA
folder, kept outside the repository), driven by its MANIFEST.tsv:

- every well-formed file converts, and its colours equal its expected pixels
  (5-bit channels compared in their top 5 bits, alpha not compared: the
  corpus's README gives the reasons);
- where the manifest names the alpha `info --json` must report, it does;
- every malformed file ends cleanly (no signal, no hang, no picture left
  behind a failed conversion); one the manifest says a careful decoder
  rejects is refused, and one it says a careful decoder decodes is either
  refused or converted with the complete rows (`rows_checked`) right.

  extra_corpus.py --tgahost PATH --corpus DIR --work DIR
"""
import json
import os
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source folder clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus as corpus_rules  # noqa: E402
import oracle_common as oc  # noqa: E402

TIMEOUT_SECONDS = corpus_rules.TIMEOUT_SECONDS


def colours(picture):
    return picture.opaque()


def rows_of(picture, first, count):
    """count displayed rows of picture from row first, as a Picture."""
    stride = picture.width * 4
    return oc.Picture(picture.width, count, picture.rgba[first * stride:(first + count) * stride])


def checked_rows(picture, rows_checked):
    """The rows the manifest's rows_checked names (all, bottom:N, top:N)."""
    if rows_checked in ("all", "-"):
        return picture
    side, _, count = rows_checked.partition(":")
    count = min(int(count), picture.height)
    return rows_of(picture, picture.height - count if side == "bottom" else 0, count)


def compare(report, row, ours, corpus):
    expected, _ = oc.read_netpbm(os.path.join(corpus, row["expected_pixels"]))
    ours, expected = colours(ours), colours(expected)
    if corpus_rules.five_bit(row):
        ours, expected = ours.top_five_bits(), expected.top_five_bits()
    rows = row["rows_checked"]
    if rows not in ("all", "-") and (ours.width, ours.height) == (expected.width, expected.height):
        ours, expected = checked_rows(ours, rows), checked_rows(expected, rows)
    report.check(row["path"], ours, expected, "the colours of %s (rows: %s)" % (row["expected_pixels"], rows))


def check_well_formed(host, corpus, rows, work, report):
    for row, ours in host.converted_by_folder(corpus, rows, work, report):
        if ours is None:
            report.fail(row["path"], "tgahost wrote no picture")
        else:
            compare(report, row, ours, corpus)


def check_info_alpha(host, corpus, rows, report):
    rows = [row for row in rows if row["info_alpha"] != "-"]
    if not rows:
        return
    run = host.run("info", "--json", *[os.path.join(corpus, row["path"]) for row in rows], timeout=60)
    records = [json.loads(line) for line in run.stdout.splitlines() if line.strip()]
    if len(records) != len(rows):
        report.fail("info --json", "%d records for %d files" % (len(records), len(rows)))
        return
    for row, record in zip(rows, records):
        if record.get("alpha") != row["info_alpha"]:
            report.fail(row["path"], "info --json says alpha %r, the manifest %r" % (record.get("alpha"),
                                                                                  row["info_alpha"]))
        else:
            report.checked += 1


def check_malformed(host, corpus, rows, work, report):
    for row in rows:
        name, careful = row["path"], row["careful"]
        path = os.path.join(corpus, name)
        picture = os.path.join(work, "malformed.pam")
        if os.path.exists(picture):
            os.remove(picture)
        try:
            load = host.run("load", "--json", path, timeout=TIMEOUT_SECONDS)
            convert = host.run("convert", path, picture, timeout=TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            report.fail(name, "tgahost did not finish within %d s" % TIMEOUT_SECONDS)
            continue
        if load.returncode < 0 or convert.returncode < 0:
            report.fail(name, "tgahost died of signal %d" % -min(load.returncode, convert.returncode))
            continue
        if load.returncode not in (0, 1) or convert.returncode not in (0, 1):
            report.fail(name, "exit statuses load %d, convert %d" % (load.returncode, convert.returncode))
            continue
        try:
            json.loads(load.stdout)
        except ValueError:
            report.fail(name, "tgahost load --json wrote no JSON: %r" % load.stdout[:200])
            continue
        message = convert.stderr.decode(errors="replace")
        if convert.returncode != 0:
            if os.path.exists(picture) or not message.startswith("tgahost: "):
                report.fail(name, "a failed conversion must say why and write nothing: %r" % message)
            else:
                report.checked += 1
            continue
        if careful == "reject":
            report.fail(name, "converted, though a careful decoder rejects it (%s)" % row["how_decided"][:120])
        elif careful == "decode" and row["expected_pixels"] != "-":
            ours, _ = oc.read_netpbm(picture)
            compare(report, row, ours, corpus)
        else:
            report.checked += 1


def main():
    arguments = oc.corpus_arguments()
    corpus = arguments.corpus
    rows = corpus_rules.read_manifest(corpus)
    report = oc.Report("extra corpus %s" % os.path.basename(os.path.normpath(corpus)))
    work = oc.fresh_dir(arguments.work)
    host = oc.Host(arguments.tgahost)
    well_formed = [row for row in rows if row["malformed"] == "no"]
    check_well_formed(host, corpus, well_formed, work, report)
    check_info_alpha(host, corpus, rows, report)
    check_malformed(host, corpus, [row for row in rows if row["malformed"] == "yes"], work, report)
    report.finish()


if __name__ == "__main__":
    main()
