#!/usr/bin/env bash
# Sets up, builds the Release server and runs it on the bundled defaults
# (http://localhost:8080/, database under data/).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target parley
mkdir -p data
exec build/parley deploy/parley.json
