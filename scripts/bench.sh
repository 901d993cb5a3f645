#!/usr/bin/env bash
# Builds the benchmarks (Release, into build-bench/) and runs them: the load
# and save table against stb_image, Pillow (through /usr/bin/python3, on the
# run-length files Pillow writes of a gray and a colour-mapped photo) and the
# read, write and memcpy limits.
# Set TGAFILTER_SKIP_SETUP=1 to skip installing packages.
# Set TGAFILTER_BASELINE=<commit> to build that commit's libtgafilter.so in a
# scratch folder outside the repository and measure it beside this build
# (columns base64K and 64K/base), e.g. TGAFILTER_BASELINE=08aa2bf.
# Arguments go to tgafilter_bench, e.g. --sizes=1024 --repetitions=3,
# --benchmark_filter=rgb24 or --pillow=none.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${TGAFILTER_SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh --no-windows; fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTGAFILTER_BUILD_BENCH=ON \
  -DTGAFILTER_BUILD_TESTS=OFF -DTGAFILTER_BUILD_HOST=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target tgafilter tgafilter_bench tgafilter_load_once

extra=()
if [ -n "${TGAFILTER_BASELINE:-}" ]; then
  scratch="$(mktemp -d "${TMPDIR:-/tmp}/tgafilter-baseline-XXXXXX")"
  trap 'rm -rf "$scratch"' EXIT
  git archive "$TGAFILTER_BASELINE" | tar -x -C "$scratch"
  cmake -S "$scratch" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release -DTGAFILTER_BUILD_TESTS=OFF \
    -DTGAFILTER_BUILD_HOST=OFF >/dev/null
  cmake --build "$scratch/build" -j "$(nproc)" --target tgafilter >/dev/null
  extra+=("--baseline=$scratch/build/libtgafilter.so")
fi
build-bench/bench/tgafilter_bench --pillow=/usr/bin/python3 "${extra[@]}" "$@"
