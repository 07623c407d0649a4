#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12; quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config python3
  libboost1.81-all-dev libssl-dev zlib1g-dev libbrotli-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium
  minisign
  libwxgtk-webview3.2-dev libwebkit2gtk-4.0-dev xvfb xauth x11-utils xdotool imagemagick
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The web pages are built with Node and npm; a Node that came with its own npm is kept as it is.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=""
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd="sudo"; fi
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
