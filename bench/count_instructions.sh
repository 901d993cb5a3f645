#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Instructions per decoded byte of one fltLoad, counted by callgrind: every
# depth, photo-like and flat, run-length and uncompressed, 1024 x 1024,
# bufferSizeHint 65536. Only the instructions inside fltLoad are counted (the
# row callback, which only touches each row, and the kernel library's calls
# included; the system calls' own work is not). The counts repeat exactly
# from run to run on one machine; the C library's memcpy, chosen for the
# processor, moves them a little between machines. Where /usr/bin/python3 has
# Pillow, the two run-length files Pillow writes of a gray and a colour-mapped
# photo (bench/pillow_peer.py, as in tgafilter_bench) follow at the same size.
#
# Usage: bench/count_instructions.sh [build folder, default build-bench] [size] [hint]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
size="${2:-1024}"
hint="${3:-65536}"
driver="$build/bench/tgafilter_load_once"
if [ ! -x "$driver" ]; then
  echo "no $driver: build with -DTGAFILTER_BUILD_BENCH=ON first (scripts/bench.sh does)" >&2
  exit 1
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
printf '%-22s %12s %14s %10s\n' "case" "decoded" "instructions" "per byte"
for encoding in rle raw; do
  for content in photo flat; do
    for format in map8 gray8 rgb16 rgb24 rgb32; do
      file="$out/callgrind.out"
      line=$(valgrind --tool=callgrind --toggle-collect=fltLoad --callgrind-out-file="$file" \
        "$driver" "$format" "$encoding" "$content" "$size" "$hint" 2>/dev/null)
      decoded=$(sed -n 's/.*decoded_bytes \([0-9]*\).*/\1/p' <<<"$line")
      total=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p; s/^totals: *\([0-9]*\).*/\1/p' "$file" | head -n 1)
      awk -v c="$encoding/$content/$format" -v d="$decoded" -v t="$total" \
        'BEGIN { printf "%-22s %12d %14d %10.3f\n", c, d, t, t / d }'
    done
  done
done
# The run-length files Pillow writes of a gray and a colour-mapped photo (the
# same as tgafilter_bench's), where /usr/bin/python3 has Pillow.
peer="$(pwd)/bench/pillow_peer.py"
if /usr/bin/python3 -c 'import PIL' 2>/dev/null; then
  for kind in gray map; do
    tga="$out/pillow-$kind.tga"
    printf 'write %s %s %s\nquit\n' "$kind" "$size" "$tga" | /usr/bin/python3 "$peer" >/dev/null
    file="$out/callgrind.out"
    line=$(valgrind --tool=callgrind --toggle-collect=fltLoad --callgrind-out-file="$file" \
      "$driver" file "$tga" "$hint" 2>/dev/null)
    decoded=$(sed -n 's/.*decoded_bytes \([0-9]*\).*/\1/p' <<<"$line")
    total=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p; s/^totals: *\([0-9]*\).*/\1/p' "$file" | head -n 1)
    format=$([ "$kind" = gray ] && echo gray8 || echo map8)
    awk -v c="rle/pillow/$format" -v d="$decoded" -v t="$total" \
      'BEGIN { printf "%-22s %12d %14d %10.3f\n", c, d, t, t / d }'
  done
fi
