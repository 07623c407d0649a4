#!/usr/bin/env bash
# Installs, builds, lints and tests the web pages under ui/: unit tests in happy-dom, then the built pages
# in Debian's Chromium. Needs node (20.19 or later) and npm; the Chromium tests need /usr/bin/chromium.
set -euo pipefail

cd "$(dirname "$0")/../ui"

echo "== npm ci"
npm ci --no-audit --no-fund
echo "== build"
npm run build
echo "== lint"
npm run lint
echo "== unit tests"
npm test
if [[ -x /usr/bin/chromium ]]; then
  echo "== page tests in Chromium"
  npm run test:pages
else
  echo "== page tests SKIPPED: /usr/bin/chromium is missing (apt-get install -y chromium)"
fi
