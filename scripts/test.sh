#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds and runs every test: the suite, then each further stage
# that has a script here: the format check (clang-format-14), the static
# checks (clang-tidy-14), sanitizers, fuzzing, the Windows build.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${TGAFILTER_SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh; fi

bash scripts/build.sh build
(cd build && ctest --output-on-failure -j "$(nproc)")

for stage in scripts/check-format.sh scripts/check-tidy.sh scripts/test-sanitizers.sh scripts/test-fuzz.sh scripts/test-windows.sh; do
  if [ -f "$stage" ]; then
    echo "== $stage"
    bash "$stage"
  fi
done
