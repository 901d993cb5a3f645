#!/usr/bin/env bash
# The main job on a fresh machine: installs what is needed (unless
# TGAFILTER_SKIP_SETUP=1), builds, writes sample TGA files of every type the
# module accepts, describes them with `tgahost info` and converts them all to
# PNG through the module.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${TGAFILTER_SKIP_SETUP:-0}" != 1 ]; then bash scripts/setup.sh --no-windows; fi
bash scripts/build.sh build

samples=build/samples
rm -rf "$samples"
build/tgasamples "$samples"
echo "== tgahost info $samples/*.tga"
# fltInfo describes 8, 16, 24 and 32 bits per pixel only: the 15-bit samples
# are refused there (and said so on standard error), yet they load and convert.
build/tgahost info "$samples"/*.tga ||
  echo "(tgahost info refused the files named above; the conversion below loads them all)"
echo "== tgahost convert --out-dir $samples/png $samples/*.tga"
build/tgahost convert --out-dir "$samples/png" "$samples"/*.tga
echo
echo "Sample TGA files: $PWD/$samples"
echo "Their PNG conversions: $PWD/$samples/png"
