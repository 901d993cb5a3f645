# SPDX-License-Identifier: MIT
"""The host kit against the corpus: every well-formed file converted by the
kit (whole, and in bands of 7 rows) to RGBA has the pixels of tgahost convert
and of the corpus's expected pixels, under the same alpha and 5-bit rules as
the corpus test."""
import os
import subprocess

import corpus as corpus_test
import oracle_common as oc


def main():
    arguments = oc.corpus_arguments("--kit-tool")
    corpus = arguments.corpus
    rows = [row for row in corpus_test.read_manifest(corpus) if row["malformed"] == "no"]
    report = oc.Report("host kit over %d well-formed corpus files" % len(rows))
    work = oc.fresh_dir(arguments.work)
    host = oc.Host(arguments.tgahost)

    for band in (0, 7):
        command = [arguments.kit_tool, str(band)]
        for number, row in enumerate(rows):
            command += [os.path.join(corpus, row["path"]), os.path.join(work, "kit%d_%d.pam" % (band, number))]
        run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        if run.returncode != 0:
            print(run.stderr.decode(errors="replace"))
    for number, row in enumerate(rows):
        name = row["path"]
        hosts = os.path.join(work, "host_%d.pam" % number)
        convert = host.run("convert", os.path.join(corpus, name), hosts, timeout=corpus_test.TIMEOUT_SECONDS)
        if convert.returncode != 0:
            report.fail(name, "tgahost convert failed: " + convert.stderr.decode(errors="replace"))
            continue
        theirs = oc.read_netpbm(hosts)[0]
        expected = corpus_test.expected_picture(corpus, row, report)
        for band in (0, 7):
            path = os.path.join(work, "kit%d_%d.pam" % (band, number))
            ours = oc.read_netpbm(path)[0] if os.path.exists(path) else None
            report.check("%s (kit, band %d)" % (name, band), ours, theirs, "tgahost convert")
            reference = expected
            if ours is not None and corpus_test.five_bit(row) and name.startswith(corpus_test.FIVE_BIT_OTHER_RULE):
                ours, reference = ours.top_five_bits(), expected.top_five_bits()
            report.check("%s (kit, band %d)" % (name, band), ours, reference, row["expected_pixels"])
    report.finish()


if __name__ == "__main__":
    main()
