#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs clang-tidy-14 with the checks of .clang-tidy over the module (module/,
# filter/, load/, save/), the kernel (kernel/) and the host (host/): the Linux
# sources with build-tidy/compile_commands.json and, where the MinGW-w64 cross
# compiler is installed, the 32-bit Windows sources with
# build-tidy-win32/compile_commands.json, so that the _WIN32 branches and
# kernel_win32.cpp, dll_main_win32.cpp are checked too.
#
# Fails on a compile error and on any finding that scripts/tidy-baseline.txt
# does not list. The baseline counts the findings, per file and check, that
# stood when the check was brought in (each with its verdict there); it may
# only shrink: fix a finding, or suppress it where it is with the reason
# beside it (// NOLINT(check): why), and take its line out of the baseline.
#
# Both builds are only configured, not built (no generated sources are
# needed). Files run in parallel, $(nproc) at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
tidy="${CLANG_TIDY:-clang-tidy-14}"
jobs="$(nproc)"
if ! command -v "$tidy" >/dev/null 2>&1; then
  echo "check-tidy: $tidy is needed (scripts/setup.sh installs clang-tidy-14)" >&2
  exit 1
fi

folders=(kernel module filter load save hostkit host)
out=$(mktemp -d "${TMPDIR:-/tmp}/tgafilter-tidy.XXXXXX")
trap 'rm -rf "$out"' EXIT

# The sources of the folders that a build's compile_commands.json compiles.
sources_of() {
  /usr/bin/python3 - "$1/compile_commands.json" "$PWD" "${folders[@]}" <<'PY'
import json, os, sys
database, root, folders = sys.argv[1], sys.argv[2], sys.argv[3:]
seen = set()
for entry in json.load(open(database)):
    path = os.path.relpath(os.path.join(entry["directory"], entry["file"]), root)
    if path.split(os.sep)[0] in folders and path not in seen:
        seen.add(path)
        print(path)
PY
}

echo "== clang-tidy: Linux sources (build-tidy)"
cmake -S . -B build-tidy -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
  -DTGAFILTER_BUILD_TESTS=OFF >/dev/null
sources_of build-tidy >"$out/linux.files"
status=0
# clang-tidy exits non-zero only when a file does not compile (findings are
# warnings); xargs then answers 123.
xargs -P "$jobs" -n 1 "$tidy" -p build-tidy --quiet <"$out/linux.files" >"$out/linux.log" 2>"$out/linux.err" || status=1
echo "check-tidy: $(wc -l <"$out/linux.files") Linux files"

: >"$out/win32.log"
if command -v i686-w64-mingw32-g++ >/dev/null 2>&1; then
  echo "== clang-tidy: 32-bit Windows sources (build-tidy-win32)"
  cmake -S . -B build-tidy-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DTGAFILTER_BUILD_TESTS=OFF >/dev/null
  # clang parses for the MinGW target with the cross compiler's own headers;
  # GCC-only options are dropped from a copy of the database.
  cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build-tidy-win32/CMakeCache.txt)
  mkdir -p "$out/win32-db"
  sed -e 's/ -fno-keep-inline-dllexport//g' build-tidy-win32/compile_commands.json >"$out/win32-db/compile_commands.json"
  extra=(--extra-arg=--target=i686-w64-mingw32 --extra-arg=-nostdinc)
  while IFS= read -r dir; do extra+=("--extra-arg=-isystem$dir"); done < <(
    "$cxx" -xc++ -E -v /dev/null 2>&1 | sed -n '/search starts here:/,/End of search list/p' | sed -n 's/^ \(\/.*\)/\1/p')
  sources_of build-tidy-win32 >"$out/win32.files"
  xargs -P "$jobs" -n 1 "$tidy" -p "$out/win32-db" --quiet "${extra[@]}" <"$out/win32.files" \
    >"$out/win32.log" 2>"$out/win32.err" || status=1
  echo "check-tidy: $(wc -l <"$out/win32.files") Windows files"
else
  echo "check-tidy: i686-w64-mingw32-g++ not installed: SKIPPED the Windows sources"
fi

if [ "$status" != 0 ]; then
  grep -h -B2 -A2 'error' "$out/linux.log" "$out/win32.log" "$out/linux.err" "$out/win32.err" | head -n 60 >&2 || true
  echo "check-tidy: FAIL: clang-tidy could not compile a file (see the errors above)" >&2
fi

/usr/bin/python3 - "$PWD" scripts/tidy-baseline.txt "$status" "$out/linux.log" "$out/win32.log" <<'PY'
import collections, os, re, sys
root, baseline_path, status, logs = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
finding = re.compile(r"^(?P<file>[^:\s][^:]*):(?P<line>\d+):(?P<col>\d+): (?P<kind>warning|error): (?P<text>.*) \[(?P<check>[^\]]+)\]$")
found = {}
for log in logs:
    for line in open(log, errors="replace"):
        m = finding.match(line.rstrip("\n"))
        if not m:
            continue
        path = os.path.relpath(m["file"], root)
        key = (path, int(m["line"]), int(m["col"]), m["check"])
        found.setdefault(key, m["text"])
baseline = collections.Counter()
for line in open(baseline_path):
    line = line.split("#", 1)[0].strip()
    if line:
        count, check, path = line.split()
        baseline[(path, check)] += int(count)
counts = collections.Counter((path, check) for path, _, _, check in found)
failures = 0
for key in sorted(found):
    path, line, col, check = key
    allowed = baseline[(path, check)]
    new = counts[(path, check)] > allowed or check == "clang-diagnostic-error"
    mark = "NEW" if new else "baseline"
    print(f"  {mark}: {path}:{line}:{col}: {found[key]} [{check}]")
for (path, check), count in sorted(counts.items()):
    if check == "clang-diagnostic-error" or count > baseline[(path, check)]:
        failures += 1
        print(f"check-tidy: FAIL: {path}: {count} finding(s) of {check}, the baseline allows {baseline[(path, check)]}")
for (path, check), allowed in sorted(baseline.items()):
    if counts[(path, check)] < allowed:
        print(f"check-tidy: {path}: {check} is down to {counts[(path, check)]} from {allowed}: lower scripts/tidy-baseline.txt")
print(f"check-tidy: {len(found)} finding(s), {sum(baseline.values())} in the baseline")
sys.exit(1 if failures or status else 0)
PY
