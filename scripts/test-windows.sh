#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Cross-builds tgafilter for 32-bit Windows into build-win32/ and tests it:
# ctest there (the export table and imports of the DLLs, the Windows tests and
# the lifetime programs, each under Wine through the toolchain's emulator),
# then what ctest cannot do: tgahost.exe on a sample (info, and convert to
# PAM), on names outside the ANSI code page, Windows device names as outputs,
# folders walked with -r, sizes that wrap 32 bits, an empty --out-dir, and on the
# real-world TGA corpus of testdata/tga (info and load, compared with the
# Linux tgahost where one is built).
# Skips when the cross compiler or Wine is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

missing=()
command -v i686-w64-mingw32-g++ >/dev/null || missing+=(i686-w64-mingw32-g++)
command -v wine >/dev/null || missing+=(wine)
if [ "${#missing[@]}" -gt 0 ]; then
  echo "test-windows: SKIPPED: ${missing[*]} not installed (scripts/setup.sh installs g++-mingw-w64-i686 wine wine32)"
  exit 0
fi

dir=build-win32
cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)"

failures=0
fail() {
  echo "test-windows: FAIL: $*"
  failures=$((failures + 1))
}

# The DLLs' version resource (cmake/version.rc.in) states project(VERSION).
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
for binary in tgafilter.dll tgakernel.dll tgahostkit.dll; do
  for field in FileVersion ProductVersion; do
    found=$(strings -el "$dir/$binary" | grep -A1 -x "$field" | sed -n 2p || true)
    [ -n "$version" ] && [ "$found" = "$version" ] || fail "$binary states $field '$found', project(VERSION) is '$version'"
  done
done
echo "test-windows: version resource of tgafilter.dll, tgakernel.dll and tgahostkit.dll: $version"

# A fresh Wine prefix, gone afterwards; no Mono or Gecko installation.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tgafilter-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
scratch=$(mktemp -d "${TMPDIR:-/tmp}/tgafilter-win32-samples.XXXXXX")
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX" "$scratch"
}
trap cleanup EXIT
# One server for every Wine start: one that exits between two of the many
# starts below can drop the next start's connection.
wineserver -p

# The prefix and Wine's services start first, their output away from ctest's:
# a service that held ctest's pipe open would keep ctest waiting for good.
echo "test-windows: starting Wine (the first start sets up the prefix)"
timeout 240 wine wineboot >/dev/null 2>&1 || fail "wineboot in a fresh Wine prefix"
# ctest: the export and import tables (objdump), the Windows tests and the
# lifetime programs (FreeLibrary while threads end, ExitProcess while threads
# load), each run under Wine through the toolchain's CMAKE_CROSSCOMPILING_EMULATOR.
echo "test-windows: ctest in $dir"
(cd "$dir" && timeout 600 ctest --output-on-failure) || fail "ctest in $dir"

# tgahost.exe info on a sample of known header: a 3 x 2 run-length 24-bit
# file, top-down (descriptor 0x20).
printf '\x00\x00\x0a\x00\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00\x02\x00\x18\x20\x85\x01\x02\x03' >"$scratch/sample.tga"
sample_out=$(cd "$dir" && timeout 60 wine tgahost.exe info "$scratch/sample.tga" | tr -d '\r') || fail "tgahost.exe info sample.tga"
expected_sample="$scratch/sample.tga: 3 x 2, true colour, 24 bits per pixel, run-length encoded, origin top left
  module: accepted, compression \"Run Length\", image size 24 bytes, format 4, top-down, stored colours
  alpha none"
if [ "$sample_out" = "$expected_sample" ]; then
  echo "test-windows: tgahost.exe info: ${sample_out//$'\n'/ }"
else
  fail "tgahost.exe info printed '$sample_out', expected '$expected_sample'"
fi

