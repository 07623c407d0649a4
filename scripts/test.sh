#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build_dir=${OVREL_BUILD_DIR:-$root/build}
(cd "$build_dir" && ctest --output-on-failure -LE long -j "$(nproc 2>/dev/null || echo 2)")
"$root/scripts/test_pages.sh"
# The long runs spend minutes waiting on the fake Resolume each, so many run at once.
(cd "$build_dir" && ctest --output-on-failure -L long -j 24)
