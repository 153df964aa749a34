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
#
# Disk: the sanitizer and analysis builds link the core as a shared library
# and keep line tables only (enough for the sanitizers' stack traces), so
# each takes well under a gigabyte. When the disk holding the build has less
# than PARLEY_KEEP_BUILDS_GB (default 8) gigabytes free at the start, each
# of those builds is removed once its pass has succeeded.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
fast=false
[ "${1:-}" = "--fast" ] && fast=true

free_gb=$(df -P -k . | awk 'NR == 2 { print int($4 / 1048576) }')
keep_builds=true
[ "$free_gb" -ge "${PARLEY_KEEP_BUILDS_GB:-8}" ] || keep_builds=false
echo "== $free_gb GB free on the build's disk$($keep_builds ||
  echo ': each checked build is removed after its pass')"

# Removes a checked build directory when space is short.
done_with() {  # done_with DIR
  $keep_builds || rm -rf "$1"
}

# What every checked (non-Release) build shares: the core as a shared
# library, line tables for stack traces, no temporary files for the
# assembler.
checked=(-DPARLEY_SHARED_CORE=ON -DCMAKE_CXX_FLAGS=-pipe)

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
build build-asan "${checked[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DPARLEY_SANITIZE=address
(cd build-asan && ctest --output-on-failure -j"$jobs" -LE browser)
done_with build-asan

echo "== ThreadSanitizer"
build build-tsan "${checked[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DPARLEY_SANITIZE=thread
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
   ctest --output-on-failure -j"$jobs" -LE browser)
done_with build-tsan

echo "== Clang -Wthread-safety -Werror"
build build-thread-safety "${checked[@]}" \
  -DCMAKE_CXX_COMPILER="${CXX_CLANG:-clang++}" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DPARLEY_THREAD_SAFETY=ON -DPARLEY_BUILD_BENCH=ON
(cd build-thread-safety && ctest --output-on-failure -j"$jobs" -LE 'browser|e2e')
done_with build-thread-safety

echo "== Fuzz (libFuzzer, ${FUZZ_SECONDS:-20} s per target)"
scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
done_with build-fuzz

echo "== Release"
build build -DCMAKE_BUILD_TYPE=Release
cd build && ctest --output-on-failure -j"$jobs"
