#!/usr/bin/env bash
# Builds the benchmarks (Release, into build-bench/) and runs them: the load
# and save table against stb_image and the read, write and memcpy limits.
# Set TGAFILTER_SKIP_SETUP=1 to skip installing packages. Arguments go to
# tgafilter_bench, e.g. --sizes=1024 --repetitions=3 or
# --benchmark_filter=rgb24.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${TGAFILTER_SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh --no-windows; fi

cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DTGAFILTER_BUILD_BENCH=ON \
  -DTGAFILTER_BUILD_TESTS=OFF -DTGAFILTER_BUILD_HOST=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target tgafilter tgafilter_bench tgafilter_load_once
build-bench/bench/tgafilter_bench "$@"
