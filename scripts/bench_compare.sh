#!/usr/bin/env bash
# Before and after, side by side: runs scripts/bench.sh's sections on the
# server of an earlier commit ($COMPARE_BEFORE_REF, default e309cf7, built
# from its own tree in build-before) and on the one built now, in turns
# (before, after, after, before with COMPARE_ROUNDS=2), and prints one
# table: each workload with its goal and each run's ratio (and the
# server's own figure), before and after.
#
# $COMPARE_SECTIONS: the sections that both servers serve (default "files
# floor messages count users posts browsers idle sim"; the event stream
# and the window of the listing are newer than the default before). The
# other BENCH_* variables pass on to scripts/bench.sh. The table is
# written to build-bench/bench-compare.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
before_ref=${COMPARE_BEFORE_REF:-e309cf7}
before_dir=${COMPARE_BEFORE_DIR:-$root/build-before}
sections=${COMPARE_SECTIONS:-files floor messages count users posts browsers idle sim}
rounds=${COMPARE_ROUNDS:-1}
build=${BENCH_BUILD_DIR:-$root/build-bench}
results=$(mktemp -d /tmp/parley-compare.XXXXXX)
trap 'rm -rf "$results"' EXIT

scripts/build_commit.sh "$before_ref" "$before_dir"

# One run of the sections on `$1` (before or after), its rows kept as
# $results/<n>-<side>.md.
n=0
run() {
  n=$((n + 1))
  local side=$1 server=()
  [ "$side" = before ] && server=(BENCH_SERVER="$before_dir/out/parley")
  echo "== run $n: $side"
  env ${server[@]+"${server[@]}"} BENCH_SECTIONS="$sections" scripts/bench.sh >"$results/$n-$side.log" 2>&1 ||
    { tail -20 "$results/$n-$side.log"; exit 1; }
  cp "$build/bench-results.md" "$results/$n-$side.md"
}
for _ in $(seq "$rounds"); do
  if [ $((n / 2 % 2)) -eq 0 ]; then run before; run after; else run after; run before; fi
done

# The rows of every run joined by workload: | workload | goal | run... |
awk -v files="$(ls -v "$results"/*.md | tr '\n' ' ')" '
BEGIN {
  nf = split(files, list, " ")
  for (f = 1; f <= nf; f++) {
    side = list[f]; sub(/.*\//, "", side); sub(/\.md$/, "", side)
    head[f] = side
    while ((getline line < list[f]) > 0) {
      if (line ~ /^\| goal \|/) break
      if (line !~ /^\| / || line ~ /^\| workload \|/ || line ~ /^\|---/) continue
      split(line, c, " \\| ")
      w = c[1]; sub(/^\| /, "", w)
      g = c[5]; sub(/ \|$/, "", g)
      if (!(w in seen)) { seen[w] = 1; order[++nw] = w; goal[w] = g }
      cell[w, f] = c[4] " (" c[2] ")"
    }
    close(list[f])
  }
  printf "| workload | goal |"
  for (f = 1; f <= nf; f++) printf " %s |", head[f]
  printf "\n|---|---|"
  for (f = 1; f <= nf; f++) printf "---|"
  printf "\n"
  for (i = 1; i <= nw; i++) {
    w = order[i]
    printf "| %s | %s |", w, goal[w]
    for (f = 1; f <= nf; f++) printf " %s |", ((w, f) in cell) ? cell[w, f] : ""
    printf "\n"
  }
}' | tee "$build/bench-compare.md"
echo
echo "before: $(git rev-parse --short "$before_ref"), after: $(git rev-parse --short HEAD)$(git diff --quiet || echo ' with changes'); ratio (server's figure) per run"
echo "== table written to $build/bench-compare.md"
