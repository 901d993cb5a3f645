#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The test suite again under sanitizers, each build in its own folder:
#   build-asan: every test with AddressSanitizer, UndefinedBehaviorSanitizer
#               and leak checking (the tgahost tests, which compare whole
#               pictures with Pillow and ImageMagick, are left to the plain run);
#   build-tsan: the tests of several threads at once (ctest label threads)
#               with ThreadSanitizer.
# Any sanitizer report fails the test it comes from, and so this script.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer (build-asan)"
# The fuzz targets' replay binaries (built in every test build) run the seeds
# and the regression inputs here too (ctest: fuzz_replay_*).
bash scripts/build.sh build-asan -DTGAFILTER_SANITIZE=address,undefined -DTGAFILTER_BUILD_HOST=OFF
(cd build-asan && ctest --output-on-failure -j "$jobs")

# ThreadSanitizer needs the address-space layout it was built for; newer
# kernels randomise more of it than older runtimes accept, so run without
# randomisation where setarch can turn it off.
no_aslr=()
if command -v setarch >/dev/null 2>&1 && setarch "$(uname -m)" -R true 2>/dev/null; then
  no_aslr=(setarch "$(uname -m)" -R)
fi

echo "== ThreadSanitizer (build-tsan)"
# Only the test binaries that hold thread tests are built.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTGAFILTER_SANITIZE=thread -DTGAFILTER_BUILD_HOST=OFF >/dev/null
tsan_targets=(tgafilter_unit_tests)
for target in tgafilter_platform_tests tgakernel_gather_tests tgahostkit_unit_tests tgahostkit_save_tests \
  tgafilter_lifetime_dlclose tgafilter_lifetime_exit; do
  if cmake --build build-tsan --target help | grep "$target" >/dev/null; then
    tsan_targets+=("$target")
  fi
done
cmake --build build-tsan -j "$jobs" --target "${tsan_targets[@]}"
(cd build-tsan && "${no_aslr[@]}" ctest --output-on-failure -j "$jobs" -L '^threads$')
