#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The main job on a fresh machine: installs what is needed (unless
# TGAFILTER_SKIP_SETUP=1), builds quietly, writes sample TGA files of every
# type the module accepts, describes them with `tgahost info`, converts them
# all to PNG through the module, and ends with what to try next.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${TGAFILTER_SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh --no-windows; fi
mkdir -p build
log=build/demo-build.log
echo "== Building into build/ (the compiler's output goes to $log)"
if ! bash scripts/build.sh build >"$log" 2>&1; then
  tail -n 40 "$log"
  echo "The build failed; the whole log is $PWD/$log"
  exit 1
fi

samples=build/samples
rm -rf "$samples"
build/tgasamples "$samples" >/dev/null
echo
echo "== tgahost info: each sample described (kind, depth, coding, origin, alpha) with the module's own answer"
build/tgahost info "$samples"/*.tga
echo
echo "== tgahost convert --out-dir $samples/png $samples/*.tga"
build/tgahost convert --out-dir "$samples/png" "$samples"/*.tga
echo
echo "Sample TGA files: $PWD/$samples"
echo "Their PNG conversions: $PWD/$samples/png"
echo
echo "What to try next:"
echo "  build/tgahost help                      # the commands; build/tgahost help convert for one of them"
echo "  build/tgahost info --json $samples/truecolor_32_alpha_topdown.tga"
echo "  build/tgahost load $samples/truecolor_24_bottomup.tga --first 0 --count 2"
echo "                                          # a band of two rows, as the row callback receives them"
echo "  build/tgahost convert your.png your.tga  # PNG, PAM, PBM/PGM/PPM to TGA (--bpp 8, 16, 24 or 32)"
echo "  build/tgahost convert --out-dir out --to pam $samples/*.tga"
echo "  bash scripts/test.sh                    # every test: unit, host, oracle, sanitizers, fuzzing, Windows"
