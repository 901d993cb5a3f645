#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts the licence's SPDX line at the top of every source file that lacks it:
#   // SPDX-License-Identifier: MIT    C++, headers, Windows resource files
#   /* SPDX-License-Identifier: MIT */ C files and the public headers of
#                                      include/, which C89 hosts compile
#   # SPDX-License-Identifier: MIT     CMake, shell, Python
# after a "#!" line and after a Python coding line where a file has them.
# Data files, fuzz regression inputs (tests/regressions/) and files of other
# kinds (.def, .map, .pc.in, Markdown) are left alone. Running it again
# changes nothing.
#
#   scripts/add-spdx.sh            every tracked file (git ls-files)
#   scripts/add-spdx.sh FILE...    the files named
#   scripts/add-spdx.sh --check    change nothing; list the files that lack
#                                  the line and fail if there are any
set -euo pipefail
cd "$(dirname "$0")/.."

spdx="SPDX-License-Identifier: MIT"
check=0
files=()
for arg in "$@"; do
  case "$arg" in
    --check) check=1 ;;
    -h | --help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) files+=("$arg") ;;
  esac
done
if [ "${#files[@]}" -eq 0 ]; then
  mapfile -t files < <(git ls-files)
fi

# The comment leader for a file's kind, or nothing for a file left alone.
leader_of() {
  local file="$1" name
  name=$(basename "$file")
  case "$file" in
    tests/regressions/* | */testdata/*) return 0 ;;
  esac
  case "$file" in
    include/*.h | *.c) echo "/*"; return 0 ;;
  esac
  case "$name" in
    *.cc | *.cpp | *.cxx | *.h | *.hh | *.hpp | *.rc | *.rc.in) echo "//" ;;
    CMakeLists.txt | *.cmake | *.cmake.in) echo "#" ;;
    *.sh | *.bash | *.py) echo "#" ;;
    *.*) ;;
    *)
      # A script without an extension (such as .ci/run): by its "#!" line.
      if head -n 1 "$file" | grep -Eq '^#!.*\b(ba|da|z)?sh\b|^#!.*\bpython'; then echo "#"; fi
      ;;
  esac
}

lacking=0
changed=0
for file in "${files[@]}"; do
  [ -f "$file" ] && [ ! -L "$file" ] || continue
  leader=$(leader_of "$file")
  [ -n "$leader" ] || continue
  # Already there: anywhere in the first lines, whatever the comment style.
  if head -n 5 "$file" | grep -Eq '^[[:space:]]*(//|#|/\*|\*|;)[[:space:]]*SPDX-License-Identifier:'; then continue; fi
  lacking=$((lacking + 1))
  if [ "$check" = 1 ]; then
    echo "add-spdx: $file lacks '$spdx'"
    continue
  fi
  # Lines that must stay first: "#!", then (Python) a coding declaration,
  # which must be on line 1 or 2.
  keep=0
  if head -n 1 "$file" | grep -q '^#!'; then keep=1; fi
  case "$file" in
    *.py)
      if sed -n "$((keep + 1))p" "$file" | grep -Eq '^[ \t\f]*#.*coding[:=][ \t]*[-_.a-zA-Z0-9]+'; then
        keep=$((keep + 1))
      fi
      ;;
  esac
  tmp=$(mktemp "${TMPDIR:-/tmp}/add-spdx.XXXXXX")
  {
    head -n "$keep" "$file"
    if [ "$leader" = "/*" ]; then echo "/* $spdx */"; else echo "$leader $spdx"; fi
    tail -n "+$((keep + 1))" "$file"
  } >"$tmp"
  # Written back in place, so that the file keeps its mode (scripts stay
  # executable).
  cat "$tmp" >"$file"
  rm -f "$tmp"
  changed=$((changed + 1))
done

if [ "$check" = 1 ]; then
  if [ "$lacking" -gt 0 ]; then
    echo "add-spdx: $lacking file(s) lack the SPDX line (scripts/add-spdx.sh adds it)"
    exit 1
  fi
  echo "add-spdx: every source file carries '$spdx'"
else
  echo "add-spdx: added the SPDX line to $changed file(s)"
fi