# Standard input and output: the sample piped in, and a TGA built in a memory
# file (a temporary file on Windows) piped out; then converted in place, with
# no temporary left beside it.
piped_out=$(cd "$dir" && timeout 60 wine tgahost.exe info - <"$scratch/sample.tga" | tr -d '\r') || fail "tgahost.exe info -"
[ "$piped_out" = "${expected_sample/"$scratch/sample.tga"/-}" ] || fail "tgahost.exe info - printed '$piped_out'"
(cd "$dir" && timeout 60 wine tgahost.exe convert --no-extension - - --to tga <"$scratch/sample.tga" >"$scratch/piped.tga") ||
  fail "tgahost.exe convert - - --to tga"
[ "$(wc -c <"$scratch/piped.tga")" -eq $((18 + 6 * 3)) ] || fail "tgahost.exe convert - - --to tga wrote $(wc -c <"$scratch/piped.tga") bytes"
cp "$scratch/sample.tga" "$scratch/inplace.tga"
(cd "$dir" && timeout 60 wine tgahost.exe convert "$scratch/inplace.tga" "$scratch/inplace.tga" >/dev/null) ||
  fail "tgahost.exe convert inplace.tga inplace.tga"
[ "$(wc -c <"$scratch/inplace.tga")" -eq $((18 + 6 * 3 + 495 + 26)) ] || fail "tgahost.exe in-place conversion wrote $(wc -c <"$scratch/inplace.tga") bytes"
ls -a "$scratch" | grep -q '\.tmp$' && fail "tgahost.exe left a temporary file"
echo "test-windows: tgahost.exe: standard input and output, in-place conversion"

