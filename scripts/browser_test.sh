#!/usr/bin/env bash
# Runs the real-browser tests of the chat page against a server binary.
#
#   scripts/browser_test.sh [SERVER_BINARY [TEST_FILE...]]
#     SERVER_BINARY default build/parley; TEST_FILE default
#     tests/browser/chat.test.mjs, page.test.mjs and cost.test.mjs
#     (tests/browser/proxy.test.mjs puts nginx in front of the server)
#
# Needs Debian's Chromium (installed with apt-get when missing and running as
# root; PARLEY_CHROMIUM names another binary) and Node.js with npm; installs
# playwright-core and axe-core into tests/browser from its lock file when
# missing. The test files run one after another: one of them measures time.
# Screenshots go to build/screenshots/ (PARLEY_SCREENSHOTS overrides).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

server="${1:-build/parley}"
# The test files to run: by default the chat page's own.
if [[ $# -ge 2 ]]; then
  test_files=("${@:2}")
else
  test_files=(tests/browser/chat.test.mjs tests/browser/page.test.mjs tests/browser/cost.test.mjs)
fi
case "$server" in /*) ;; *) server="$repo/$server" ;; esac
if [[ ! -x "$server" ]]; then
  echo "browser_test: server binary not found or not executable: $server" >&2
  exit 1
fi

# Installs Debian packages as root, or says which command would.
need_packages() {
  if [[ "$(id -u)" -eq 0 ]]; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
  else
    echo "browser_test: missing $*; install with: sudo apt-get install -y $*" >&2
    exit 1
  fi
}

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  need_packages nodejs npm
fi

chromium="${PARLEY_CHROMIUM:-}"
if [[ -z "$chromium" ]]; then
  if ! command -v chromium >/dev/null; then
    need_packages chromium
  fi
  chromium="$(command -v chromium)"
fi
if [[ ! -x "$chromium" ]]; then
  echo "browser_test: chromium not executable: $chromium" >&2
  exit 1
fi

if [[ ! -d tests/browser/node_modules/playwright-core || ! -d tests/browser/node_modules/axe-core ]]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi

screenshots="${PARLEY_SCREENSHOTS:-$repo/build/screenshots}"
mkdir -p "$screenshots"

PARLEY_SERVER="$server" PARLEY_CHROMIUM="$chromium" PARLEY_SCREENSHOTS="$screenshots" \
  node --test --test-concurrency=1 "${test_files[@]}"
