# SPDX-License-Identifier: MIT
"""Shared parts of the package's tests: the corpus (testdata/tga),
tgahost (the reference host, an oracle for the package's results) and the
corpus rules of the oracle tests (tests/oracle/corpus.py), so that the
package, the plugin and tgahost are held to one table of expectations.

ctest sets TGAFILTER_MODULE, TGAFILTER_TEST_TGAHOST, TGAFILTER_TEST_BUILD_DIR,
TGAFILTER_TEST_CORPUS and TGAFILTER_TEST_WORK; run by hand, the defaults
below assume a build in build/ of the repository.
"""
import json
import os
import shutil
import subprocess
import sys

import pytest

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPOSITORY, "tests", "oracle"))

import corpus as corpus_rules  # noqa: E402
import oracle_common as oc  # noqa: E402

BUILD = os.environ.get("TGAFILTER_TEST_BUILD_DIR") or os.path.join(REPOSITORY, "build")
TGAHOST = os.environ.get("TGAFILTER_TEST_TGAHOST") or os.path.join(BUILD, "tgahost")
CORPUS = os.environ.get("TGAFILTER_TEST_CORPUS") or os.path.join(REPOSITORY, "testdata", "tga")
NO_CORPUS = "the TGA test corpus is not at %s" % CORPUS


def have_corpus():
    return os.path.isfile(os.path.join(CORPUS, "MANIFEST.tsv"))


def manifest():
    return corpus_rules.read_manifest(CORPUS) if have_corpus() else []


def corpus_cases(select):
    """pytest parameters, one per manifest row that select(row) keeps, or one
    skipped parameter naming the missing corpus."""
    rows = [row for row in manifest() if select(row)]
    if not have_corpus():
        return [pytest.param(None, marks=pytest.mark.skip(reason=NO_CORPUS), id="no-corpus")]
    return [pytest.param(row, id=row["path"]) for row in rows]


def corpus_file(name):
    """A corpus file by its path in the corpus; skips where there is none."""
    if not have_corpus():
        pytest.skip(NO_CORPUS)
    return os.path.join(CORPUS, name)


def corpus_path(row):
    return os.path.join(CORPUS, row["path"])


def well_formed(row):
    return row["malformed"] == "no"


@pytest.fixture(scope="session")
def tgahost():
    if not os.access(TGAHOST, os.X_OK):
        pytest.skip("tgahost is not built at %s" % TGAHOST)
    return oc.Host(TGAHOST)


@pytest.fixture(scope="session")
def work(tmp_path_factory):
    folder = os.environ.get("TGAFILTER_TEST_WORK")
    if folder:
        return oc.fresh_dir(folder)
    return str(tmp_path_factory.mktemp("work"))


@pytest.fixture(scope="session")
def converted(tgahost, work):
    """tgahost convert's pictures of every well-formed corpus file: a
    function of a manifest row giving the Picture (None when none was
    written). One batch run per source folder (stems are unique within one)."""
    if not have_corpus():
        pytest.skip(NO_CORPUS)
    by_folder = {}
    for row in manifest():
        if well_formed(row):
            by_folder.setdefault(os.path.dirname(row["path"]), []).append(row)
    out_dirs = {}
    for number, (folder, rows) in enumerate(sorted(by_folder.items())):
        out_dirs[folder] = os.path.join(work, "converted%d" % number)
        tgahost.convert_all([corpus_path(row) for row in rows], out_dirs[folder])

    def picture(row):
        return tgahost.converted(row["path"], out_dirs[os.path.dirname(row["path"])])[0]

    return picture


@pytest.fixture(scope="session")
def described(tgahost):
    """tgahost info --json of every corpus file, by path."""
    if not have_corpus():
        pytest.skip(NO_CORPUS)
    paths = [corpus_path(row) for row in manifest()]
    run = tgahost.run("info", "--json", *paths, timeout=120)
    lines = [json.loads(line) for line in run.stdout.decode().splitlines()]
    return {line["file"]: line for line in lines}, run.stderr.decode(errors="replace")


def expected_picture(row):
    """The corpus's expected pixels under the oracle tests' alpha rules."""
    return corpus_rules.expected_picture(CORPUS, row, None)


def five_bit_other_rule(row):
    return corpus_rules.five_bit(row) and row["path"].startswith(corpus_rules.FIVE_BIT_OTHER_RULE)


def rgba_of(mode, pixels, palette=None, palette_alpha=None):
    """R, G, B, A bytes of pixels in one of the package's modes."""
    if mode == "P":
        out = bytearray(len(pixels) * 4)
        for channel in range(3):
            table = bytes(palette[channel::3]).ljust(256, b"\0")
            out[channel::4] = bytes(pixels).translate(table)
        # Indices past the palette are opaque black, as the kit converts them.
        alpha = bytes(palette_alpha) if palette_alpha is not None else b""
        out[3::4] = bytes(pixels).translate(alpha.ljust(256, b"\xff"))
        return out
    return oc.expand_to_rgba(pixels, {"L": 1, "LA": 2, "RGB": 3, "RGBA": 4}[mode])


def picture_of(image):
    """An Image of the package as an oracle Picture."""
    return oc.Picture(image.width, image.height, rgba_of(image.mode, image.pixels, image.palette,
                                                         image.palette_alpha))


def pillow_picture(image):
    rgba = image.convert("RGBA")
    return oc.Picture(rgba.width, rgba.height, rgba.tobytes())


def assert_same_picture(ours, expected, what):
    assert ours is not None, "no picture"
    assert ours == expected, "%s: %s" % (what, oc.describe_difference(ours, expected))


def have_compiler():
    return shutil.which("cc") is not None


def run_python(code, env, cwd=None):
    """code run by this interpreter in a fresh process with env."""
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True, text=True,
                          timeout=60)
