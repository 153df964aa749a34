#!/usr/bin/env bash
# Checks that every #include "..." in src/ points down the layers:
#   main -> chat -> {http, store, zones, config} -> json -> util
# A file may include its own folder and any folder below its own; nothing
# sideways (http, store, zones and config do not include each other), and
# nothing outside src/. tests/, bench/ and fuzz/ use the layers from above
# and may include anything. Prints each wrong include; exits 1 if any.
set -euo pipefail
cd "$(dirname "$0")/.."

# The layer of a path under src/: its folder, or config/main for the two
# files at the top.
layer() {
  case $1 in
    */*) echo "${1%%/*}" ;;
    config.*) echo config ;;
    main.cpp) echo main ;;
    *) echo "?" ;;
  esac
}
rank() {
  case $1 in
    util) echo 0 ;;
    json) echo 1 ;;
    http | store | zones | config) echo 2 ;;
    chat) echo 3 ;;
    main) echo 4 ;;
    *) echo -1 ;;
  esac
}

bad=0
while IFS= read -r file; do
  from=$(layer "${file#src/}")
  if [ "$(rank "$from")" -lt 0 ]; then
    echo "$file: in no layer"
    bad=1
  fi
  while IFS= read -r included; do
    to=$(layer "$included")
    if [ ! -f "src/$included" ]; then
      echo "$file: includes \"$included\", which is not in src/"
      bad=1
    elif [ "$to" != "$from" ] && [ "$(rank "$to")" -ge "$(rank "$from")" ]; then
      echo "$file: includes \"$included\": $to is not below $from"
      bad=1
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
done < <(find src -type f \( -name '*.h' -o -name '*.cpp' \) | sort)

if [ "$bad" -ne 0 ]; then
  echo "layers: an include points up or sideways (see src/README.md)"
  exit 1
fi
echo "layers: every include in src/ points down"
