#!/usr/bin/env bash
# Sets up, builds and runs every test: the include layers, the unit and
# end-to-end tests under AddressSanitizer + UndefinedBehaviorSanitizer and
# under ThreadSanitizer, a Clang build of everything with the thread-safety
# analysis as errors (and its unit tests), a short run of every fuzz target,
# then the whole suite (browser tests included) on the Release build. The
# last line is the test runner's own summary.
#
# scripts/test.sh --fast is the working loop's tier: the include layers,
# the Release build and the tests that need no server process, database
# server, browser or package (a few minutes).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
fast=false
[ "${1:-}" = "--fast" ] && fast=true

build() {  # build DIR [cmake options...]
  local dir=$1
  shift
  mkdir -p "$dir"
  cmake -S . -B "$dir" "$@" >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log"; return 1; }
  cmake --build "$dir" -j"$jobs" >"$dir/build.log" 2>&1 ||
    { grep -E -A5 'error|Error' "$dir/build.log" | head -100; return 1; }
}

echo "== Include layers"
scripts/check_layers.sh

if $fast; then
  echo "== Release (fast tier)"
  build build -DCMAKE_BUILD_TYPE=Release
  cd build && exec ctest --output-on-failure -j"$jobs" \
    -LE 'e2e|postgres|browser|cluster|package|proxy|nspawn|pgbouncer'
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLEY_SANITIZE=address
(cd build-asan && ctest --output-on-failure -j"$jobs" -LE browser)

echo "== ThreadSanitizer"
build build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARLEY_SANITIZE=thread
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest --output-on-failure -j"$jobs" -LE browser)

echo "== Clang -Wthread-safety -Werror"
build build-thread-safety -DCMAKE_CXX_COMPILER="${CXX_CLANG:-clang++}" \
  -DCMAKE_BUILD_TYPE=Debug -DPARLEY_THREAD_SAFETY=ON -DPARLEY_BUILD_BENCH=ON
(cd build-thread-safety && ctest --output-on-failure -j"$jobs" -LE 'browser|e2e')

echo "== Fuzz (libFuzzer, ${FUZZ_SECONDS:-20} s per target)"
scripts/fuzz.sh "${FUZZ_SECONDS:-20}"

echo "== Release"
build build -DCMAKE_BUILD_TYPE=Release
cd build && ctest --output-on-failure -j"$jobs"
