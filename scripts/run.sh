#!/usr/bin/env bash
# Sets up, builds and opens Kestrin's window. Without a display, start
# `build/default/src/app/kestrin --serve-ui` instead and open the address it
# prints in a browser on this machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh >&2
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kestrin >&2
# The PDF layout pack installer takes the pack this build made, from its local
# file and checked against its digest, so installing the PDF component needs
# no network. Values already in the environment win.
pack="$PWD/build/default/layout-pack/kestrin-pdf2zh-linux-x64.tar.gz"
if [ -f "$pack" ] && [ -z "${KESTRIN_PDF2ZH_PACK_URL:-}" ]; then
  export KESTRIN_PDF2ZH_PACK_URL="file://$pack"
  export KESTRIN_PDF2ZH_PACK_SHA256="$(sha256sum "$pack" | cut -d' ' -f1)"
fi
# The desktop's application menu gets an entry, with the window's icon, that
# starts this build's window directly with the same pack settings; it is
# written again on every run, so it follows the checkout.
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
mkdir -p "$data_home/applications" "$data_home/icons/hicolor/32x32/apps"
install -m 0644 ui/public/icon.png "$data_home/icons/hicolor/32x32/apps/com.kestrin.desktop.png"
exec_line="$PWD/build/default/src/app/kestrin"
if [ -n "${KESTRIN_PDF2ZH_PACK_URL:-}" ] && [ -n "${KESTRIN_PDF2ZH_PACK_SHA256:-}" ]; then
  exec_line="env KESTRIN_PDF2ZH_PACK_URL=$KESTRIN_PDF2ZH_PACK_URL KESTRIN_PDF2ZH_PACK_SHA256=$KESTRIN_PDF2ZH_PACK_SHA256 $exec_line"
fi
entry="$data_home/applications/com.kestrin.desktop.desktop"
printf '%s\n' \
  "[Desktop Entry]" \
  "Type=Application" \
  "Name=Kestrin" \
  "GenericName=Document Translator" \
  "GenericName[zh_CN]=文档翻译" \
  "Comment=Translate long documents on this computer" \
  "Comment[zh_CN]=在本机翻译长文档：Markdown、TXT 和 PDF" \
  "Exec=$exec_line" \
  "Icon=com.kestrin.desktop" \
  "Terminal=false" \
  "Categories=Office;Utility;" \
  "StartupNotify=true" \
  "StartupWMClass=Kestrin" >"$entry.tmp"
mv "$entry.tmp" "$entry"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display; serving the interface to a browser instead (open the address below)" >&2
  exec build/default/src/app/kestrin --serve-ui
fi
exec build/default/src/app/kestrin
