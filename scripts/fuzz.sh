#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang (AddressSanitizer +
# UndefinedBehaviorSanitizer) into build-fuzz/ through CMake, runs each
# target for the given number of seconds (default 20) on a scratch copy of
# its seed corpus, all targets at once, then runs every saved crash input under
# fuzz/regressions/<target>/ once. The checked-in corpus never grows. Exits
# non-zero when any target fails; the last line is the summary.
#   scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-20}
case $seconds in
  '' | *[!0-9]*) echo "usage: scripts/fuzz.sh [seconds-per-target]" >&2; exit 2 ;;
esac

# Every fuzz/fuzz_<name>.cpp is a target; CMake builds them (the option
# PARLEY_BUILD_FUZZ) against the same sources as the server, rebuilding only
# what changed.
targets=()
for f in fuzz/fuzz_*.cpp; do
  t=${f#fuzz/}
  targets+=("${t%.cpp}")
done
out=$root/build-fuzz
cxx=${CXX_FUZZ:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  scripts/setup.sh
fi
# A build directory that an older script filled without CMake starts over.
if [ -d "$out" ] && [ ! -f "$out/CMakeCache.txt" ]; then rm -rf "$out"; fi
mkdir -p "$out"
echo "== build ($cxx) into build-fuzz/"
cmake -S . -B "$out" -DCMAKE_CXX_COMPILER="$cxx" -DPARLEY_BUILD_FUZZ=ON \
  -DPARLEY_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" >"$out/configure.log" 2>&1 ||
  { cat "$out/configure.log"; exit 1; }
cmake --build "$out" -j"$(nproc)" --target "${targets[@]}" \
  >"$out/build.log" 2>&1 ||
  { grep -E -A5 'error|Error' "$out/build.log" | head -100; exit 1; }

# The request target keeps its database in memory-backed storage when there
# is some; whatever a crashed run leaves there goes with this directory.
scratch_base=/tmp
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_base=/dev/shm; fi
scratch=$(mktemp -d "$scratch_base/parley-fuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export PARLEY_FUZZ_TMPDIR=$scratch

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:allocator_may_return_null=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# run_target NAME: fuzzes on a scratch corpus, then replays the regressions.
run_target() {
  local t=$1
  local work=$out/work/$t
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  if [ -d "fuzz/corpus/$t" ]; then cp -r "fuzz/corpus/$t/." "$work/corpus/"; fi
  local dict=()
  if [ -f "fuzz/dict/$t.dict" ]; then dict=(-dict="$root/fuzz/dict/$t.dict"); fi
  # 0 seconds: only run the seed corpus once.
  local limit=(-max_total_time="$seconds")
  if [ "$seconds" -eq 0 ]; then limit=(-runs=0); fi
  # The connection targets take inputs past the 1 MiB head limit.
  case $t in
    fuzz_request | fuzz_framing) limit+=(-max_len=1200000) ;;
  esac
  local rc=0
  "$out/$t" "$work/corpus" "${dict[@]}" "${limit[@]}" \
    -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" >"$work/fuzz.log" 2>&1 || rc=$?
  if [ $rc -ne 0 ]; then
    echo "fuzzing failed (status $rc)" >>"$work/result"
  fi
  local regressions=()
  if [ -d "fuzz/regressions/$t" ]; then
    while IFS= read -r -d '' f; do regressions+=("$f"); done \
      < <(find "fuzz/regressions/$t" -type f ! -name '.*' -print0 | sort -z)
  fi
  if [ ${#regressions[@]} -gt 0 ]; then
    rc=0
    "$out/$t" -rss_limit_mb=2048 -timeout=10 "${regressions[@]}" \
      >"$work/regressions.log" 2>&1 || rc=$?
    if [ $rc -ne 0 ]; then
      echo "regression inputs failed (status $rc)" >>"$work/result"
    fi
  fi
  local execs
  execs=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$work/fuzz.log" |
          grep -o '[0-9]*$' || true)
  echo "${execs:-0} ${#regressions[@]}" >"$work/counts"
}

echo "== fuzz: ${seconds}s per target, all targets at once"
pids=()
for t in "${targets[@]}"; do
  run_target "$t" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done

passed=0
failed=0
for t in "${targets[@]}"; do
  work=$out/work/$t
  read -r execs nreg <"$work/counts" || { execs=0; nreg=0; }
  if [ -f "$work/result" ]; then
    failed=$((failed + 1))
    echo "FAIL $t: $(tr '\n' ';' <"$work/result")"
    echo "  logs: build-fuzz/work/$t/fuzz.log, regressions.log"
    grep -a -m5 -E 'ERROR: |runtime error|invariant failed|Test unit written' \
      "$work/fuzz.log" "$work/regressions.log" 2>/dev/null | sed 's/^/  /' || true
  else
    passed=$((passed + 1))
    echo "ok   $t: $execs runs in ${seconds}s ($((execs / (seconds > 0 ? seconds : 1))) exec/s), $nreg regression inputs"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