# tgahost.exe convert to PAM: the same bytes as the Linux tgahost's, for the
# sample and for tgasamples' files of every type the module accepts. The Linux
# build is the suite's (scripts/test.sh makes build/ first), or the folder
# TGAFILTER_LINUX_BUILD names.
linux_build="${TGAFILTER_LINUX_BUILD:-build}"
if [ -x "$linux_build/tgahost" ]; then
  linux_host="$(cd "$linux_build" && pwd)/tgahost"
  mkdir -p "$scratch/samples" "$scratch/pam-win32" "$scratch/pam-linux"
  cp "$scratch/sample.tga" "$scratch/samples/"
  [ -x "$linux_build/tgasamples" ] && "$linux_build/tgasamples" "$scratch/samples" >/dev/null
  (cd "$dir" && timeout 60 wine tgahost.exe convert "$scratch/sample.tga" "$scratch/sample-win32.pam" >/dev/null) ||
    fail "tgahost.exe convert sample.tga sample.pam"
  "$linux_host" convert "$scratch/sample.tga" "$scratch/sample-linux.pam" >/dev/null || fail "the Linux tgahost's convert of sample.tga"
  cmp -s "$scratch/sample-win32.pam" "$scratch/sample-linux.pam" ||
    fail "tgahost.exe convert sample.tga to .pam differs from the Linux tgahost's"
  (cd "$dir" && timeout 120 wine tgahost.exe convert --out-dir "$scratch/pam-win32" --to pam "$scratch"/samples/*.tga >/dev/null 2>&1) ||
    fail "tgahost.exe convert --to pam of the samples"
  "$linux_host" convert --out-dir "$scratch/pam-linux" --to pam "$scratch"/samples/*.tga >/dev/null ||
    fail "the Linux tgahost's convert --to pam of the samples"
  if diff -r "$scratch/pam-linux" "$scratch/pam-win32" >"$scratch/pam.diff" 2>&1; then
    echo "test-windows: tgahost.exe convert to .pam: $(ls "$scratch/pam-linux" | wc -l) samples as the Linux tgahost converts them"
  else
    cat "$scratch/pam.diff"
    fail "tgahost.exe convert to .pam differs from the Linux tgahost's"
  fi
  # A budget of 1 KiB sends a bottom-up run-length file's stored rows into the
  # Windows temporary (deleted on close): the same bytes, and no file left in
  # the temporary folder.
  kit_temporaries() { find "$WINEPREFIX/drive_c" "${TMPDIR:-/tmp}" -maxdepth 6 -name "tgakit-*.tmp" 2>/dev/null | wc -l; }
  temp_before=$(kit_temporaries)
  for name in rle_truecolor_24_bottomup rle_mapped_cmap24_bottomup rle_gray_8_bottomup; do
    (cd "$dir" && timeout 60 wine tgahost.exe convert --memory 1K "$scratch/samples/$name.tga" "$scratch/$name-spilled.pam" >/dev/null) ||
      fail "tgahost.exe convert --memory 1K $name.tga"
    cmp -s "$scratch/$name-spilled.pam" "$scratch/pam-linux/$name.pam" ||
      fail "tgahost.exe convert --memory 1K of $name.tga differs from the Linux tgahost's"
  done
  [ "$(kit_temporaries)" -eq "$temp_before" ] ||
    fail "tgahost.exe convert --memory 1K left a file in the temporary folder"
  echo "test-windows: tgahost.exe convert --memory 1K: stored rows through the temporary file, the same bytes"
  # 8 bits: a picture of few colours saves with its exact colours, the same
  # file as on Linux; one of more than 256 is refused (no quantizer is built
  # in) and leaves no file. Without the extension area, whose time of saving
  # differs between the two runs.
  (cd "$dir" && timeout 60 wine tgahost.exe convert --no-extension --bpp 8 "$scratch/sample.tga" "$scratch/sample8-win32.tga" >/dev/null) ||
    fail "tgahost.exe convert --bpp 8 sample.tga"
  "$linux_host" convert --no-extension --bpp 8 "$scratch/sample.tga" "$scratch/sample8-linux.tga" >/dev/null || fail "the Linux tgahost's convert --bpp 8 of sample.tga"
  cmp -s "$scratch/sample8-win32.tga" "$scratch/sample8-linux.tga" ||
    fail "tgahost.exe convert --bpp 8 of sample.tga differs from the Linux tgahost's"
  if [ -f "$scratch/samples/truecolor_24_topdown.tga" ]; then
    refusal=$(cd "$dir" && timeout 60 wine tgahost.exe convert --bpp 8 "$scratch/samples/truecolor_24_topdown.tga" "$scratch/many8.tga" 2>&1 >/dev/null | tr -d '\r') &&
      fail "tgahost.exe convert --bpp 8 of a picture of more than 256 colours succeeded"
    [[ "$refusal" == *"more than 256 colours"* ]] || fail "tgahost.exe convert --bpp 8 refused with '$refusal'"
    [ ! -e "$scratch/many8.tga" ] || fail "tgahost.exe convert --bpp 8 left a refused file"
  fi
else
  echo "test-windows: no Linux tgahost in $linux_build: SKIPPED the convert comparison"
fi

# PNG is not built into tgahost.exe: asking for it fails and says so.
png_refusal=$(cd "$dir" && timeout 60 wine tgahost.exe convert "$scratch/sample.tga" "$scratch/sample.png" 2>&1 >/dev/null | tr -d '\r') &&
  fail "tgahost.exe convert to .png succeeded without PNG support"
if [[ "$png_refusal" == *"PNG support is not built into this tgahost; use .pam or .ppm"* ]] && [ ! -e "$scratch/sample.png" ]; then
  echo "test-windows: tgahost.exe convert to .png: $png_refusal"
else
  fail "tgahost.exe convert to .png: '$png_refusal'"
fi

# Names outside the ANSI code page: tgahost.exe takes its command line as
# UTF-16 and runs with the UTF-8 code page of its manifest, so that the
# kernel's narrow file calls open them and batch outputs keep their names.
mkdir -p "$scratch/names/out"
cp "$scratch/sample.tga" "$scratch/names/αβγ.tga"
cp "$scratch/sample.tga" "$scratch/names/a b ü.tga"
greek_out=$(cd "$scratch/names" && timeout 60 wine "$root/$dir/tgahost.exe" info 'αβγ.tga' 2>&1 | tr -d '\r') ||
  fail "tgahost.exe info αβγ.tga: $greek_out"
[[ "$greek_out" == "αβγ.tga: 3 x 2, true colour, 24 bits per pixel"* ]] || fail "tgahost.exe info αβγ.tga printed '$greek_out'"
(cd "$scratch/names" && timeout 60 wine "$root/$dir/tgahost.exe" convert --out-dir out --to pam 'αβγ.tga' 'a b ü.tga' >/dev/null 2>&1) ||
  fail "tgahost.exe convert --out-dir of αβγ.tga and 'a b ü.tga'"
if [ -f "$scratch/names/out/αβγ.pam" ] && [ -f "$scratch/names/out/a b ü.pam" ] && [ "$(ls "$scratch/names/out" | wc -l)" = 2 ]; then
  echo "test-windows: tgahost.exe opens and writes names outside the ANSI code page: $(ls "$scratch/names/out" | tr '\n' ' ')"
else
  fail "tgahost.exe batch outputs of αβγ.tga and 'a b ü.tga' are named: $(ls "$scratch/names/out" | tr '\n' '|')"
fi
# Names that differ in case alone are one file on Windows: the later input
# of a batch is reported, not converted over the first one's output.
mkdir -p "$scratch/names/upper" "$scratch/names/lower"
cp "$scratch/sample.tga" "$scratch/names/upper/X.tga"
cp "$scratch/sample.tga" "$scratch/names/lower/x.tga"
clash_status=0
clash_err=$(cd "$scratch/names" && timeout 60 wine "$root/$dir/tgahost.exe" convert --out-dir case --to pam upper/X.tga lower/x.tga 2>&1 >/dev/null | tr -d '\r') || clash_status=$?
if [ "$clash_status" = 1 ] && [ "$(ls "$scratch/names/case" | wc -l)" = 1 ] && [[ "$clash_err" == *"is that of upper/X.tga too"* ]]; then
  echo "test-windows: tgahost.exe batch: X.tga and x.tga clash, the later one reported"
else
  fail "tgahost.exe batch of X.tga and x.tga: exit $clash_status, outputs $(ls "$scratch/names/case" 2>/dev/null | tr '\n' '|'), '$clash_err'"
fi
# Windows device names as outputs write nothing anywhere: refused with a
# message, in any case, with any extension and trailing dots or spaces, also
# as a batch's output (its input is never opened).
cp "$scratch/sample.tga" "$scratch/names/b.tga"
for device in NUL.png lpt1.pam 'con .pam' 'Aux..tga' 'sub/COM9.x.pam'; do
  status=0
  device_err=$(cd "$scratch/names" && timeout 60 wine "$root/$dir/tgahost.exe" convert b.tga "$device" 2>&1 >/dev/null | tr -d '\r') || status=$?
  if [ "$status" = 1 ] && [[ "$device_err" == *"a Windows device name"* ]]; then
    echo "test-windows: tgahost.exe convert b.tga '$device': $device_err"
  else
    fail "tgahost.exe convert b.tga '$device': exit $status, '$device_err'"
  fi
done
status=0
device_err=$(cd "$scratch/names" && timeout 60 wine "$root/$dir/tgahost.exe" convert --out-dir devices --to pam nul.tga b.tga 2>&1 >/dev/null | tr -d '\r') || status=$?
if [ "$status" = 1 ] && [[ "$device_err" == *'nul.tga: not converted: its output devices/nul.pam holds "nul.pam", a Windows device name'* ]] && [ "$(ls "$scratch/names/devices")" = b.pam ]; then
  echo "test-windows: tgahost.exe batch: nul.tga refused, b.tga converted"
else
  fail "tgahost.exe batch of nul.tga and b.tga: exit $status, outputs $(ls "$scratch/names/devices" 2>/dev/null | tr '\n' '|'), '$device_err'"
fi
# -r: a tree's outputs mirror it, upper-case extensions taken; the same
# path in two folders given differing in case alone clashes.
mkdir -p "$scratch/names/tree1/a/b" "$scratch/names/tree2/A"
cp "$scratch/sample.tga" "$scratch/names/tree1/a/b/s.TGA"
cp "$scratch/sample.tga" "$scratch/names/tree1/a/t.vda"
cp "$scratch/sample.tga" "$scratch/names/tree2/A/T.tga"
status=0
tree_err=$(cd "$scratch/names" && timeout 60 wine "$root/$dir/tgahost.exe" convert -r --out-dir mirror --to pam tree1 tree2 2>&1 >/dev/null | tr -d '\r') || status=$?
if [ "$status" = 1 ] && [ -f "$scratch/names/mirror/a/b/s.pam" ] && [ -f "$scratch/names/mirror/a/t.pam" ] &&
  [ "$(find "$scratch/names/mirror" -type f | wc -l)" = 2 ] && [[ "$tree_err" == *"is that of tree1/a/t.vda too"* ]]; then
  echo "test-windows: tgahost.exe convert -r: the tree mirrored, A/T.tga and a/t.vda clash"
else
  fail "tgahost.exe convert -r of two trees: exit $status, outputs $(cd "$scratch/names/mirror" 2>/dev/null && find . -type f | tr '\n' '|'), '$tree_err'"
fi
(cd "$scratch/names" && timeout 60 wine "$root/$dir/tgahost.exe" convert 'a b ü.tga' 'ü back.pam' >/dev/null 2>&1) &&
  [ -f "$scratch/names/ü back.pam" ] || fail "tgahost.exe convert 'a b ü.tga' 'ü back.pam'"

# Claimed sizes whose sample counts wrap a 32-bit size_t: truncated files,
# not crashes, and no partial output. Each holds as many sample bytes as the
# wrapped count (23 and 131072), which a reader counting in 32 bits accepts.
{ printf 'P6\n34179 41887\n255\n'; head -c 64 /dev/zero; } >"$scratch/names/wrap.ppm"
{ printf 'P7\nWIDTH 32768\nHEIGHT 32769\nDEPTH 4\nMAXVAL 255\nENDHDR\n'; head -c 131072 /dev/zero; } >"$scratch/names/wrap.pam"
for huge in wrap.ppm wrap.pam; do
  status=0
  # pipefail: the status is tgahost.exe's (a crash is not 1).
  huge_out=$(cd "$scratch/names" && timeout 60 wine "$root/$dir/tgahost.exe" convert "$huge" "$huge.tga" 2>&1 | tr -d '\r') || status=$?
  if [ "$status" = 1 ] && [[ "$huge_out" == *"$huge: the file is truncated"* ]] && [ ! -e "$scratch/names/$huge.tga" ]; then
    echo "test-windows: tgahost.exe convert $huge: $huge_out"
  else
    fail "tgahost.exe convert $huge: exit $status, '$huge_out'"
  fi
done

# An empty --out-dir is a usage error: "a.tga b.tga" must not become a
# conversion of one into the other.
cp "$scratch/sample.tga" "$scratch/names/b.tga"
status=0
(cd "$scratch/names" && timeout 60 wine "$root/$dir/tgahost.exe" convert --out-dir '' 'αβγ.tga' b.tga >/dev/null 2>&1) || status=$?
if [ "$status" = 2 ] && cmp -s "$scratch/sample.tga" "$scratch/names/b.tga"; then
  echo "test-windows: tgahost.exe convert --out-dir '': refused, exit 2"
else
  fail "tgahost.exe convert --out-dir '': exit $status"
fi

# The real-world TGA corpus (testdata/tga): the header facts of the manifest,
# and the same info lines, load lines and delivered row bytes as the Linux
# tgahost's.
testdata="$root/testdata/tga"
if [ -f "$testdata/MANIFEST.tsv" ]; then
  mapfile -t files < <(cd "$testdata" && find . -iname '*.tga' -type f | sed 's|^\./||' | sort)
  (cd "$testdata" && timeout 120 wine "$root/$dir/tgahost.exe" info --json "${files[@]}" 2>/dev/null) | tr -d '\r' >"$scratch/info-win32.jsonl" || true
  linux_host=""
  [ -x "$linux_build/tgahost" ] && linux_host="$(cd "$linux_build" && pwd)/tgahost"
  if [ -n "$linux_host" ]; then
    (cd "$testdata" && "$linux_host" info --json "${files[@]}" 2>/dev/null) >"$scratch/info-linux.jsonl" || true
    # Loads: the same JSON line and the same delivered bytes for every file.
    mkdir -p "$scratch/raw-win32" "$scratch/raw-linux"
    : >"$scratch/load-win32.jsonl"
    : >"$scratch/load-linux.jsonl"
    for i in "${!files[@]}"; do
      (cd "$testdata" && timeout 60 wine "$root/$dir/tgahost.exe" load --json --raw "$scratch/raw-win32/$i.raw" "${files[$i]}" 2>/dev/null) |
        tr -d '\r' >>"$scratch/load-win32.jsonl" || true
      (cd "$testdata" && "$linux_host" load --json --raw "$scratch/raw-linux/$i.raw" "${files[$i]}" 2>/dev/null) >>"$scratch/load-linux.jsonl" || true
    done
  fi
  /usr/bin/python3 - "$testdata/MANIFEST.tsv" "$scratch/info-win32.jsonl" "$scratch/info-linux.jsonl" <<'EOF' || fail "tgahost.exe info on the TGA corpus"
import csv, json, os, sys
manifest, win32_path, linux_path = sys.argv[1:4]
win32 = {}
for line in open(win32_path):
    record = json.loads(line)
    win32[record["file"]] = record
failures = 0
checked = 0
with open(manifest) as table:
    for row in csv.DictReader(table, delimiter="\t"):
        if row["malformed"] != "no" or row["image_type"] not in ("1", "2", "3", "9", "10", "11"):
            continue
        if row["pixel_depth"] not in ("8", "16", "24", "32"):
            continue
        got = win32.get(row["path"])
        want = (1, int(row["width"]), int(row["height"]), int(row["pixel_depth"]))
        have = None if got is None else (got["result"], got.get("width"), got.get("height"), got.get("bitsPerPixel"))
        checked += 1
        if have != want:
            failures += 1
            print(f"  {row['path']}: {have}, manifest says {want}")
compared = "not compared with a Linux tgahost (none built)"
if os.path.getsize(linux_path) if os.path.exists(linux_path) else 0:
    linux = [json.loads(line) for line in open(linux_path)]
    differ = [r["file"] for r in linux if win32.get(r["file"]) != r]
    if len(linux) != len(win32):
        differ.append(f"{len(win32)} records on Windows, {len(linux)} on Linux")
    for name in differ:
        print(f"  differs from the Linux tgahost: {name}")
    failures += len(differ)
    compared = f"{len(linux)} files compared with the Linux tgahost"
    scratch = os.path.dirname(linux_path)
    loads_linux = [json.loads(line) for line in open(os.path.join(scratch, "load-linux.jsonl"))]
    loads_win32 = [json.loads(line) for line in open(os.path.join(scratch, "load-win32.jsonl"))]
    if len(loads_linux) != len(loads_win32):
        print(f"  {len(loads_win32)} loads on Windows, {len(loads_linux)} on Linux")
        failures += 1
    for index, (linux_load, win32_load) in enumerate(zip(loads_linux, loads_win32)):
        raw = [os.path.join(scratch, folder, f"{index}.raw") for folder in ("raw-linux", "raw-win32")]
        same_rows = all(os.path.exists(path) for path in raw) and open(raw[0], "rb").read() == open(raw[1], "rb").read()
        if linux_load != win32_load or not same_rows:
            failures += 1
            print(f"  load differs from the Linux tgahost: {linux_load['file']}" + ("" if same_rows else " (row bytes)"))
    compared += f", {len(loads_linux)} loads compared"
print(f"test-windows: tgahost.exe info: {checked} files checked against the manifest, {compared}")
sys.exit(1 if failures else 0)
EOF
else
  echo "test-windows: the TGA corpus is not at testdata/tga: SKIPPED its info check"
fi

if [ "$failures" -gt 0 ]; then
  echo "test-windows: $failures failure(s)"
  exit 1
fi
echo "test-windows: passed"
