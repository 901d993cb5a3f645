#!/usr/bin/env bash
# Builds the benchmarks and tgahost (Release, into build-bench/) and runs them:
# the load and save table against stb_image and the read, write and memcpy
# limits, then tgahost convert end to end against Pillow and ImageMagick
# (time and peak memory from /usr/bin/time -v; bench/convert_bench.py).
# Set TGAFILTER_SKIP_SETUP=1 to skip installing packages; TGAFILTER_BENCH=load
# or convert to run one part only; TGAHOST_BEFORE=path/to/tgahost to measure
# another tgahost build beside this one (e.g. the one before a change).
# Arguments go to tgafilter_bench, e.g. --sizes=1024 --repetitions=3 or
# --benchmark_filter=rgb24; TGAFILTER_CONVERT_ARGS to convert_bench.py, e.g.
# "--size 1024 --repetitions 1".
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${TGAFILTER_SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh --no-windows; fi
part="${TGAFILTER_BENCH:-all}"
jobs="$(nproc)"
if [ "$jobs" -gt 8 ]; then jobs=8; fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTGAFILTER_BUILD_BENCH=ON \
  -DTGAFILTER_BUILD_TESTS=OFF -DTGAFILTER_BUILD_HOST=ON >/dev/null
cmake --build build-bench -j "$jobs" --target tgafilter tgafilter_bench tgafilter_load_once tgahost
if [ "$part" != convert ]; then build-bench/bench/tgafilter_bench "$@"; fi
if [ "$part" != load ]; then
  before=()
  if [ -n "${TGAHOST_BEFORE:-}" ]; then before=(--before "$TGAHOST_BEFORE"); fi
  # shellcheck disable=SC2086  # the extra arguments are words
  /usr/bin/python3 bench/convert_bench.py --tgahost build-bench/tgahost "${before[@]}" ${TGAFILTER_CONVERT_ARGS:-}
fi
