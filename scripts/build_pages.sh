#!/usr/bin/env bash
# Builds the web pages into ui/dist: installs the locked npm packages when they changed, then runs Vite.
# CMake calls it whenever a page source changes, so the program never embeds an old page.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root/ui"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
OVREL_VERSION="${1:-}" npm run --silent build
