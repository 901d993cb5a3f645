#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build-fuzz and runs each one for a bounded
# time, starting from the generated seed corpus, the real-world corpus of
# testdata/tga and the regression inputs of tests/regressions. Any crash, sanitizer report, leak, timeout or broken
# check fails the script; the input that did it is left in
# build-fuzz/fuzz-runs/<target>/.
#
# TGAFILTER_FUZZ_SECONDS: seconds per target (default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${TGAFILTER_FUZZ_SECONDS:-60}"
dir=build-fuzz

if ! command -v clang++ >/dev/null 2>&1; then
  echo "test-fuzz: clang++ is needed (scripts/setup.sh installs it)" >&2
  exit 1
fi

CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTGAFILTER_BUILD_FUZZ=ON -DTGAFILTER_BUILD_HOST=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target tga_fuzz_corpus tga_fuzz_info tga_fuzz_load tga_fuzz_save tga_fuzz_kit

samples=()
if [ -d testdata/tga ]; then
  while IFS= read -r -d '' file; do samples+=("$file"); done \
    < <(find testdata/tga -iname '*.tga' -type f -print0 | sort -z)
else
  echo "test-fuzz: testdata/tga is absent; seeding from generated files only"
fi
rm -rf "$dir/fuzz-seeds"
"$dir/fuzz/tga_fuzz_corpus" "$dir/fuzz-seeds" "${samples[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

status=0
for target in info load save kit; do
  work="$dir/fuzz-runs/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus"
  cp -r "$dir/fuzz-seeds/$target/." "$work/corpus/"
  if [ -d "tests/regressions/$target" ]; then cp -r "tests/regressions/$target/." "$work/corpus/"; fi
  echo "== fuzz $target for ${seconds}s"
  if ! "$dir/fuzz/tga_fuzz_$target" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" "$work/corpus" >"$work/log" 2>&1; then
    echo "test-fuzz: tga_fuzz_$target failed; see $work/log and the input in $work/" >&2
    tail -n 40 "$work/log" >&2
    status=1
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$work/log" || true
  grep -E '(cov|ft): ' "$work/log" | tail -n 1 || true
done
exit "$status"
