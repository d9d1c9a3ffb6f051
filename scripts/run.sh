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
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display; serving the interface to a browser instead (open the address below)" >&2
  exec build/default/src/app/kestrin --serve-ui
fi
exec build/default/src/app/kestrin
