#!/usr/bin/env bash
# Installs the Debian packages the tree needs. Idempotent; run as root on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache lld
  clang-19 libclang-rt-19-dev
  nlohmann-json3-dev libfmt-dev libssl-dev libsimdjson-dev
  libcurl4-openssl-dev libcpp-httplib-dev libarchive-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libqpdf-dev libpng-dev zlib1g-dev libicu-dev
  libmupdf-dev libmujs-dev libgumbo-dev libopenjp2-7-dev libjbig2dec0-dev
  libharfbuzz-dev libharfbuzz-subset0 libfreetype-dev libjpeg-dev
  mupdf-tools qpdf poppler-utils
  python3 python3-fitz python3-fonttools python3-numpy fonts-noto-cjk fonts-noto-core fonts-noto-mono
  procps
  libbrotli-dev libwebkit2gtk-4.1-dev libgtk-3-dev libsecret-1-dev libx11-dev
  xvfb xauth chromium
  openbox xdotool xclip x11-utils
)

# The interface builds with any Node.js from 18 on; Debian's comes only where
# the machine has none.
if ! command -v node >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
