#!/usr/bin/env bash
# Installs what is missing, builds, and starts Ovrel.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build_dir=${OVREL_BUILD_DIR:-$root/build}
exec "$build_dir/ovrel" "$@"
