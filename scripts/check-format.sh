#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fails when a tracked C or C++ file is not formatted as .clang-format says,
# with clang-format-14 (Debian's, the version CI installs; other versions
# format a few constructs differently). Lists each file and the first lines
# that differ. To format: clang-format-14 -i FILE, or every tracked file with
#   git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format-14 -i
set -euo pipefail
cd "$(dirname "$0")/.."
format="${CLANG_FORMAT:-clang-format-14}"
if ! command -v "$format" >/dev/null 2>&1; then
  echo "check-format: $format is needed (scripts/setup.sh installs clang-format-14)" >&2
  exit 1
fi
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check-format: not a git work tree; the tracked files cannot be listed" >&2
  exit 1
fi

mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
unformatted=0
for file in "${files[@]}"; do
  [ -f "$file" ] || continue
  if ! "$format" --dry-run --Werror --style=file "$file" >/dev/null 2>&1; then
    unformatted=$((unformatted + 1))
    echo "check-format: $file is not formatted:"
    diff -u "$file" <("$format" --style=file "$file") | sed -n '3,20p' | sed 's/^/    /' || true
  fi
done
if [ "$unformatted" -gt 0 ]; then
  echo "check-format: FAIL: $unformatted of ${#files[@]} files are not formatted (clang-format-14 -i FILE)"
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
