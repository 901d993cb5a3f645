#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks and tgahost (Release, into build-bench/) and runs them:
# the load and save table against stb_image, Pillow (through /usr/bin/python3,
# on the run-length files Pillow writes of a gray and a colour-mapped photo)
# and the read, write and memcpy limits, then tgahost convert end to end
# against Pillow and ImageMagick (time and peak memory from /usr/bin/time -v;
# bench/convert_bench.py), then PNG size and time at every --png-level on one
# core and on all (bench/png_bench.py).
# Set TGAFILTER_SKIP_SETUP=1 to skip installing packages; TGAFILTER_BENCH=load,
# convert (with the PNG part), png or python (bench/python_bench.py: the
# Python package and its Pillow plugin beside Pillow's own TGA reader and
# writer; TGAFILTER_PYTHON_ARGS for its arguments, TGAFILTER_BENCH_CORE=14 pins
# it to core 14) to run one part only.
# Set TGAFILTER_BASELINE=<commit> to build that commit's libtgafilter.so in a
# scratch folder outside the repository and measure it beside this build
# (columns base64K and 64K/base), e.g. TGAFILTER_BASELINE=08aa2bf.
# Set TGAHOST_BEFORE=path/to/tgahost to measure another tgahost build beside
# this one in the convert part (e.g. the one before a change).
# Arguments go to tgafilter_bench, e.g. --sizes=1024 --repetitions=3,
# --benchmark_filter=rgb24 or --pillow=none; TGAFILTER_CONVERT_ARGS to
# convert_bench.py, e.g. "--size 1024 --repetitions 1"; TGAFILTER_PNG_ARGS to
# png_bench.py, e.g. "--levels 1,3 --repetitions 3".
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${TGAFILTER_SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh --no-windows; fi
part="${TGAFILTER_BENCH:-all}"
jobs="$(nproc)"
if [ "$jobs" -gt 8 ]; then jobs=8; fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTGAFILTER_BUILD_BENCH=ON \
  -DTGAFILTER_BUILD_TESTS=OFF -DTGAFILTER_BUILD_HOST=ON >/dev/null
cmake --build build-bench -j "$jobs" --target tgafilter tgafilter_bench tgafilter_load_once tgahost

if [ "$part" = all ] || [ "$part" = load ]; then
  extra=()
  if [ -n "${TGAFILTER_BASELINE:-}" ]; then
    scratch="$(mktemp -d "${TMPDIR:-/tmp}/tgafilter-baseline-XXXXXX")"
    trap 'rm -rf "$scratch"' EXIT
    git archive "$TGAFILTER_BASELINE" | tar -x -C "$scratch"
    cmake -S "$scratch" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release -DTGAFILTER_BUILD_TESTS=OFF \
      -DTGAFILTER_BUILD_HOST=OFF >/dev/null
    cmake --build "$scratch/build" -j "$jobs" --target tgafilter >/dev/null
    extra+=("--baseline=$scratch/build/libtgafilter.so")
  fi
  build-bench/bench/tgafilter_bench --pillow=/usr/bin/python3 "${extra[@]}" "$@"
fi
if [ "$part" = all ] || [ "$part" = convert ]; then
  before=()
  if [ -n "${TGAHOST_BEFORE:-}" ]; then before=(--before "$TGAHOST_BEFORE"); fi
  # shellcheck disable=SC2086  # the extra arguments are words
  /usr/bin/python3 bench/convert_bench.py --tgahost build-bench/tgahost "${before[@]}" ${TGAFILTER_CONVERT_ARGS:-}
fi
if [ "$part" = all ] || [ "$part" = convert ] || [ "$part" = png ]; then
  # shellcheck disable=SC2086  # the extra arguments are words
  /usr/bin/python3 bench/png_bench.py --tgahost build-bench/tgahost ${TGAFILTER_PNG_ARGS:-}
fi
if [ "$part" = all ] || [ "$part" = python ]; then
  # The Python package and its plugin beside Pillow's own TGA reader and
  # writer, on one core when TGAFILTER_BENCH_CORE names one.
  pin=()
  if [ -n "${TGAFILTER_BENCH_CORE:-}" ]; then pin=(taskset -c "$TGAFILTER_BENCH_CORE"); fi
  # shellcheck disable=SC2086  # the extra arguments are words
  "${pin[@]}" /usr/bin/python3 bench/python_bench.py --build build-bench ${TGAFILTER_PYTHON_ARGS:-}
fi
