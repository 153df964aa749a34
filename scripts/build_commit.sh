#!/usr/bin/env bash
# build_commit.sh REF DIR: builds the server of commit REF (Release) from
# its own tree, DIR/src, into DIR/out (the binary: DIR/out/parley), for the
# benchmarks that measure an earlier server beside today's.
set -euo pipefail
ref=$1
dir=$2
echo "== build the server of $(git rev-parse --short "$ref") in $dir"
rm -rf "$dir/src"
mkdir -p "$dir/src"
git archive "$ref" | tar -x -C "$dir/src"
cmake -S "$dir/src" -B "$dir/out" -DCMAKE_BUILD_TYPE=Release \
  -DPARLEY_BUILD_TESTS=OFF >"$dir/configure.log" 2>&1 ||
  { cat "$dir/configure.log"; exit 1; }
cmake --build "$dir/out" -j"$(nproc)" --target parley >"$dir/build.log" 2>&1 ||
  { grep -E -A5 'error' "$dir/build.log" | head -60; exit 1; }
